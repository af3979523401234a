#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Every cryptographic primitive the protocol layers need, on mbedTLS. All library calls live
// in src/FennCrypto.cpp, so a change of the mbedTLS major version touches that one file.
// One instance belongs to one user and is not shared between threads.
// Failures: functions returning a vector return an empty one (with one error log line);
// the in-place transforms return false and leave the data as it was.
class CryptoMbedTLS {
 public:
  CryptoMbedTLS();
  ~CryptoMbedTLS();
  CryptoMbedTLS(const CryptoMbedTLS&) = delete;
  CryptoMbedTLS& operator=(const CryptoMbedTLS&) = delete;

  // Diffie-Hellman over the 768-bit group 1 of RFC 2409 (generator 2); every number is 96
  // bytes big-endian, left-padded with zeros.
  // dhInit: new random privateKey and publicKey = 2^privateKey mod p. Returns false (and
  // leaves both keys empty) when no random bytes could be produced.
  bool dhInit();
  // remoteKey^privateKey mod p (96 bytes). remoteKey is a big-endian number of any length.
  // Empty when dhInit has not succeeded or the remote value is outside 2..p-2 (those values
  // would make the shared secret predictable).
  std::vector<uint8_t> dhCalculateShared(const std::vector<uint8_t>& remoteKey);

  // Incremental SHA-1; sha1FinalBytes returns the 20-byte digest and ends the hash, so each
  // hash begins with sha1Init.
  void sha1Init();
  void sha1Update(const std::vector<uint8_t>& data);
  std::vector<uint8_t> sha1FinalBytes();

  // HMAC-SHA1 (20 bytes).
  std::vector<uint8_t> sha1HMAC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);
  // PBKDF2 with HMAC-SHA1, length output bytes.
  std::vector<uint8_t> pbkdf2HmacSha1(const std::vector<uint8_t>& password,
                                      const std::vector<uint8_t>& salt, int iterations,
                                      int length);

  // AES in counter mode over buffer[0..nbytes), in place. The key length (16, 24 or 32 bytes)
  // selects AES-128/192/256. iv is the 16-byte initial counter block (a 128-bit big-endian
  // number); it is advanced by one per 16-byte block begun, so a following call continues at
  // the next block boundary (the rest of a partly used key-stream block is dropped).
  bool aesCTRXcrypt(const std::vector<uint8_t>& key, uint8_t* iv, uint8_t* buffer, size_t nbytes);
  // The same with the counter in a vector, which must hold exactly 16 bytes.
  bool aesCTRXcrypt(const std::vector<uint8_t>& key, std::vector<uint8_t>& iv, uint8_t* buffer,
                    size_t nbytes);
  // AES-192-ECB decryption (24-byte key) of every whole 16-byte block of data, in place;
  // trailing bytes that do not fill a block stay as they are.
  bool aesECBdecrypt(const std::vector<uint8_t>& key, std::vector<uint8_t>& data);

  // Standard base64 with padding, no line breaks.
  std::string base64Encode(const std::vector<uint8_t>& data);
  // Decodes standard base64; missing '=' padding is tolerated. Empty for invalid text.
  std::vector<uint8_t> base64Decode(const std::string& data);

  // n bytes from a CTR-DRBG generator seeded from the platform entropy source (a new
  // generator per call). Empty (never predictable bytes) when seeding or generating fails.
  std::vector<uint8_t> generateVectorWithRandomData(size_t n);

  std::vector<uint8_t> privateKey;
  std::vector<uint8_t> publicKey;

 private:
  mbedtls_md_context_t sha1Context;
  mbedtls_aes_context aesCtx;
  bool aesCtxInitialized = false;
};
