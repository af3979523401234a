#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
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
  // Longest wait for the TCP connection to one address to be established.
  static constexpr int kConnectTimeoutMs = 5000;

  PlainConnection() = default;
  ~PlainConnection();
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  // "host:port" (IPv4). The socket descriptor (>= 0) when connected, -1 otherwise (also
  // when the connection was closed before or while connecting). Each address gets
  // connectTimeoutMs to answer.
  [[nodiscard]] int connect(const std::string& address);
  void setConnectTimeoutMs(int ms) { connectTimeoutMs = ms; }

  // Every readBlock and writeBlock fails once this point has passed, however the peer
  // trickles its bytes (one line says so). A default-constructed time point clears it.
  void setDeadline(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] bool writeBlock(const std::vector<uint8_t>& data);
  [[nodiscard]] bool readBlock(uint8_t* dst, size_t size);

  // prefix + 4-byte total length + payload, as written; empty when it could not be written.
  [[nodiscard]] std::vector<uint8_t> sendPrefixPacket(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& data);
  // The whole received packet including its 4-byte length; empty on failure or when the
  // announced length is below 4 or above kMaxPlainPacketLength.
  std::vector<uint8_t> recvPacket();

  // Shuts the socket down in both directions. Safe from another thread: a connect, read or
  // write blocked in the owner's thread returns and fails, and so does every later one (the
  // connection is never reopened). The descriptor itself is released by the destructor, so
  // that it cannot be handed to an unrelated file while the owner's thread may still be
  // about to use it.
  void close();

  bool isOpen() const { return apSock.load() >= 0 && !closed.load(); }

  std::function<bool()> timeoutHandler;

 private:
  bool shouldGiveUpAfterTimeout();
  // Connects fd within connectTimeoutMs; false (errno set) on failure, time-out or close().
  bool connectWithTimeout(int fd, const struct sockaddr* address, socklen_t length);
  enum class IoWait { Ready, SocketTimeout, DeadlinePassed };
  // With a deadline set: waits until fd is ready for `events`, at most one socket time-out
  // and never past the deadline.
  IoWait waitForIo(int fd, short events);
  // Runs io until size bytes are moved: retries on interrupts, asks the time-out handler on
  // time-outs, and gives up after kMaxRetries other failures. io returns what recv/send return.
  bool transferBlock(size_t size, const char* what, const std::function<ssize_t(int fd, size_t done)>& io);

  // Guards publishing and releasing the descriptor in apSock against close() from another
  // thread (which must never shut down a descriptor number that was reused meanwhile).
  // Held only around non-blocking calls; never together with another lock.
  std::mutex fdMutex;
  // The socket, written by connect() on the owner's thread, read by close() from any thread.
  std::atomic<int> apSock{-1};
  // Set once by close() from any thread, never cleared: every later connect, read and write
  // fails. The time-out handler runs on the thread doing the I/O, under the caller's read or
  // write lock.
  std::atomic<bool> closed{false};
  int connectTimeoutMs = kConnectTimeoutMs;
  // Deadline of readBlock/writeBlock as steady-clock nanoseconds since its epoch, 0 for none.
  std::atomic<int64_t> deadlineNs{0};
};

}  // namespace velora
