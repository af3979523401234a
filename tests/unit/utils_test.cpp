/*
 * Checks big-number arithmetic on byte vectors, hex and byte-swap helpers and the millisecond
 * clock. Numbers are stored most significant byte first, and a carry left after the first byte
 * adds a new byte in front. The base-62 test chains multiply and add, so each result feeds the
 * next step.
 */
#include <gtest/gtest.h>

#include "Utils.h"

using Bytes = std::vector<uint8_t>;

struct BigNumCase {
  const char* name;
  bool multiply;
  Bytes input;
  int operand;
  Bytes expected;
};

TEST(BigNum, CarriesAndGrowth) {
  const BigNumCase cases[] = {
      {"add carries into next byte", false, {0x00, 0xFF}, 1, {0x01, 0x00}},
      {"add carries out and grows", false, {0xFF, 0xFF}, 1, {0x01, 0x00, 0x00}},
      {"add wide addend enters at last byte", false, {0x00, 0x10}, 0x1FF, {0x02, 0x0F}},
      {"add without carry leaves high bytes", false, {0x12, 0x34}, 1, {0x12, 0x35}},
      {"add on empty stays empty", false, {}, 5, {}},
      {"multiply zero", true, {0x00, 0x00}, 62, {0x00, 0x00}},
      {"multiply small", true, {0x01}, 62, {0x3E}},
      {"multiply grows", true, {0x05}, 62, {0x01, 0x36}},
      {"multiply carries through middle", true, {0x00, 0xFF, 0xFF}, 2, {0x01, 0xFF, 0xFE}},
      {"multiply on empty stays empty", true, {}, 62, {}},
  };
  for (const auto& c : cases) {
    Bytes got = c.multiply ? bigNumMultiply(c.input, c.operand) : bigNumAdd(c.input, c.operand);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(BigNum, Base62DigitsBuildA16ByteId) {
  // "1" followed by 21 zeros in base 62 is 62^21; decode by multiply-then-add as the id parser does.
  Bytes n(16, 0);
  const int digits[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Leading zero bytes are kept, and 62^21 is below 2^128, so no step carries out and the size
  // stays 16.
  for (int d : digits) n = bigNumAdd(bigNumMultiply(n, 62), d);
  ASSERT_EQ(n.size(), 16u);
  // 62^21 = 0x20db5ae453a9690b6bf0d0b753e00000 (a literal: 32-bit targets have no 128-bit integer).
  EXPECT_EQ(n, (Bytes{0x20, 0xDB, 0x5A, 0xE4, 0x53, 0xA9, 0x69, 0x0B, 0x6B, 0xF0, 0xD0, 0xB7, 0x53, 0xE0, 0x00, 0x00}));
}

TEST(Bytes, HexAndSwap) {
  EXPECT_EQ(bytesToHexString({0x00, 0x0A, 0xFF}), "000aff");
  EXPECT_EQ(bytesToHexString({}), "");
  // This literal expects a real swap, as on a little-endian host.
  EXPECT_EQ(hton64(0x0102030405060708ULL), 0x0807060504030201ULL);
  EXPECT_EQ(hton64(hton64(0xDEADBEEFCAFEF00DULL)), 0xDEADBEEFCAFEF00DULL);
}

TEST(Time, TimestampIsWallClockMilliseconds) {
  uint64_t a = getCurrentTimestamp();
  uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1000;
  // Both values are unsigned, so the smaller is subtracted to avoid wrapping; time() drops up to
  // 999 ms.
  EXPECT_LE(a > now ? a - now : now - a, 2000u);
}
