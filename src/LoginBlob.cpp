#include "LoginBlob.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "Logger.h"

namespace velora {

namespace {
// The device id is this prefix followed by 16 decimal digits of the name's hash.
const char kDeviceIdPrefix[] = "142137fd329622137a149016";
// Seed of the standard library's string hash.
const uint32_t kHashSeed = 0xc70f6907u;
}  // namespace

uint32_t LoginBlob::hashBytes32(const void* data, size_t len, uint32_t seed) {
  // MurmurHash2, 32-bit, in the form the standard string hash uses on 32-bit targets: the
  // length is mixed into the seed, words are read little-endian, the tail is mixed in from its
  // last byte down.
  const uint32_t m = 0x5bd1e995u;
  const auto* buf = static_cast<const unsigned char*>(data);
  uint32_t hash = seed ^ static_cast<uint32_t>(len);
  while (len >= 4) {
    uint32_t k = static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
                 (static_cast<uint32_t>(buf[2]) << 16) | (static_cast<uint32_t>(buf[3]) << 24);
    k *= m;
    k ^= k >> 24;
    k *= m;
    hash *= m;
    hash ^= k;
    buf += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      hash ^= static_cast<uint32_t>(buf[2]) << 16;
      [[fallthrough]];
    case 2:
      hash ^= static_cast<uint32_t>(buf[1]) << 8;
      [[fallthrough]];
    case 1:
      hash ^= static_cast<uint32_t>(buf[0]);
      hash *= m;
      break;
    default:
      break;
  }
  hash ^= hash >> 13;
  hash *= m;
  hash ^= hash >> 15;
  return hash;
}

std::string LoginBlob::computeDeviceId(const std::string& name) {
  char digits[24];
  uint32_t h = hashBytes32(name.data(), name.size(), kHashSeed);
  snprintf(digits, sizeof(digits), "%016" PRIu32, h);
  return std::string(kDeviceIdPrefix) + digits;
}

LoginBlob::LoginBlob(std::string name) : name(std::move(name)) { deviceId = computeDeviceId(this->name); }

LoginBlob::~LoginBlob() = default;

std::string LoginBlob::getDeviceId() const { return deviceId; }
std::string LoginBlob::getDeviceName() const { return name; }
std::string LoginBlob::getUserName() const { return username; }

int LoginBlob::readBlobInt(const std::vector<uint8_t>& data) {
  size_t p = static_cast<size_t>(blobSkipPosition);
  if (blobSkipPosition < 0 || p >= data.size()) {
    VELORA_LOG(error, "velora", "readBlobInt: blobSkipPosition %u out of bounds (size=%u)",
               static_cast<unsigned>(blobSkipPosition), static_cast<unsigned>(data.size()));
    return 0;
  }
  int b0 = data[p];
  if (b0 < 0x80) {
    blobSkipPosition += 1;
    return b0;
  }
  if (p + 1 < data.size()) {
    int b1 = data[p + 1];
    blobSkipPosition += 2;
    return (b0 & 0x7f) | (b1 << 7);
  }
  VELORA_LOG(error, "velora", "readBlobInt: blobSkipPosition+1 %u out of bounds (size=%u)",
             static_cast<unsigned>(p + 1), static_cast<unsigned>(data.size()));
  return 0;
}

}  // namespace velora
