#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The Shannon stream cipher with its message authentication (Rose, Hawkes, Paddon, de Vries,
// Qualcomm): encrypts or decrypts in place and accumulates a MAC over the plaintext.
// Words are read from and written to bytes little-endian. No lock: the owner serialises use.
class Shannon {
 public:
  static constexpr unsigned N = 16;

  Shannon();

  // Loads a key: resets the whole state. Any length is accepted (the connection uses 32 bytes).
  void key(const std::vector<uint8_t>& key);
  // Starts a new message: restores the keyed register and loads the nonce.
  void nonce(const std::vector<uint8_t>& nonce);
  void encrypt(std::vector<uint8_t>& data);
  void decrypt(std::vector<uint8_t>& data);
  // Finalises the MAC of the current message into mac (as many bytes as mac holds).
  // Call nonce() before the next message.
  void finish(std::vector<uint8_t>& mac);

  // Raw-buffer forms of the above, for callers that work on part of a larger buffer.
  void encrypt(uint8_t* buf, size_t len);
  void decrypt(uint8_t* buf, size_t len);
  void finish(uint8_t* mac, size_t len);

 private:
  uint32_t R[N];      // nonlinear feedback register
  uint32_t CRC[N];    // CRC register accumulating the MAC
  uint32_t initR[N];  // register saved after key loading
  uint32_t konst;     // key-dependent constant
  uint32_t sbuf;      // current key-stream word
  uint32_t mbuf;      // partial plaintext word awaiting the MAC
  int nbuf;           // bits of sbuf not yet used (0, 8, 16, 24 or 32)

  void cycle();
  void crcFunc(uint32_t i);
  void macFunc(uint32_t i);
  void initState();
  void diffuse();
  void loadKey(const uint8_t* key, size_t len);
};
