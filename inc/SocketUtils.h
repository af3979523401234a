#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace velora {
namespace SocketUtils {

// A resolved IPv4 address. After a failed resolution `family` is AF_UNSPEC and `addrLen` 0.
struct ResolvedAddress {
  struct sockaddr_storage addr {};
  socklen_t addrLen = 0;
  int family = AF_UNSPEC;

  // Stores port (host order) into the address in network order.
  void setPort(int port);
};

// Connects the stream socket fd to address within timeoutMs (a close or shutdown of fd from
// another thread ends the wait). 0 on success, else the errno value (ETIMEDOUT after the
// time-out). fd is left blocking.
int connectWithTimeout(int fd, const ResolvedAddress& address, int timeoutMs);

// Waits until fd is ready for events (POLLIN, POLLOUT) for at most timeoutMs: 1 when ready
// (or in error, which the following call reports), 0 after the time-out, -1 on failure.
int waitReady(int fd, short events, int timeoutMs);

// Resolves host (a dotted IPv4 address or a name) for the given socket type (SOCK_STREAM
// for TCP). A name that does not resolve to an IPv4 address logs "Failed to resolve domain"
// and yields an address with addrLen 0.
ResolvedAddress resolveDomain(const std::string& host, int socketType);

}  // namespace SocketUtils
}  // namespace velora
