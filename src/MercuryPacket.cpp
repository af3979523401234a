/*
 * Converts between Mercury packets and their bytes: a 2-byte sequence length, the sequence number,
 * a flags byte, a 2-byte part count, then each part behind its own 2-byte length. All numbers are
 * big-endian.
 */
#include "MercuryPacket.h"

namespace velora {

namespace {
// Does no bounds check, so the caller must know that length bytes exist at offset. Bytes 01 02
// give 258.
uint64_t readBigEndian(const std::vector<uint8_t>& data, size_t offset, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; i++) value = (value << 8) | data[offset + i];
  return value;
}

void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t length) {
  for (size_t i = length; i > 0; i--) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}
}  // namespace

// False means the fixed fields are missing or the sequence length is not 2, 4 or 8. A payload cut
// off within its parts still returns true, with the complete parts before the cut.
bool MercuryPacket::parse(const std::vector<uint8_t>& payload, MercuryPacket& out) {
  out = MercuryPacket();
  if (payload.size() < 2) return false;
  size_t seqLength = static_cast<size_t>(readBigEndian(payload, 0, 2));
  if (seqLength != 2 && seqLength != 4 && seqLength != 8) return false;
  // Sequence number, flags byte and part count must all be present.
  if (payload.size() < 2 + seqLength + 1 + 2) return false;
  size_t pos = 2;
  out.sequence = readBigEndian(payload, pos, seqLength);
  pos += seqLength;
  out.flags = payload[pos++];
  size_t partCount = static_cast<size_t>(readBigEndian(payload, pos, 2));
  pos += 2;
  for (size_t i = 0; i < partCount && pos < payload.size(); i++) {
    if (payload.size() - pos < 2) break;
    size_t partLength = static_cast<size_t>(readBigEndian(payload, pos, 2));
    pos += 2;
    if (payload.size() - pos < partLength) break;
    out.parts.emplace_back(payload.begin() + static_cast<long>(pos), payload.begin() + static_cast<long>(pos + partLength));
    pos += partLength;
  }
  return true;
}

std::vector<uint8_t> MercuryPacket::buildRequest(uint64_t sequence, const std::vector<std::vector<uint8_t>>& parts) {
  // Counts and sizes travel in 2 bytes, so anything above 65535 yields an empty vector instead of
  // a truncated length.
  if (parts.size() > 0xFFFF) return {};
  size_t total = 2 + 8 + 1 + 2;
  for (const auto& part : parts) {
    if (part.size() > 0xFFFF) return {};
    total += 2 + part.size();
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  appendBigEndian(out, 8, 2);
  appendBigEndian(out, sequence, 8);
  out.push_back(kFinalFlag);
  appendBigEndian(out, parts.size(), 2);
  for (const auto& part : parts) {
    appendBigEndian(out, part.size(), 2);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace velora
