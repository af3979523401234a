#include "SocketUtils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "Logger.h"
#include "heartbeat.h"

namespace velora {
namespace SocketUtils {

void ResolvedAddress::setPort(int port) {
  if (family == AF_INET) {
    reinterpret_cast<struct sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else if (family == AF_INET6) {
    // Only IPv4 addresses are ever stored.
  } else {
    VELORA_LOG(error, "velora", "Unsupported address family for port assignment");
  }
}

ResolvedAddress resolveDomain(const std::string& host, int socketType) {
  ResolvedAddress result;
  struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&result.addr);

  struct in_addr dotted {};
  if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
    in->sin_family = AF_INET;
    in->sin_addr = dotted;
    result.addrLen = sizeof(struct sockaddr_in);
    result.family = AF_INET;
    return result;
  }

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_socktype = socketType;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    VELORA_LOG(error, "velora", "Failed to resolve domain");
    if (list != nullptr) freeaddrinfo(list);
    return result;
  }
  // The sockets are IPv4 only: take the first IPv4 result, also when a name (such as
  // "localhost") lists an IPv6 address first.
  for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(struct sockaddr_in)) {
      memcpy(in, entry->ai_addr, sizeof(struct sockaddr_in));
      result.addrLen = sizeof(struct sockaddr_in);
      result.family = AF_INET;
      break;
    }
  }
  if (result.family != AF_INET) {
    if (list->ai_family != AF_INET6) VELORA_LOG(error, "velora", "Unsupported address family");
    VELORA_LOG(error, "velora", "Failed to resolve domain");
  }
  freeaddrinfo(list);
  return result;
}

int waitReady(int fd, short events, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    struct pollfd ready = {fd, events, 0};
    int polled = ::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // Bytes moving count as progress of the watched thread that waits for them, so an exchange
    // that is slow but alive never looks stuck (one that is not ends at its own deadlines).
    if (polled > 0) velora_heartbeat();
    if (polled >= 0) return polled > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

int connectWithTimeout(int fd, const ResolvedAddress& address, int timeoutMs) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int result = 0;
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&address.addr), address.addrLen) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      int ready = waitReady(fd, POLLOUT, timeoutMs);
      socklen_t length = sizeof(result);
      if (ready == 0) {
        result = ETIMEDOUT;
      } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
        result = errno;
      }
    }
  }
  if (fcntl(fd, F_SETFL, flags) != 0 && result == 0) result = errno;
  return result;
}

}  // namespace SocketUtils
}  // namespace velora
