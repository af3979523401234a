/*
 * Checks the packet parser and the request builder on byte vectors made by hand. The reply helper
 * writes the fixed fields and appends the parts unchanged, so a test can announce counts and
 * lengths that do not match the bytes. A bad fixed field makes parsing fail and clears the packet,
 * while a bad part only ends the list of parts.
 */
#include <gtest/gtest.h>

#include "MercuryPacket.h"

using velora::MercuryPacket;
using Bytes = std::vector<uint8_t>;

namespace {
// A reply payload with the given sequence length; parts are appended raw.
Bytes reply(size_t seqLength, uint64_t seq, uint8_t flags, uint16_t partCount, const Bytes& partsRaw) {
  Bytes out = {0x00, static_cast<uint8_t>(seqLength)};
  // Positions beyond the eighth byte are filled with 0, because shifting a 64-bit value by 64 or
  // more is undefined.
  for (size_t i = seqLength; i > 0; i--) out.push_back(i > 8 ? 0 : static_cast<uint8_t>(seq >> (8 * (i - 1))));
  out.push_back(flags);
  out.push_back(static_cast<uint8_t>(partCount >> 8));
  out.push_back(static_cast<uint8_t>(partCount));
  out.insert(out.end(), partsRaw.begin(), partsRaw.end());
  return out;
}
}  // namespace

TEST(MercuryPacket, AcceptsSequenceLengthsTwoFourEight) {
  struct Case {
    size_t seqLength;
    uint64_t seq;
  };
  for (Case c : {Case{2, 0xBEEF}, Case{4, 0xDEADBEEF}, Case{8, 0x0102030405060708ULL}}) {
    MercuryPacket p;
    ASSERT_TRUE(MercuryPacket::parse(reply(c.seqLength, c.seq, 1, 2, {0, 1, 'h', 0, 2, 'a', 'b'}), p)) << c.seqLength;
    EXPECT_EQ(p.sequence, c.seq);
    EXPECT_EQ(p.flags, 1);
    ASSERT_EQ(p.parts.size(), 2u);
    EXPECT_EQ(p.parts[0], Bytes({'h'}));
    EXPECT_EQ(p.parts[1], Bytes({'a', 'b'}));
  }
}

TEST(MercuryPacket, RejectsOtherSequenceLengthsAndTruncatedFixedFields) {
  // The raw vectors stop early at different points: before the length, inside it, inside the
  // sequence, and after one of the two part-count bytes.
  for (const Bytes& payload : {reply(3, 7, 1, 0, {}), reply(0, 0, 1, 0, {}), reply(16, 7, 1, 0, {}), Bytes{},
                               Bytes{0x00}, Bytes{0x00, 0x08, 1, 2, 3}, Bytes{0x00, 0x02, 0, 1, 1, 0}}) {
    MercuryPacket p;
    // A leftover value shows that a failed parse resets the packet.
    p.sequence = 99;
    EXPECT_FALSE(MercuryPacket::parse(payload, p));
    EXPECT_EQ(p.sequence, 0u);
    EXPECT_EQ(p.flags, 0);
    EXPECT_TRUE(p.parts.empty());
  }
}

TEST(MercuryPacket, PartRunningPastTheEndEndsParsing) {
  MercuryPacket p;
  // Three parts announced: the first is whole, the second claims 9 bytes with 2 left.
  ASSERT_TRUE(MercuryPacket::parse(reply(4, 5, 0, 3, {0, 2, 'o', 'k', 0, 9, 'x', 'y'}), p));
  EXPECT_EQ(p.flags, 0);
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0], Bytes({'o', 'k'}));

  // A lone length byte at the end and fewer parts than announced.
  ASSERT_TRUE(MercuryPacket::parse(reply(2, 5, 1, 4, {0, 0, 0}), p));
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_TRUE(p.parts[0].empty());
}

TEST(MercuryPacket, RequestLayout) {
  Bytes header = {1, 2, 3};
  Bytes body(300, 0x5A);
  Bytes out = MercuryPacket::buildRequest(0x0102030405060708ULL, {header, body});
  // Sequence length 8, the sequence, flags 1, two parts, then each part behind its two-byte
  // length; 0x01 0x2C is 300.
  Bytes expectStart = {0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 2, 0, 3, 1, 2, 3, 0x01, 0x2C};
  ASSERT_EQ(out.size(), expectStart.size() + body.size());
  EXPECT_TRUE(std::equal(expectStart.begin(), expectStart.end(), out.begin()));

  MercuryPacket back;
  ASSERT_TRUE(MercuryPacket::parse(out, back));
  EXPECT_EQ(back.sequence, 0x0102030405060708ULL);
  EXPECT_EQ(back.flags, 1);
  EXPECT_EQ(back.parts, (std::vector<Bytes>{header, body}));

  // 70000 exceeds the 65535 that a two-byte length can express, so nothing is built.
  EXPECT_TRUE(MercuryPacket::buildRequest(1, {Bytes(70000, 0)}).empty());
}
