/*
 * Stateless helpers for wall-clock milliseconds, byte swapping, lowercase hex and arithmetic on
 * big-endian byte numbers.
 */
#include "Utils.h"

#include <ctime>

uint64_t getCurrentTimestamp() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec)) / 1000000ULL;
}

uint64_t hton64(uint64_t value) { return __builtin_bswap64(value); }

std::string bytesToHexString(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// Schoolbook multiplication from the last, least significant byte: {0xff} times 58 is 14790, so
// 0xc6 stays and the carry 0x39 becomes a new front byte. The factor must lie in 0 to 256, as only
// one byte is added in front.
std::vector<uint8_t> bigNumMultiply(std::vector<uint8_t> num, int factor) {
  int carry = 0;
  for (int i = static_cast<int>(num.size()) - 1; i >= 0; i--) {
    int value = factor * num[i] + carry;
    num[i] = static_cast<uint8_t>(value & 0xff);
    if (value > 255) {
      carry = value >> 8;
      if (i == 0) {
        num.insert(num.begin(), static_cast<uint8_t>(carry & 0xff));
        return num;
      }
    } else {
      carry = 0;
    }
  }
  return num;
}

// The addend enters as the first carry, so {0xff} plus 1 gives {0x01, 0x00}. An empty num comes
// back empty.
std::vector<uint8_t> bigNumAdd(std::vector<uint8_t> num, int addend) {
  int carry = addend;
  for (int i = static_cast<int>(num.size()) - 1; i >= 0; i--) {
    int value = num[i] + carry;
    num[i] = static_cast<uint8_t>(value & 0xff);
    if (value > 255) {
      carry = value >> 8;
      if (i == 0) {
        num.insert(num.begin(), static_cast<uint8_t>(carry & 0xff));
        return num;
      }
    } else {
      // Without a carry the higher bytes cannot change.
      break;
    }
  }
  return num;
}
