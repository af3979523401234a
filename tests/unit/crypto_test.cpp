/*
 * Checks the cryptographic helper class for key agreement, hashing, key derivation, AES, Base64
 * and random bytes, mostly against published answers. Binary results are usually turned into
 * lower-case hex, so a failed comparison prints readably. Every test creates its own instances, so
 * the tests can run in any order. Within a test, order does matter for counter mode: the call
 * encrypts in place and advances the caller's counter, which the next call then continues from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FennCrypto.h"
#include "Utils.h"
#include "testutil.h"

using Bytes = std::vector<uint8_t>;

namespace {

using testutil::fromHex;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 768-bit Diffie-Hellman modulus, 96 bytes long, which is why keys and secrets are 96 bytes.
// It is used here to build remote keys at the upper edge of the range.
const char* PRIME_HEX =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a0879"
    "8e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a63a3620ff"
    "ffffffffffffff";

}  // namespace

TEST(CryptoDH, TwoPartiesAgreeOnA96ByteSecret) {
  CryptoMbedTLS a, b;
  ASSERT_TRUE(a.dhInit());
  ASSERT_TRUE(b.dhInit());
  EXPECT_EQ(a.privateKey.size(), 96u);
  EXPECT_EQ(a.publicKey.size(), 96u);
  EXPECT_NE(a.privateKey, b.privateKey);
  Bytes ab = a.dhCalculateShared(b.publicKey);
  EXPECT_EQ(ab.size(), 96u);
  EXPECT_EQ(ab, b.dhCalculateShared(a.publicKey));

  // The public key is the generator raised to the private key: the same computation through
  // the shared-key path with the generator as the remote key.
  CryptoMbedTLS c;
  // Only the private key is set, so the shared-key calculation must not depend on a prior
  // dhInit().
  c.privateKey = a.privateKey;
  EXPECT_EQ(c.dhCalculateShared({0x02}), a.publicKey);
}

TEST(CryptoDH, ShortResultsAreLeftPaddedAndWeakRemoteKeysRejected) {
  CryptoMbedTLS c;
  c.privateKey = Bytes(95, 0);
  c.privateKey.push_back(5);  // 2^5 = 32
  Bytes expected(95, 0);
  expected.push_back(0x20);
  // The leading zero of the remote key does not change its value, and the one-byte result 0x20
  // comes back behind 95 zero bytes. Without the padding, the length of a secret would vary with
  // its value.
  EXPECT_EQ(c.dhCalculateShared({0x00, 0x02}), expected);

  Bytes prime = fromHex(PRIME_HEX);
  Bytes pMinus1 = prime;
  // The last byte is 0xff, so subtracting one needs no borrow.
  pMinus1.back() -= 1;
  // For 0, 1, p-1 and p the result is 0, 1 or p-1 whatever the private key, so the secret would be
  // guessable. Rejection shows as an empty vector.
  for (const Bytes& weak : {Bytes{}, Bytes{0x01}, Bytes{0x00, 0x00}, pMinus1, prime}) {
    EXPECT_TRUE(c.dhCalculateShared(weak).empty()) << bytesToHexString(weak);
  }
  CryptoMbedTLS fresh;  // no key pair yet
  EXPECT_TRUE(fresh.dhCalculateShared({0x02}).empty());
}

TEST(CryptoHash, Sha1HmacAndPbkdf2KnownAnswers) {
  CryptoMbedTLS c;
  c.sha1Init();
  c.sha1Update(text("a"));
  c.sha1Update(text("bc"));
  EXPECT_EQ(bytesToHexString(c.sha1FinalBytes()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  c.sha1Init();  // a second hash on the same instance starts fresh
  // This is the digest of no input at all; any byte left over from "abc" would change it.
  EXPECT_EQ(bytesToHexString(c.sha1FinalBytes()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  struct Hmac {
    Bytes key, data;
    const char* mac;
  } hmacs[] = {  // RFC 2202
      {Bytes(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& h : hmacs) EXPECT_EQ(bytesToHexString(c.sha1HMAC(h.key, h.data)), h.mac);

  // The 25-byte case needs more than one 20-byte SHA-1 output, so a second block is derived and
  // cut to 5 bytes. The last case passes explicit string lengths, because a plain literal would
  // end at the embedded zero.
  struct Pbkdf2 {
    Bytes password, salt;
    int iterations, length;
    const char* out;
  } kdfs[] = {  // RFC 6070
      {text("password"), text("salt"), 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {text("password"), text("salt"), 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {text("password"), text("salt"), 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {text("passwordPASSWORDpassword"), text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {text(std::string("pass\0word", 9)), text(std::string("sa\0lt", 5)), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& k : kdfs) {
    EXPECT_EQ(bytesToHexString(c.pbkdf2HmacSha1(k.password, k.salt, k.iterations, k.length)), k.out);
  }
}

TEST(CryptoAes, CounterModeKnownAnswerAndContinuationAcrossCalls) {
  // NIST SP 800-38A F.5.1 (AES-128-CTR), first two blocks.
  const Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  CryptoMbedTLS c;
  Bytes data = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes counter = iv;
  ASSERT_TRUE(c.aesCTRXcrypt(key, counter, data.data(), data.size()));
  EXPECT_EQ(bytesToHexString(data),
            "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
  EXPECT_EQ(bytesToHexString(counter), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff01");  // +2, with carry

  // Three blocks encrypted in one call are the reference for the split calls below.
  Bytes whole(48, 0x5a);
  counter = iv;
  c.aesCTRXcrypt(key, counter, whole.data(), whole.size());

  struct Split {
    size_t first, second;
  } splits[] = {{32, 16}, {16, 32}, {20, 16}};
  // A call that ends inside a block uses up that whole block. With 20 bytes the counter moves by
  // two, so the second call starts at (20 + 15) / 16 * 16 = 32. The plaintext is one repeated
  // byte, so equal output means equal keystream.
  for (const auto& s : splits) {
    Bytes a(s.first, 0x5a), b(s.second, 0x5a);
    counter = iv;
    c.aesCTRXcrypt(key, counter, a.data(), a.size());
    c.aesCTRXcrypt(key, counter, b.data(), b.size());
    // The second call starts at the next block boundary after the first.
    size_t secondStart = (s.first + 15) / 16 * 16;
    EXPECT_TRUE(std::equal(a.begin(), a.end(), whole.begin())) << s.first;
    EXPECT_TRUE(std::equal(b.begin(), b.end(), whole.begin() + secondStart)) << s.first;
  }

  // The 128-bit counter wraps around as one number.
  Bytes wrap(16, 0xff), zero(16, 0x00), x(16, 0), y(16, 0);
  c.aesCTRXcrypt(key, wrap, x.data(), 16);
  // The plaintext is zero, so x holds the bare keystream of the all-ones counter, taken before the
  // increment wraps it to zero.
  EXPECT_EQ(wrap, zero);
  c.aesCTRXcrypt(key, zero, y.data(), 16);
  EXPECT_NE(x, y);
}

TEST(CryptoAes, BadKeysOrCountersLeaveTheDataUntouched) {
  CryptoMbedTLS c;
  Bytes data(32, 0x11), counter(16, 0);
  EXPECT_FALSE(c.aesCTRXcrypt(Bytes(15, 1), counter, data.data(), data.size()));
  Bytes shortCounter(15, 0);
  EXPECT_FALSE(c.aesCTRXcrypt(Bytes(16, 1), shortCounter, data.data(), data.size()));
  // A 16-byte key is accepted in counter mode but refused here; the decryption test below uses 24
  // bytes.
  EXPECT_FALSE(c.aesECBdecrypt(Bytes(16, 1), data));
  EXPECT_EQ(data, Bytes(32, 0x11));
  EXPECT_EQ(counter, Bytes(16, 0));
}

TEST(CryptoAes, EcbDecryptsWholeBlocksOnly) {
  // FIPS-197 C.2 (AES-192).
  const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f1011121314151617");
  // One full block and four extra bytes, which must come back unchanged.
  Bytes data = fromHex("dda97ca4864cdfe06eaf70a0ec0d7191" "dda97ca4");
  CryptoMbedTLS c;
  ASSERT_TRUE(c.aesECBdecrypt(key, data));
  EXPECT_EQ(bytesToHexString(data), "00112233445566778899aabbccddeeff" "dda97ca4");
}

TEST(CryptoBase64, EncodeDecode) {
  CryptoMbedTLS c;
  struct Case {
    std::string raw, b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& k : cases) {
    EXPECT_EQ(c.base64Encode(text(k.raw)), k.b64);
    EXPECT_EQ(c.base64Decode(k.b64), text(k.raw));
  }
  // The two characters left after "Zm9v" carry 12 bits, enough for one more byte.
  EXPECT_EQ(c.base64Decode("Zm9vYg"), text("foob"));  // unpadded input loses nothing
  // In turn: a character outside the alphabet, a space, a single leftover character whose 6 bits
  // cannot fill a byte, and the URL-safe alphabet. The empty result is the same as for empty
  // input.
  for (const char* bad : {"Zm9v!mFy", "Zm 9v", "Zm9vY", "-_-_"}) {
    EXPECT_TRUE(c.base64Decode(bad).empty()) << bad;
  }
}

TEST(CryptoRandom, FreshBytesOfTheRequestedLength) {
  CryptoMbedTLS c;
  Bytes a = c.generateVectorWithRandomData(32), b = c.generateVectorWithRandomData(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_EQ(c.generateVectorWithRandomData(5000).size(), 5000u);  // above one generator request
  EXPECT_TRUE(c.generateVectorWithRandomData(0).empty());
}
