#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

#include "Socket.h"

namespace velora {

/**
 * Stream buffer over one Socket (plain or TLS) with a 1024-byte get area and a 1024-byte
 * put area. Small writes are batched in the put area and sent on flush; bulk reads
 * (sgetn / istream::read) go from the socket straight into the caller's memory.
 */
class SocketBuffer : public std::streambuf {
 public:
  static constexpr size_t BUFFER_SIZE = 1024;

  SocketBuffer();
  ~SocketBuffer() override;
  SocketBuffer(const SocketBuffer&) = delete;
  SocketBuffer& operator=(const SocketBuffer&) = delete;

  // Opens a new TLSSocket (isSSL) or TCPSocket to host:port, replacing any socket held.
  // Returns the socket's open result: 0 on success.
  int open(const std::string& host, int port, bool isSSL);
  // Flushes and closes an open socket; a socket that failed stays held until the next open.
  void close();
  // Deadline of the socket held and of those opened from now on (see Socket::setDeadline).
  void setDeadline(std::chrono::steady_clock::time_point until) {
    deadline = until;
    if (socket) socket->setDeadline(until);
  }
  // The abort handle of the sockets opened from now on (see SocketAbort).
  void setAbort(std::shared_ptr<SocketAbort> handle) { abortHandle = std::move(handle); }
  // Descriptor of the socket held; -1 when there is none.
  int getFd() { return socket ? socket->getFd() : -1; }

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char_type* dst, std::streamsize n) override;
  std::streamsize xsputn(const char_type* src, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  void resetPutArea();

  std::unique_ptr<Socket> socket;
  std::chrono::steady_clock::time_point deadline{};
  std::shared_ptr<SocketAbort> abortHandle;
  char inputArea[BUFFER_SIZE];
  char outputArea[BUFFER_SIZE];
};

}  // namespace velora
