/*
 * Carries a TLS client connection over a TCP socket, using mbedTLS for the protocol. The
 * constructor prepares the contexts and seeds the random generator; open() then connects,
 * configures TLS and completes the handshake, after which read() and write() can be used. mbedTLS
 * moves its bytes through sendWithDeadline() and recvWithDeadline(), which keep waits within the
 * socket's deadline if it has one. Failures set isClosed, while contextsFreed records that close()
 * has released the contexts, which ends the object's use for good.
 */
#include "MbedtlsCompat.h"  // first: settles private-field access before any mbedTLS header

#include "TLSSocket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "Logger.h"
#include "SocketUtils.h"
#include "X509Bundle.h"

namespace velora {

namespace {
// Personalisation of each connection's random generator (9 bytes).
const unsigned char kDrbgPersonalisation[] = {'v', 'e', 'l', 'o', 'r', 'a', 't', 'l', 's'};
// Handed to mbedTLS in open() and comes back as the timeoutMs argument of recvWithDeadline().
constexpr uint32_t kReadTimeoutMs = Socket::kIdleTimeoutMs;
}  // namespace

// Initialises every context before the first step that can fail, so close() may free them all even
// if open() was never called.
TLSSocket::TLSSocket() {
  isClosed = false;
  mbedtls_net_init(&server_fd);
  mbedtls_ssl_init(&ssl);
  mbedtls_ssl_config_init(&conf);

  X509Bundle::attach(&conf);

  mbedtls_ctr_drbg_init(&ctr_drbg);
  mbedtls_entropy_init(&entropy);
  int ret = mbedtls_ctr_drbg_seed(&ctr_drbg, mbedtls_entropy_func, &entropy, kDrbgPersonalisation,
                                  sizeof(kDrbgPersonalisation));
  if (ret != 0) {
    VELORA_LOG(error, "http_tls", "failed\n  ! mbedtls_ctr_drbg_seed returned %d\n", ret);
  }
  // A constructor has no return value for this failure, so it is kept for open() to refuse the
  // connection.
  seeded = ret == 0;
}

TLSSocket::~TLSSocket() { close(); }

int TLSSocket::open(const std::string& host, uint16_t port) {
  if (contextsFreed) return -1;  // a closed socket is not reopened
  if (!seeded) {
    // Without a seeded generator the handshake's secrets would not be random.
    VELORA_LOG(error, "http_tls", "failed! no random generator for %s\n", logSafe(host).c_str());
    isClosed = true;
    return -1;
  }
  // The TCP connection is made here rather than by mbedTLS, whose connect has no time-out.
  int ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
  // An addrLen of 0 is how a failed lookup shows. The address comes without a port, which is
  // filled in below.
  SocketUtils::ResolvedAddress address = SocketUtils::resolveDomain(host, SOCK_STREAM);
  if (address.addrLen == 0) {
    ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
  } else {
    address.setPort(port);
    int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !publishFd(fd)) {
      // The connection was abandoned before it was made.
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      // Asked after the name lookup, so that only the time still left is given to the connect; 0
      // means there is none and the connect is not tried.
      int left = millisecondsLeft(kConnectTimeoutMs);
      int err = left == 0 ? ETIMEDOUT : SocketUtils::connectWithTimeout(fd, address, left);
      if (err == 0) {
        // Set only once connected: after a failed connect server_fd stays empty, and close() does
        // not close the same descriptor a second time.
        server_fd.fd = fd;
        ret = 0;
        // Records go out at once: with Nagle's algorithm a small record waits for the
        // peer's delayed acknowledgement of the previous one.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      } else {
        // Withdrawn before the close, because the system may give the same number to the next
        // descriptor opened in the process.
        withdrawFd(fd);
        ::close(fd);
        if (err == ETIMEDOUT) reportDeadline();
      }
    }
  }
  if (ret != 0) {
    VELORA_LOG(error, "http_tls", "failed! connect %s returned %d, fd: %d\n", logSafe(host).c_str(), ret, server_fd.fd);
    isClosed = true;
    return ret;
  }

  // A configuration step that fails ends the attempt: going on would talk TLS with defaults
  // nobody chose, or without the host name the certificate is checked against.
  ret = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) {
    VELORA_LOG(error, "http_tls", "failed! config returned %d\n", ret);
    isClosed = true;
    return ret;
  }
  mbedtls_ssl_conf_read_timeout(&conf, kReadTimeoutMs);
  // A server whose certificate does not verify fails the handshake. The call follows the defaults,
  // which set this field too.
  mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &ctr_drbg);
  ret = mbedtls_ssl_setup(&ssl, &conf);
  if (ret != 0) {
    VELORA_LOG(error, "http_tls", "failed! ssl_setup returned %d\n", ret);
    isClosed = true;
    return ret;
  }
  // The name is also sent to the server in the handshake (SNI), so that a host serving several
  // names can pick the matching certificate.
  ret = mbedtls_ssl_set_hostname(&ssl, host.c_str());
  if (ret != 0) {
    VELORA_LOG(error, "http_tls", "mbedtls_ssl_set_hostname failed\n");
    isClosed = true;
    return ret;
  }
  // mbedTLS keeps `this` as the callback context, so the object must stay at its address while
  // connected. The plain receive callback is null because the one with a time-out is used instead.
  mbedtls_ssl_set_bio(&ssl, this, &TLSSocket::sendWithDeadline, nullptr, &TLSSocket::recvWithDeadline);

  // No limit of its own: the record read limit ends a silent peer, the deadline a trickling one.
  while ((ret = mbedtls_ssl_handshake(&ssl)) != 0) {
    if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
      VELORA_LOG(error, "http_tls", "failed! ssl_handshake %s returned %d, fd: %d\n", logSafe(host).c_str(), ret,
                 server_fd.fd);
      isClosed = true;
      return ret;
    }
  }
  return 0;
}

// Static, as mbedTLS calls it through a C function pointer with the socket as context. A failed
// wait (-1) is not handled apart: the send that follows reports the error. A short count is fine,
// since mbedTLS sends the rest itself.
int TLSSocket::sendWithDeadline(void* self, const unsigned char* buf, size_t len) {
  auto* socket = static_cast<TLSSocket*>(self);
  int fd = socket->server_fd.fd;
  if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
  if (socket->hasDeadline()) {
    int left = socket->millisecondsLeft(INT_MAX);
    if (left == 0 || SocketUtils::waitReady(fd, POLLOUT, left) == 0) {
      socket->reportDeadline();
      return MBEDTLS_ERR_SSL_TIMEOUT;
    }
  }
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the default SIGPIPE would end
  // the process.
  ssize_t sent = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
  if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Waits for the shorter of the read limit and the time left to the deadline. With a limit of 5000
// ms and 1200 ms left it waits 1200 and a time-out is reported as the deadline; with 8000 ms left
// it waits 5000 and a time-out is only a silent peer.
int TLSSocket::recvWithDeadline(void* self, unsigned char* buf, size_t len, uint32_t timeoutMs) {
  auto* socket = static_cast<TLSSocket*>(self);
  bool deadlineFirst = false;
  if (socket->hasDeadline()) {
    int left = socket->millisecondsLeft(INT_MAX);
    // Handled apart because mbedtls_net_recv_timeout() takes 0 as "wait without limit".
    if (left == 0) {
      socket->reportDeadline();
      return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if (timeoutMs == 0 || static_cast<uint32_t>(left) <= timeoutMs) {
      timeoutMs = static_cast<uint32_t>(left);
      deadlineFirst = true;
    }
  }
  int ret = mbedtls_net_recv_timeout(&socket->server_fd, buf, len, timeoutMs);
  if (ret == MBEDTLS_ERR_SSL_TIMEOUT && deadlineFirst) socket->reportDeadline();
  return ret;
}

// Logs once however many callbacks run into the same deadline. Without a deadline it does nothing,
// as when a connect merely used up its own time-out.
void TLSSocket::reportDeadline() {
  if (deadlineReported || !hasDeadline()) return;
  deadlineReported = true;
  VELORA_LOG(error, "http_tls", "the exchange did not complete before its deadline");
}

// A descriptor from outside is neither used nor closed here; open() makes its own.
void TLSSocket::wrapFd(int fd) { (void)fd; }

// Counts decrypted bytes that mbedTLS already holds and does not look at the TCP socket, so 0 does
// not mean that nothing has arrived.
int TLSSocket::poll() { return contextsFreed ? 0 : static_cast<int>(mbedtls_ssl_get_bytes_avail(&ssl)); }

// May take fewer than len bytes, so the caller has to go on with the rest. Failure gives 0, not a
// negative code.
int TLSSocket::write(const uint8_t* data, size_t len) {
  if (contextsFreed) return 0;
  int ret = mbedtls_ssl_write(&ssl, data, len);
  if (ret < 0) {
    isClosed = true;
    VELORA_LOG(error, "http_tls", "error in write\n");
    return 0;
  }
  return ret;
}

// A result of 0 stands for a failure, a closed socket or the end of the stream. A time-out is a
// failure too and marks the connection closed.
int TLSSocket::read(uint8_t* buf, size_t len) {
  if (contextsFreed) return 0;
  int ret = mbedtls_ssl_read(&ssl, buf, len);
  if (ret < 0) {
    isClosed = true;
    VELORA_LOG(error, "http_tls", "error in recv\n");
    return 0;
  }
  return ret;
}

// True from construction until a failure or close(), so it does not prove that open() has
// succeeded.
bool TLSSocket::isOpen() { return !isClosed; }

// Can be called repeatedly; the destructor calls it again after an explicit close.
void TLSSocket::close() {
  if (!contextsFreed) {
    if (server_fd.fd >= 0) withdrawFd(server_fd.fd);
    mbedtls_net_free(&server_fd);
    // Users go before what they use: ssl refers to conf, conf to the generator, and the generator
    // to the entropy source.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&ctr_drbg);
    mbedtls_entropy_free(&entropy);
    contextsFreed = true;
  }
  isClosed = true;
}

int TLSSocket::getFd() { return server_fd.fd; }

}  // namespace velora
