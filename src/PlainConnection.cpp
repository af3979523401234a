#include "PlainConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
  for (struct addrinfo* ai = addresses; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof(text));
      VELORA_LOG(debug, "velora", "Resolved %s address: %s", "IPv4", text);
    } else {
      VELORA_LOG(error, "velora", "not support ipv6, %d", ai->ai_family);
      continue;
    }
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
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
    ::close(fd);
    fd = -1;
    VELORA_LOG(error, "velora", "Can't connect to spotify servers");
  }
  if (addresses != nullptr) freeaddrinfo(addresses);

  if (fd >= 0) {
    // A connection object carries one socket; a previous one is released first.
    int old = apSock.exchange(fd);
    if (old >= 0) ::close(old);
    closed.store(false);
    VELORA_LOG(debug, "velora", "Connected to spotify server");
  }
  return fd;
}

bool PlainConnection::shouldGiveUpAfterTimeout() {
  // Without a handler the connection waits as long as it takes, like a socket without time-outs.
  return timeoutHandler ? timeoutHandler() : false;
}

bool PlainConnection::transferBlock(size_t size, const char* what,
                                    const std::function<ssize_t(int fd, size_t done)>& io) {
  size_t done = 0;
  int failures = 0;
  while (done < size) {
    int fd = apSock.load();
    ssize_t n = (fd < 0 || closed.load()) ? -1 : io(fd, done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = (fd < 0 || closed.load()) ? EBADF : (n == 0 ? 0 : errno);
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
  if (apSock.load() >= 0 && !closed.exchange(true)) {
    VELORA_LOG(info, "velora", "Closing socket...");
    ::shutdown(apSock.load(), SHUT_RDWR);
  }
}

}  // namespace velora
