#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velora {

/**
 * Lets another thread end a connection at once, wherever its owner waits on it (connect, TLS
 * handshake, read, write). The sockets given the handle publish their descriptor while it is
 * open; abort() shuts those down (a wait on them returns at once, the read finds the end of
 * the stream) and every later publish fails, so a connection being opened fails too. Once
 * aborted, a handle stays aborted: its owner drops the connection for good.
 *
 * A descriptor is withdrawn before it is closed, under the same lock, so abort() never
 * reaches a descriptor number that was closed and given to someone else. `mutex` guards
 * `descriptors` and `isAborted`; it is a leaf, held only around shutdown() (which does not
 * block) and the bookkeeping.
 */
class SocketAbort {
 public:
  // False once aborted: the caller closes fd and fails.
  [[nodiscard]] bool publish(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    if (isAborted) return false;
    descriptors.push_back(fd);
    return true;
  }
  // Called before fd is closed.
  void withdraw(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    descriptors.erase(std::remove(descriptors.begin(), descriptors.end(), fd), descriptors.end());
  }
  // Any thread; returns at once.
  void abort() {
    std::lock_guard<std::mutex> lock(mutex);
    isAborted = true;
    for (int fd : descriptors) ::shutdown(fd, SHUT_RDWR);
  }
  bool aborted() {
    std::lock_guard<std::mutex> lock(mutex);
    return isAborted;
  }

 private:
  std::mutex mutex;
  std::vector<int> descriptors;
  bool isAborted = false;
};

/**
 * A connected, blocking byte stream to a remote host (client side, IPv4).
 * Implemented by TCPSocket (plain) and TLSSocket; owned through a unique pointer by
 * whoever opened it. Errors are logged by the implementation; callers see them as a
 * non-zero `open` result, a 0 from `read`/`write` and `isOpen()` false.
 */
class Socket {
 public:
  virtual ~Socket() = default;
  // Connects to host (a name or a dotted IPv4 address); 0 on success, non-zero on failure.
  virtual int open(const std::string& host, uint16_t port) = 0;
  // Adopts an already connected descriptor.
  virtual void wrapFd(int fd) = 0;
  // Bytes that can be read without blocking.
  virtual int poll() = 0;
  // Sends up to len bytes; the count sent, 0 after an error.
  virtual int write(const uint8_t* data, size_t len) = 0;
  // Receives up to len bytes; the count received, 0 at end of stream or after an error.
  virtual int read(uint8_t* buf, size_t len) = 0;
  virtual bool isOpen() = 0;
  // Releases the connection; idempotent.
  virtual void close() = 0;
  virtual int getFd() = 0;

  // Every later open, read and write fails once `until` has passed, however slowly the peer
  // trickles its bytes (one error line says so, then the socket reports closed). Without a
  // deadline each connect waits at most kConnectTimeoutMs and reads their own time-outs.
  void setDeadline(std::chrono::steady_clock::time_point until) { deadline = until; }
  // The handle through which another thread may end this connection (set before open).
  void setAbort(std::shared_ptr<SocketAbort> handle) { abortHandle = std::move(handle); }

  // Longest wait for a TCP connection to be established.
  static constexpr int kConnectTimeoutMs = 5000;
  // Longest wait for the next bytes of a read (or room for a write): a peer silent this long
  // ends the exchange. The TLS layer's record read limit is the same.
  static constexpr int kIdleTimeoutMs = 5000;

 protected:
  // Milliseconds left before the deadline, capped at capMs (capMs when none is set); 0 once
  // it has passed.
  int millisecondsLeft(int capMs) const {
    if (deadline == std::chrono::steady_clock::time_point{}) return capMs;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() < capMs ? static_cast<int>(left.count()) : capMs;
  }
  bool hasDeadline() const { return deadline != std::chrono::steady_clock::time_point{}; }
  // A new descriptor is made known to the abort handle; false when the connection was aborted
  // already (the caller closes the descriptor and fails the open).
  [[nodiscard]] bool publishFd(int fd) { return !abortHandle || abortHandle->publish(fd); }
  // Before a published descriptor is closed.
  void withdrawFd(int fd) {
    if (abortHandle) abortHandle->withdraw(fd);
  }

  std::chrono::steady_clock::time_point deadline{};
  std::shared_ptr<SocketAbort> abortHandle;
};

}  // namespace velora
