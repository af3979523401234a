#include "SocketUtils.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "Logger.h"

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

}  // namespace SocketUtils
}  // namespace velora
