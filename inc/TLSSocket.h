#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <string>

#include "Socket.h"

namespace velora {

/**
 * Blocking TLS client connection on mbedTLS. The server must present a chain that ends in a
 * root of the trusted-root bundle (X509Bundle) and a certificate for the host name opened;
 * every record read waits at most 5000 ms. A TLSSocket is used once: after close() the owner
 * creates a new one.
 */
class TLSSocket : public Socket {
 public:
  TLSSocket();
  ~TLSSocket() override;
  TLSSocket(const TLSSocket&) = delete;
  TLSSocket& operator=(const TLSSocket&) = delete;

  int open(const std::string& host, uint16_t port) override;
  void wrapFd(int fd) override;
  int poll() override;
  int write(const uint8_t* data, size_t len) override;
  int read(uint8_t* buf, size_t len) override;
  bool isOpen() override;
  void close() override;
  int getFd() override;

 private:
  // Connection callbacks of the TLS layer: sends never raise SIGPIPE, and both directions
  // stop at the socket's deadline.
  static int sendWithDeadline(void* self, const unsigned char* buf, size_t len);
  static int recvWithDeadline(void* self, unsigned char* buf, size_t len, uint32_t timeoutMs);
  // Logs once that the deadline ended the exchange.
  void reportDeadline();

  mbedtls_net_context server_fd;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  bool isClosed = false;
  // The contexts are freed exactly once, also when an error marked the socket closed earlier.
  bool contextsFreed = false;
  bool deadlineReported = false;
  bool seeded = false;  // the random generator was seeded; open() refuses to run otherwise
};

}  // namespace velora
