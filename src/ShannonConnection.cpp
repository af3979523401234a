/*
 * Frames packets and protects them with Shannon over a plain connection. A packet is a three-byte
 * header and a payload, encrypted as one message, followed by a four-byte MAC. Each direction has
 * its own cipher, nonce counter and mutex, so one thread can send while another receives. The
 * counters start at 0 in wrapConnection and go up by one per packet, so both peers must process
 * every packet in the same order.
 */
#include "ShannonConnection.h"

#include "Logger.h"

namespace velora {

namespace {
// Most significant byte first: 1 becomes 00 00 00 01.
std::vector<uint8_t> nonceBytes(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

Packet failurePacket() { return Packet{kFailurePacketCommand, {}}; }
}  // namespace

void ShannonConnection::wrapConnection(std::shared_ptr<PlainConnection> plain, const std::vector<uint8_t>& sendKey,
                                       const std::vector<uint8_t>& recvKey) {
  // Takes both locks together without risk of deadlock, so no packet is under way while the
  // connection and ciphers are exchanged.
  std::scoped_lock lock(writeMutex, readMutex);
  conn = std::move(plain);
  sendCipher = std::make_unique<Shannon>();
  recvCipher = std::make_unique<Shannon>();
  // key has to come before nonce, because nonce starts from the state that key saves.
  sendCipher->key(sendKey);
  recvCipher->key(recvKey);
  sendNonce = 0;
  recvNonce = 0;
  sendCipher->nonce(nonceBytes(0));
  recvCipher->nonce(nonceBytes(0));
}

// Only lays out the plaintext; sendPacket encrypts it. The length is big-endian, so 300 bytes are
// announced as 01 2C.
std::vector<uint8_t> ShannonConnection::cipherPacket(uint8_t command, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> packet;
  packet.reserve(3 + data.size());
  packet.push_back(command);
  packet.push_back(static_cast<uint8_t>(data.size() >> 8));
  packet.push_back(static_cast<uint8_t>(data.size()));
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

bool ShannonConnection::sendPacket(uint8_t command, const std::vector<uint8_t>& data) {
  // Held across encryption and both writes, so packets reach the wire in nonce order and no other
  // packet lands between a body and its MAC.
  std::lock_guard<std::mutex> lock(writeMutex);
  if (!conn || !sendCipher) {
    VELORA_LOG(error, "velora", "Shannon write: Failed to write packet");
    return false;
  }
  if (data.size() > 0xFFFF) {
    // The length field has 16 bits; a longer payload would be announced wrongly.
    VELORA_LOG(error, "velora", "Shannon write: payload of %zu bytes does not fit a packet", data.size());
    return false;
  }
  std::vector<uint8_t> packet = cipherPacket(command, data);
  sendCipher->encrypt(packet);
  if (!conn->writeBlock(packet)) {
    VELORA_LOG(error, "velora", "Shannon write: Failed to write packet");
    return false;
  }
  std::vector<uint8_t> mac(4);
  sendCipher->finish(mac);
  sendNonce++;
  // Readies the cipher for the next packet; finish has used up the state of this one.
  sendCipher->nonce(nonceBytes(sendNonce));
  if (!conn->writeBlock(mac)) {
    VELORA_LOG(error, "velora", "Shannon write: Failed to write packet");
    return false;
  }
  return true;
}

// Failures are reported as a packet with kFailurePacketCommand, so callers check the command
// before using the data.
Packet ShannonConnection::recvPacket() {
  std::lock_guard<std::mutex> lock(readMutex);
  if (!conn || !recvCipher) {
    VELORA_LOG(error, "velora", "Shannon read: Failed to read packet header");
    return failurePacket();
  }
  std::vector<uint8_t> header(3);
  if (!conn->readBlock(header.data(), header.size())) {
    VELORA_LOG(error, "velora", "Shannon read: Failed to read packet header");
    return failurePacket();
  }
  // Three bytes leave the cipher inside a word, with 8 bits unused; the first payload byte
  // completes it. Header and payload therefore decrypt just as the sender encrypted them in one
  // call.
  recvCipher->decrypt(header);
  uint8_t command = header[0];
  size_t length = (static_cast<size_t>(header[1]) << 8) | header[2];

  std::vector<uint8_t> data(length);
  if (length > 0) {
    if (!conn->readBlock(data.data(), length)) {
      VELORA_LOG(error, "velora", "Shannon read: Failed to read packet payload");
      return failurePacket();
    }
    recvCipher->decrypt(data);
  }

  std::vector<uint8_t> mac(4);
  if (!conn->readBlock(mac.data(), mac.size())) {
    VELORA_LOG(error, "velora", "Shannon read: Failed to read packet mac");
    return failurePacket();
  }
  std::vector<uint8_t> expected(4);
  // Must follow the decryption of the whole payload, since the MAC is computed from the plaintext.
  recvCipher->finish(expected);
  if (mac != expected) {
    VELORA_LOG(error, "velora", "Shannon read: Mac doesn't match");
    return failurePacket();
  }
  recvNonce++;
  recvCipher->nonce(nonceBytes(recvNonce));
  return Packet{command, std::move(data)};
}

}  // namespace velora
