// The controller-app side of the credentials hand-over, for tests: builds the encrypted blob
// for a device's public key the way an app does (the inverse of the device's two stages).
#pragma once

#include <mbedtls/aes.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FennCrypto.h"

namespace zeroconf_app {

inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline void putVarint(std::vector<uint8_t>& out, unsigned v) {
  if (v < 0x80) {
    out.push_back(static_cast<uint8_t>(v));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    out.push_back(static_cast<uint8_t>(v >> 7));
  }
}

// tag, name length, name, tag, auth type, tag, data length, data.
inline std::vector<uint8_t> innerBlob(const std::string& user, unsigned authType, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = {0x49};
  putVarint(out, static_cast<unsigned>(user.size()));
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(0x50);
  putVarint(out, authType);
  out.push_back(0x51);
  putVarint(out, static_cast<unsigned>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline std::vector<uint8_t> sha1(CryptoMbedTLS& c, const std::vector<uint8_t>& data) {
  c.sha1Init();
  c.sha1Update(data);
  return c.sha1FinalBytes();
}

// Second stage, encrypting: undo the xor chaining, AES-192-ECB-encrypt whole blocks, base64.
inline std::string encryptSecondary(CryptoMbedTLS& c, std::vector<uint8_t> plain, const std::string& user,
                                    const std::string& deviceId) {
  for (size_t i = 16; i < plain.size(); ++i) plain[i] ^= plain[i - 16];
  std::vector<uint8_t> derived = c.pbkdf2HmacSha1(sha1(c, bytesOf(deviceId)), bytesOf(user), 256, 20);
  std::vector<uint8_t> key = sha1(c, derived);
  key.insert(key.end(), {0, 0, 0, 0x14});
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key.data(), 192);
  for (size_t off = 0; off + 16 <= plain.size(); off += 16) {
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, plain.data() + off, plain.data() + off);
  }
  mbedtls_aes_free(&aes);
  return c.base64Encode(plain);
}

// First stage, encrypting: IV, AES-128-CTR of the text, HMAC-SHA1 checksum.
inline std::vector<uint8_t> encryptPrimary(CryptoMbedTLS& c, const std::string& text,
                                           const std::vector<uint8_t>& sharedKey) {
  std::vector<uint8_t> baseKey = sha1(c, sharedKey);
  baseKey.resize(16);
  std::vector<uint8_t> checksumKey = c.sha1HMAC(baseKey, bytesOf("checksum"));
  std::vector<uint8_t> encryptionKey = c.sha1HMAC(baseKey, bytesOf("encryption"));
  encryptionKey.resize(16);
  std::vector<uint8_t> iv = c.generateVectorWithRandomData(16);
  std::vector<uint8_t> body = bytesOf(text);
  std::vector<uint8_t> counter = iv;
  c.aesCTRXcrypt(encryptionKey, counter, body.data(), body.size());
  std::vector<uint8_t> mac = c.sha1HMAC(checksumKey, body);
  std::vector<uint8_t> out = iv;
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// An app with its own key pair that encrypts credentials for one device.
struct App {
  CryptoMbedTLS crypto;
  App() { crypto.dhInit(); }

  std::string clientKey() { return crypto.base64Encode(crypto.publicKey); }

  // The base64 "blob" form field for a device public key (base64) and device id.
  std::string blobFor(const std::string& devicePublicKey, const std::string& deviceId, const std::string& user,
                      unsigned authType, const std::vector<uint8_t>& data) {
    return blobForInner(devicePublicKey, deviceId, user, innerBlob(user, authType, data));
  }
  std::string blobForInner(const std::string& devicePublicKey, const std::string& deviceId, const std::string& user,
                           const std::vector<uint8_t>& inner) {
    std::vector<uint8_t> shared = crypto.dhCalculateShared(crypto.base64Decode(devicePublicKey));
    std::string second = encryptSecondary(crypto, inner, user, deviceId);
    return crypto.base64Encode(encryptPrimary(crypto, second, shared));
  }
};

// Percent-encodes everything outside the unreserved set (so base64 '+', '/', '=' survive).
inline std::string formEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace zeroconf_app
