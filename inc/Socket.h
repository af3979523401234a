#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velora {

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

  std::chrono::steady_clock::time_point deadline{};
};

}  // namespace velora
