#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Milliseconds since the Unix epoch from the wall clock.
uint64_t getCurrentTimestamp();
// Reverses the eight bytes (host order to network order and back on this target).
uint64_t hton64(uint64_t value);
// Two lower-case hex digits per byte, no separators.
std::string bytesToHexString(const std::vector<uint8_t>& bytes);
// Unsigned big-endian numbers held as byte vectors; grow by one byte on a carry out.
std::vector<uint8_t> bigNumMultiply(std::vector<uint8_t> num, int factor);
std::vector<uint8_t> bigNumAdd(std::vector<uint8_t> num, int addend);
