#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Packet.h"
#include "PlainConnection.h"
#include "Shannon.h"

namespace velora {

/**
 * The encrypted, authenticated packet connection that follows the handshake. One Shannon
 * cipher per direction; each packet is command (1 byte), payload length (2 bytes,
 * big-endian) and payload, encrypted as one run, followed by the 4-byte MAC of that
 * plaintext in the clear. The nonce of the n-th packet in a direction is n - 1 (4 bytes,
 * big-endian).
 *
 * Sending and receiving may run at the same time on different threads; each direction has
 * its own lock and cipher. After any failure the direction's cipher no longer matches the
 * peer's: the owner must build a new connection.
 */
class ShannonConnection {
 public:
  ShannonConnection() = default;
  ~ShannonConnection() = default;
  ShannonConnection(const ShannonConnection&) = delete;
  ShannonConnection& operator=(const ShannonConnection&) = delete;

  // Keeps the plain connection and keys both ciphers (32-byte keys), nonce 0 each.
  void wrapConnection(std::shared_ptr<PlainConnection> conn, const std::vector<uint8_t>& sendKey,
                      const std::vector<uint8_t>& recvKey);

  // Command, 2-byte payload length, payload (plaintext). Payloads above 65535 bytes do not fit.
  static std::vector<uint8_t> cipherPacket(uint8_t command, const std::vector<uint8_t>& data);

  // True when header, payload and MAC were written. A payload above 65535 bytes is refused.
  [[nodiscard]] bool sendPacket(uint8_t command, const std::vector<uint8_t>& data);
  // The next packet, or {kFailurePacketCommand, {}} when reading failed or the MAC did not match.
  Packet recvPacket();

 private:
  // Guarded by writeMutex: sendCipher, sendNonce. Guarded by readMutex: recvCipher, recvNonce.
  std::unique_ptr<Shannon> sendCipher;
  std::unique_ptr<Shannon> recvCipher;
  // Held for a whole packet write, socket I/O included (one packet at a time per direction).
  // Taken after the session's connMutex was released and never together with readMutex;
  // only the logger's mutex is taken under it (and the session's time-out decision, which
  // takes no lock). Callers hold no session lock while sending.
  std::mutex writeMutex;
  // Held for a whole packet read (the dispatcher's); same rules as writeMutex.
  std::mutex readMutex;
  uint32_t sendNonce = 0;
  uint32_t recvNonce = 0;
  // Set by wrapConnection before the connection is shared, read-only afterwards.
  std::shared_ptr<PlainConnection> conn;
};

}  // namespace velora
