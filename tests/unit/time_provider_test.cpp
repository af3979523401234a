/*
 * Checks how a ping's first four bytes, big-endian seconds, become a millisecond offset that is
 * added to the local clock. The clock runs on during a test, so results are held between readings
 * taken before and after the call.
 */
#include <gtest/gtest.h>

#include "TimeProvider.h"
#include "Utils.h"

using velora::TimeProvider;

TEST(TimeProvider, BeforeAnyPingSyncedTimeIsLocalTime) {
  TimeProvider tp;
  EXPECT_EQ(tp.getTimestampDiff(), 0);
  int64_t before = static_cast<int64_t>(getCurrentTimestamp());
  int64_t synced = tp.getSyncedTimestamp();
  int64_t after = static_cast<int64_t>(getCurrentTimestamp());
  EXPECT_GE(synced, before);
  EXPECT_LE(synced, after);
}

TEST(TimeProvider, PingMovesSyncedTimeToServerSeconds) {
  TimeProvider tp;
  // Server clock one hour behind the local clock, in whole seconds.
  uint32_t serverSeconds = static_cast<uint32_t>(getCurrentTimestamp() / 1000 - 3600);
  // The two bytes after the seconds show that a longer packet is accepted.
  std::vector<uint8_t> ping = {static_cast<uint8_t>(serverSeconds >> 24), static_cast<uint8_t>(serverSeconds >> 16),
                               static_cast<uint8_t>(serverSeconds >> 8), static_cast<uint8_t>(serverSeconds), 0xAA,
                               0xBB};
  int64_t before = static_cast<int64_t>(getCurrentTimestamp());
  ASSERT_TRUE(tp.syncWithPingPacket(ping));
  int64_t after = static_cast<int64_t>(getCurrentTimestamp());
  // diff = seconds * 1000 - local time at the sync.
  EXPECT_LE(tp.getTimestampDiff(), static_cast<int64_t>(serverSeconds) * 1000 - before);
  // A later local time gives a smaller difference, so the later reading forms the lower bound.
  EXPECT_GE(tp.getTimestampDiff(), static_cast<int64_t>(serverSeconds) * 1000 - after);
  // The local clock's milliseconds carry on from the whole server second.
  int64_t synced = tp.getSyncedTimestamp();
  EXPECT_GE(synced, static_cast<int64_t>(serverSeconds) * 1000);
  // Dropping the milliseconds puts the offset between -3600999 and -3600000, which leaves one
  // second of margin.
  EXPECT_LT(synced - static_cast<int64_t>(getCurrentTimestamp()), -3599000);
}

TEST(TimeProvider, ShortPingIsRejectedAndLeavesTheClock) {
  TimeProvider tp;
  // A non-zero offset first, so that a reset to 0 would show.
  ASSERT_TRUE(tp.syncWithPingPacket({0x00, 0x00, 0x00, 0x10}));
  int64_t diff = tp.getTimestampDiff();
  for (size_t n = 0; n < 4; n++) {
    EXPECT_FALSE(tp.syncWithPingPacket(std::vector<uint8_t>(n, 0xFF))) << n;
    EXPECT_EQ(tp.getTimestampDiff(), diff) << n;
  }
}
