/*
 * Keeps the difference between the server's clock and the local one in milliseconds, taken from a
 * ping and added to each later local reading.
 */
#include "TimeProvider.h"

#include "Logger.h"
#include "Utils.h"

namespace velora {

bool TimeProvider::syncWithPingPacket(const std::vector<uint8_t>& pingPayload) {
  if (pingPayload.size() < 4) {
    VELORA_LOG(error, "velora", "Ping payload too short to carry the server time (%zu bytes)", pingPayload.size());
    return false;
  }
  VELORA_LOG(debug, "velora", "Time synced with spotify servers");
  // The first byte is the most significant: 00 00 00 0A gives 10 seconds, stored below as 10000 ms
  // minus local time.
  uint32_t seconds = (static_cast<uint32_t>(pingPayload[0]) << 24) | (static_cast<uint32_t>(pingPayload[1]) << 16) |
                     (static_cast<uint32_t>(pingPayload[2]) << 8) | static_cast<uint32_t>(pingPayload[3]);
  timestampDiff.store(static_cast<int64_t>(seconds) * 1000 - static_cast<int64_t>(getCurrentTimestamp()));
  return true;
}

int64_t TimeProvider::getSyncedTimestamp() const {
  return static_cast<int64_t>(getCurrentTimestamp()) + timestampDiff.load();
}

}  // namespace velora
