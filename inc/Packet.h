#pragma once

#include <cstdint>
#include <vector>

namespace velora {

// One access-point packet: a command byte and its payload.
struct Packet {
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

// Command of the packet that ShannonConnection::recvPacket returns when the connection failed.
// The access point never sends it.
constexpr uint8_t kFailurePacketCommand = 0x99;

}  // namespace velora
