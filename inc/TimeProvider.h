#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace velora {

/**
 * Server time: the local wall clock corrected by the access point's clock, which every
 * ping carries. One instance is shared by the session context; any thread may read it.
 */
class TimeProvider {
 public:
  TimeProvider() = default;

  // Takes the server time (seconds, 4 bytes big-endian) from the start of a ping payload.
  // A payload shorter than 4 bytes is rejected with one error line; returns false then.
  [[nodiscard]] bool syncWithPingPacket(const std::vector<uint8_t>& pingPayload);

  // Milliseconds since the Unix epoch on the access point's clock.
  int64_t getSyncedTimestamp() const;

  // Server time minus local time in milliseconds; 0 until the first ping.
  int64_t getTimestampDiff() const { return timestampDiff.load(); }

 private:
  // Written by the dispatcher at each ping, read by every thread that needs synced time.
  std::atomic<int64_t> timestampDiff{0};
};

}  // namespace velora
