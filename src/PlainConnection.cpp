#include "PlainConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Logger.h"

namespace velora {

PlainConnection::~PlainConnection() {
  close();
  int fd = apSock.exchange(-1);
  if (fd >= 0) ::close(fd);
  timeoutHandler = nullptr;
}

int PlainConnection::connect(const std::string& address) {
  size_t colon = address.find(':');
  std::string host = address.substr(0, colon);
  std::string port = colon == std::string::npos ? address : address.substr(colon + 1);

  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0) {
    VELORA_LOG(error, "velora", "getaddrinfo failed");
    addresses = nullptr;
  }

  int fd = -1;
  for (struct addrinfo* ai = addresses; ai != nullptr && !closed.load(); ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof(text));
      VELORA_LOG(debug, "velora", "Resolved %s address: %s", "IPv4", text);
    } else {
      VELORA_LOG(error, "velora", "not support ipv6, %d", ai->ai_family);
      continue;
    }
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    bool abandoned;
    {
      // Published before connecting, so that close() from another thread reaches it.
      std::lock_guard<std::mutex> lock(fdMutex);
      int old = apSock.exchange(fd);
      if (old >= 0) ::close(old);
      abandoned = closed.load();
    }
    if (!abandoned && connectWithTimeout(fd, ai->ai_addr, ai->ai_addrlen)) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      struct timeval tv;
      tv.tv_sec = kSocketTimeoutMs / 1000;
      tv.tv_usec = (kSocketTimeoutMs % 1000) * 1000;
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      break;
    }
    VELORA_LOG(error, "velora", "socket connect failed");
    {
      std::lock_guard<std::mutex> lock(fdMutex);
      apSock.store(-1);
      ::close(fd);
    }
    fd = -1;
    VELORA_LOG(error, "velora", "Can't connect to spotify servers");
  }
  if (addresses != nullptr) freeaddrinfo(addresses);

  if (fd >= 0) VELORA_LOG(debug, "velora", "Connected to spotify server");
  return fd;
}

bool PlainConnection::connectWithTimeout(int fd, const struct sockaddr* address, socklen_t length) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = ::connect(fd, address, length) == 0;
  if (!connected && errno == EINPROGRESS) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
    struct pollfd ready = {fd, POLLOUT, 0};
    int polled = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // close() from another thread shuts the socket down, which ends the wait at once.
      polled = ::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (polled >= 0 || errno != EINTR) break;
    }
    int error = 0;
    socklen_t errorLength = sizeof(error);
    if (polled == 0) {
      VELORA_LOG(error, "velora", "TCP connection not established within %d ms", connectTimeoutMs);
      errno = ETIMEDOUT;
    } else if (polled > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0) {
      connected = true;
    }
  }
  if (closed.load()) return false;  // closed meanwhile: the attempt is abandoned
  return connected && fcntl(fd, F_SETFL, flags) == 0;
}

void PlainConnection::setDeadline(std::chrono::steady_clock::time_point until) {
  deadlineNs.store(until == std::chrono::steady_clock::time_point{}
                       ? 0
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
}

PlainConnection::IoWait PlainConnection::waitForIo(int fd, short events) {
  int64_t until = deadlineNs.load();
  if (until == 0) return IoWait::Ready;  // the socket time-outs alone apply
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (now >= until) return IoWait::DeadlinePassed;
  // At most one socket time-out at a time, so that the time-out handler is still asked as often.
  int64_t leftMs = (until - now + 999999) / 1000000;
  bool deadlineFirst = leftMs <= kSocketTimeoutMs;
  struct pollfd ready = {fd, events, 0};
  int polled = ::poll(&ready, 1, static_cast<int>(deadlineFirst ? leftMs : kSocketTimeoutMs));
  if (polled != 0) return IoWait::Ready;  // ready, or an error that the call itself reports
  return deadlineFirst ? IoWait::DeadlinePassed : IoWait::SocketTimeout;
}

bool PlainConnection::shouldGiveUpAfterTimeout() {
  // Without a handler the connection waits as long as it takes, like a socket without time-outs.
  return timeoutHandler ? timeoutHandler() : false;
}

bool PlainConnection::transferBlock(size_t size, const char* what,
                                    const std::function<ssize_t(int fd, size_t done)>& io) {
  const short events = what[0] == 'r' ? POLLIN : POLLOUT;
  size_t done = 0;
  int failures = 0;
  while (done < size) {
    int fd = apSock.load();
    bool usable = fd >= 0 && !closed.load();
    IoWait wait = usable ? waitForIo(fd, events) : IoWait::Ready;
    if (wait == IoWait::DeadlinePassed) {
      VELORA_LOG(error, "velora", "Access point too slow: %s of %zu bytes not complete before the deadline (%zu done)",
                 what, size, done);
      return false;
    }
    ssize_t n = -1;
    int err = EBADF;
    if (wait == IoWait::SocketTimeout) {
      err = EAGAIN;
    } else if (usable) {
      n = io(fd, done);
      err = n == 0 ? 0 : errno;
      if (closed.load()) n = -1, err = EBADF;
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)) {
      if (shouldGiveUpAfterTimeout()) {
        VELORA_LOG(error, "velora", "Connection lost, will need to reconnect...");
        return false;
      }
      continue;
    }
    if (++failures >= kMaxRetries) {
      VELORA_LOG(error, "velora", "Error in %s, retries: %d", what, failures);
      return false;
    }
  }
  return true;
}

bool PlainConnection::readBlock(uint8_t* dst, size_t size) {
  return transferBlock(size, "read", [&](int fd, size_t done) { return ::recv(fd, dst + done, size - done, 0); });
}

bool PlainConnection::writeBlock(const std::vector<uint8_t>& data) {
  return transferBlock(data.size(), "write", [&](int fd, size_t done) {
    // Written in pieces of at most 64 bytes. MSG_NOSIGNAL: a peer that went away must not
    // end the process with SIGPIPE.
    size_t piece = data.size() - done;
    if (piece > 64) piece = 64;
    return ::send(fd, data.data() + done, piece, MSG_NOSIGNAL);
  });
}

std::vector<uint8_t> PlainConnection::sendPrefixPacket(const std::vector<uint8_t>& prefix,
                                                       const std::vector<uint8_t>& data) {
  uint32_t total = static_cast<uint32_t>(prefix.size() + 4 + data.size());
  std::vector<uint8_t> packet(prefix);
  packet.push_back(static_cast<uint8_t>(total >> 24));
  packet.push_back(static_cast<uint8_t>(total >> 16));
  packet.push_back(static_cast<uint8_t>(total >> 8));
  packet.push_back(static_cast<uint8_t>(total));
  packet.insert(packet.end(), data.begin(), data.end());
  if (!writeBlock(packet)) {
    VELORA_LOG(error, "velora", "Failed to send packet");
    return {};
  }
  return packet;
}

std::vector<uint8_t> PlainConnection::recvPacket() {
  std::vector<uint8_t> packet(4);
  if (!readBlock(packet.data(), 4)) {
    VELORA_LOG(error, "velora", "Failed to read packet header");
    return {};
  }
  uint32_t length = (static_cast<uint32_t>(packet[0]) << 24) | (static_cast<uint32_t>(packet[1]) << 16) |
                    (static_cast<uint32_t>(packet[2]) << 8) | static_cast<uint32_t>(packet[3]);
  if (length < 4 || length > kMaxPlainPacketLength) {
    VELORA_LOG(error, "velora", "Invalid packet length %u", length);
    return {};
  }
  packet.resize(length);
  if (length > 4 && !readBlock(packet.data() + 4, length - 4)) {
    VELORA_LOG(error, "velora", "Failed to read packet data");
    return {};
  }
  return packet;
}

void PlainConnection::close() {
  bool shut = false;
  {
    std::lock_guard<std::mutex> lock(fdMutex);
    if (!closed.exchange(true) && apSock.load() >= 0) {
      ::shutdown(apSock.load(), SHUT_RDWR);
      shut = true;
    }
  }
  if (shut) VELORA_LOG(info, "velora", "Closing socket...");
}

}  // namespace velora
