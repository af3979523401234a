#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velora {

/**
 * The TCP connection to an access point. Carries the length-prefixed plain packets of the
 * handshake and, afterwards, the raw blocks of the encrypted layer.
 *
 * Plain packets (big-endian): to the access point: prefix, 4-byte total length (counting
 * prefix, length and payload), payload; from the access point: 4-byte total length
 * (counting itself), payload.
 *
 * Receive and send time-outs of 3000 ms are set on the socket; when one expires the
 * `timeoutHandler` decides whether to wait on (false) or to give the connection up (true).
 */
class PlainConnection {
 public:
  // Socket receive and send time-out.
  static constexpr int kSocketTimeoutMs = 3000;
  // Largest plain packet accepted from the access point (handshake answers are far smaller).
  static constexpr uint32_t kMaxPlainPacketLength = 1 << 20;
  // Failed system calls tolerated within one readBlock or writeBlock; the last one gives up.
  static constexpr int kMaxRetries = 6;

  PlainConnection() = default;
  ~PlainConnection();
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  // "host:port" (IPv4). The socket descriptor (>= 0) when connected, -1 otherwise.
  [[nodiscard]] int connect(const std::string& address);

  [[nodiscard]] bool writeBlock(const std::vector<uint8_t>& data);
  [[nodiscard]] bool readBlock(uint8_t* dst, size_t size);

  // prefix + 4-byte total length + payload, as written; empty when it could not be written.
  [[nodiscard]] std::vector<uint8_t> sendPrefixPacket(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& data);
  // The whole received packet including its 4-byte length; empty on failure or when the
  // announced length is below 4 or above kMaxPlainPacketLength.
  std::vector<uint8_t> recvPacket();

  // Shuts the socket down in both directions. Safe from another thread: a read or write
  // blocked in the owner's thread returns and fails, and so does every later one. The
  // descriptor itself is released by the destructor, so that it cannot be handed to an
  // unrelated file while the owner's thread may still be about to use it.
  void close();

  bool isOpen() const { return apSock.load() >= 0 && !closed.load(); }

  std::function<bool()> timeoutHandler;

 private:
  bool shouldGiveUpAfterTimeout();
  // Runs io until size bytes are moved: retries on interrupts, asks the time-out handler on
  // time-outs, and gives up after kMaxRetries other failures. io returns what recv/send return.
  bool transferBlock(size_t size, const char* what, const std::function<ssize_t(int fd, size_t done)>& io);

  // The socket, written by connect() on the owner's thread, read by close() from any thread.
  std::atomic<int> apSock{-1};
  // Set by close() from any thread: every later read and write fails. No lock here: the time-
  // out handler runs on the thread doing the I/O, under the caller's read or write lock.
  std::atomic<bool> closed{false};
};

}  // namespace velora
