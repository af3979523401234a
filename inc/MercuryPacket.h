#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora {

/**
 * The payload layout of a Mercury packet (commands 0xB2 to 0xB5), big-endian:
 * sequence length L (2 bytes), sequence number (L bytes), flags (1 byte), part count
 * (2 bytes), then per part a 2-byte length and its bytes. Requests carry L = 8 and
 * flags 1; replies may use L = 2, 4 or 8 and set flags 1 on their final packet.
 */
struct MercuryPacket {
  uint64_t sequence = 0;
  uint8_t flags = 0;
  // Parts that were present in full, in order. A part that runs past the end of the
  // payload ends the list (it and the parts after it are dropped).
  std::vector<std::vector<uint8_t>> parts;

  static constexpr uint8_t kFinalFlag = 1;

  // Reads the layout. False when the payload is too short for the fixed fields or the
  // sequence length is not 2, 4 or 8; `out` is then left with sequence 0 and flags 0.
  static bool parse(const std::vector<uint8_t>& payload, MercuryPacket& out);

  // A request payload: sequence length 8, the sequence number, flags 1, the part count
  // and the parts. Returns an empty vector when a part is longer than 65535 bytes or
  // there are more than 65535 parts (neither fits the 2-byte fields).
  static std::vector<uint8_t> buildRequest(uint64_t sequence, const std::vector<std::vector<uint8_t>>& parts);
};

}  // namespace velora
