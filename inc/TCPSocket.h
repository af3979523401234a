#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Logger.h"
#include "Socket.h"
#include "SocketUtils.h"

namespace velora {

// Plain blocking TCP client socket over IPv4, with Nagle's algorithm off so that small
// request writes leave at once.
class TCPSocket : public Socket {
 public:
  TCPSocket() = default;
  ~TCPSocket() override { close(); }
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  int open(const std::string& host, uint16_t port) override {
    SocketUtils::ResolvedAddress address = SocketUtils::resolveDomain(host, SOCK_STREAM);
    if (address.addrLen == 0) {
      // The resolver has logged why; report the open as a failed connection.
      VELORA_LOG(error, "http", "Could not connect to %s, port %d. Error %d", logSafe(host).c_str(), port, EHOSTUNREACH);
      return -1;
    }
    address.setPort(port);
    fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int err = errno;
      VELORA_LOG(error, "http", "Could not create socket to %s, port %d. Error %d", logSafe(host).c_str(), port, err);
      return -1;
    }
    if (!publishFd(fd)) {
      ::close(fd);
      fd = -1;
      VELORA_LOG(info, "http", "Connection to %s, port %d abandoned", logSafe(host).c_str(), port);
      return -1;
    }
    isClosed = false;
    int err = millisecondsLeft(kConnectTimeoutMs) == 0
                  ? ETIMEDOUT
                  : SocketUtils::connectWithTimeout(fd, address, millisecondsLeft(kConnectTimeoutMs));
    if (err != 0) {
      close();
      VELORA_LOG(error, "http", "Could not connect to %s, port %d. Error %d", logSafe(host).c_str(), port, err);
      return -1;
    }
    setNoDelay();
    return 0;
  }

  void wrapFd(int newFd) override {
    if (newFd == -1) return;
    if (fd >= 0 && fd != newFd) ::close(fd);
    fd = newFd;
    setNoDelay();
    isClosed = false;
  }

  int poll() override {
    int value = 0;
    if (::ioctl(fd, FIONREAD, &value) < 0) return 0;
    return value;
  }

  int write(const uint8_t* data, size_t len) override {
    if (!readyBeforeDeadline(POLLOUT)) return 0;
    // MSG_NOSIGNAL: a peer that went away must not end the process with SIGPIPE.
    ssize_t sent = ::send(fd, data, len, MSG_NOSIGNAL);
    if (sent < 0) {
      isClosed = true;
      VELORA_LOG(error, "http", "write socket %d failed, len %d. Error %d", fd, static_cast<int>(len), errno);
      return 0;
    }
    return static_cast<int>(sent);
  }

  int read(uint8_t* buf, size_t len) override {
    if (!readyBeforeDeadline(POLLIN)) return 0;
    ssize_t received = ::recv(fd, buf, len, 0);
    if (received < 0) {
      isClosed = true;
      VELORA_LOG(error, "http", "read socket %d failed, len %d. Error %d", fd, static_cast<int>(len), errno);
      return 0;
    }
    return static_cast<int>(received);
  }

  bool isOpen() override { return !isClosed; }

  // A read or write error only marks the socket closed; the descriptor is still released
  // here (and on destruction), so a failed connection never leaks it.
  void close() override {
    if (fd >= 0) {
      withdrawFd(fd);
      ::close(fd);
    }
    isClosed = true;
    fd = -1;
  }

  int getFd() override { return fd; }

 private:
  // Waits until the socket is ready for events, at most kIdleTimeoutMs and never past the
  // deadline; false (one line, the socket then reports closed) when it is not.
  bool readyBeforeDeadline(short events) {
    if (fd < 0) return true;
    const int left = millisecondsLeft(kIdleTimeoutMs);
    if (left > 0 && SocketUtils::waitReady(fd, events, left) != 0) return true;
    if (!isClosed) {
      if (left < kIdleTimeoutMs) {
        VELORA_LOG(error, "http", "socket %d: the exchange did not complete before its deadline", fd);
      } else {
        VELORA_LOG(error, "http", "socket %d: nothing from the peer for %d ms, exchange ended", fd, kIdleTimeoutMs);
      }
    }
    isClosed = true;
    return false;
  }

  void setNoDelay() {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }

  int fd = -1;
  bool isClosed = true;
};

}  // namespace velora
