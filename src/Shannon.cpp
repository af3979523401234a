/*
 * Implements the Shannon stream cipher, which encrypts and authenticates in one pass. key builds a
 * base state, nonce derives a fresh state from it for each message, encrypt or decrypt may then be
 * called several times, and finish produces the MAC. Register R drives the keystream while CRC
 * accumulates the plaintext, and both sides must feed the same plaintext to get the same MAC.
 * nbuf, mbuf and sbuf carry an unfinished word from one call to the next.
 */
#include "Shannon.h"

#include <cstring>

namespace {

constexpr uint32_t INITKONST = 0x6996c53a;
constexpr unsigned KEYP = 13;  // register word into which key and MAC words are inserted
constexpr unsigned FOLD = Shannon::N;  // cycles of diffusion

// x must be 1 to 31; with 0 the right shift by 32 would be undefined.
inline uint32_t rotl(uint32_t w, unsigned x) { return (w << x) | (w >> (32 - x)); }

inline uint32_t sbox1(uint32_t w) {
  w ^= rotl(w, 5) | rotl(w, 7);
  w ^= rotl(w, 19) | rotl(w, 22);
  return w;
}

inline uint32_t sbox2(uint32_t w) {
  w ^= rotl(w, 7) | rotl(w, 22);
  w ^= rotl(w, 5) | rotl(w, 19);
  return w;
}

// Little-endian whatever the host: bytes 01 02 03 04 give 0x04030201.
inline uint32_t byteToWord(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline void wordToByte(uint32_t w, uint8_t* b) {
  b[0] = uint8_t(w);
  b[1] = uint8_t(w >> 8);
  b[2] = uint8_t(w >> 16);
  b[3] = uint8_t(w >> 24);
}

}  // namespace

Shannon::Shannon() : konst(INITKONST), sbuf(0), mbuf(0), nbuf(0) {
  memset(R, 0, sizeof R);
  memset(CRC, 0, sizeof CRC);
  memset(initR, 0, sizeof initR);
}

// Steps the register once and leaves the next keystream word in sbuf. The indexes after the shift
// refer to the moved words, so the order of the statements is part of the cipher.
void Shannon::cycle() {
  uint32_t t = R[12] ^ R[13] ^ konst;
  t = sbox1(t) ^ rotl(R[0], 1);
  for (unsigned i = 1; i < N; i++) R[i - 1] = R[i];
  R[N - 1] = t;
  t = sbox2(R[2] ^ R[15]);
  R[0] ^= t;
  sbuf = t ^ R[8] ^ R[12];
}

void Shannon::crcFunc(uint32_t i) {
  uint32_t t = CRC[0] ^ CRC[2] ^ CRC[15] ^ i;
  for (unsigned j = 1; j < N; j++) CRC[j - 1] = CRC[j];
  CRC[N - 1] = t;
}

// Feeding the word into R as well makes the later keystream depend on the plaintext, so a wrong
// word disturbs everything after it.
void Shannon::macFunc(uint32_t i) {
  crcFunc(i);
  R[KEYP] ^= i;
}

void Shannon::initState() {
  // Fibonacci numbers 1, 1, 2, 3, ...
  R[0] = 1;
  R[1] = 1;
  for (unsigned i = 2; i < N; i++) R[i] = R[i - 1] + R[i - 2];
  konst = INITKONST;
}

void Shannon::diffuse() {
  for (unsigned i = 0; i < FOLD; i++) cycle();
}

void Shannon::loadKey(const uint8_t* key, size_t len) {
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    R[KEYP] ^= byteToWord(key + i);
    cycle();
  }
  if (i < len) {
    // A tail of 1 to 3 bytes is padded with zeros to a full word.
    uint8_t xtra[4] = {0, 0, 0, 0};
    memcpy(xtra, key + i, len - i);
    R[KEYP] ^= byteToWord(xtra);
    cycle();
  }
  // Mixing in the length separates inputs that padding makes equal, such as 01 and 01 00.
  R[KEYP] ^= uint32_t(len);
  cycle();
  // The state before diffusion is saved and XORed back afterwards, so the loading cannot simply be
  // run backwards. The copy left in CRC is also where the MAC accumulation starts.
  memcpy(CRC, R, sizeof R);
  diffuse();
  for (unsigned j = 0; j < N; j++) R[j] ^= CRC[j];
}

void Shannon::key(const std::vector<uint8_t>& key) {
  initState();
  loadKey(key.data(), key.size());
  konst = R[0];
  // nonce restarts from this copy, so one key call serves many messages.
  memcpy(initR, R, sizeof R);
  nbuf = 0;
}

void Shannon::nonce(const std::vector<uint8_t>& nonce) {
  memcpy(R, initR, sizeof R);
  konst = INITKONST;
  loadKey(nonce.data(), nonce.size());
  konst = R[0];
  nbuf = 0;
}

void Shannon::encrypt(std::vector<uint8_t>& data) { encrypt(data.data(), data.size()); }
void Shannon::decrypt(std::vector<uint8_t>& data) { decrypt(data.data(), data.size()); }
// The size of the vector on entry sets the MAC length.
void Shannon::finish(std::vector<uint8_t>& mac) { finish(mac.data(), mac.size()); }

void Shannon::encrypt(uint8_t* buf, size_t len) {
  // Complete a word begun by an earlier call.
  if (nbuf != 0) {
    while (nbuf != 0 && len != 0) {
      // The plaintext byte enters mbuf before it is overwritten with ciphertext. nbuf counts the
      // bits still unused in the word: after one byte it is 24, so the next byte goes to shift 8.
      mbuf ^= uint32_t(*buf) << (32 - nbuf);
      *buf ^= uint8_t(sbuf >> (32 - nbuf));
      buf++;
      nbuf -= 8;
      len--;
    }
    if (nbuf != 0) return;
    macFunc(mbuf);
  }
  // Whole words only: with 7 bytes this covers 4 and leaves 3 for the tail below.
  for (uint8_t* end = buf + (len & ~size_t(3)); buf < end; buf += 4) {
    cycle();
    uint32_t t = byteToWord(buf);
    macFunc(t);
    wordToByte(t ^ sbuf, buf);
  }
  len &= 3;
  if (len != 0) {
    cycle();
    mbuf = 0;
    nbuf = 32;
    while (nbuf != 0 && len != 0) {
      mbuf ^= uint32_t(*buf) << (32 - nbuf);
      *buf ^= uint8_t(sbuf >> (32 - nbuf));
      buf++;
      nbuf -= 8;
      len--;
    }
  }
}

void Shannon::decrypt(uint8_t* buf, size_t len) {
  if (nbuf != 0) {
    while (nbuf != 0 && len != 0) {
      *buf ^= uint8_t(sbuf >> (32 - nbuf));
      // Runs after the XOR, the reverse of encrypt, because the MAC covers the plaintext.
      mbuf ^= uint32_t(*buf) << (32 - nbuf);
      buf++;
      nbuf -= 8;
      len--;
    }
    if (nbuf != 0) return;
    macFunc(mbuf);
  }
  for (uint8_t* end = buf + (len & ~size_t(3)); buf < end; buf += 4) {
    cycle();
    uint32_t t = byteToWord(buf) ^ sbuf;
    macFunc(t);
    wordToByte(t, buf);
  }
  len &= 3;
  if (len != 0) {
    cycle();
    mbuf = 0;
    nbuf = 32;
    while (nbuf != 0 && len != 0) {
      *buf ^= uint8_t(sbuf >> (32 - nbuf));
      mbuf ^= uint32_t(*buf) << (32 - nbuf);
      buf++;
      nbuf -= 8;
      len--;
    }
  }
}

void Shannon::finish(uint8_t* mac, size_t len) {
  // Absorb a pending partial word, then mark the end of the message with the number of
  // unused bits of that word.
  if (nbuf != 0) macFunc(mbuf);
  cycle();
  // nbuf is 0 after whole words; with one byte pending it is 24 and contributes 24 << 3 = 192.
  R[KEYP] ^= INITKONST ^ (uint32_t(nbuf) << 3);
  nbuf = 0;
  for (unsigned j = 0; j < N; j++) R[j] ^= CRC[j];
  diffuse();
  while (len > 0) {
    cycle();
    if (len >= 4) {
      wordToByte(sbuf, mac);
      mac += 4;
      len -= 4;
    } else {
      for (size_t i = 0; i < len; i++) mac[i] = uint8_t(sbuf >> (8 * i));
      break;
    }
  }
}
