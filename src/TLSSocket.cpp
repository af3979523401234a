#include "MbedtlsCompat.h"  // first: settles private-field access before any mbedTLS header

#include "TLSSocket.h"

#include <string>

#include "Logger.h"
#include "X509Bundle.h"

namespace velora {

namespace {
// Personalisation of each connection's random generator (9 bytes).
const unsigned char kDrbgPersonalisation[] = {'v', 'e', 'l', 'o', 'r', 'a', 't', 'l', 's'};
constexpr uint32_t kReadTimeoutMs = 5000;
}  // namespace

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
  seeded = ret == 0;
}

TLSSocket::~TLSSocket() { close(); }

int TLSSocket::open(const std::string& host, uint16_t port) {
  if (contextsFreed) return -1;  // a closed socket is not reopened
  if (!seeded) {
    // Without a seeded generator the handshake's secrets would not be random.
    VELORA_LOG(error, "http_tls", "failed! no random generator for %s\n", host.c_str());
    isClosed = true;
    return -1;
  }
  std::string portText = std::to_string(port);
  int ret = mbedtls_net_connect(&server_fd, host.c_str(), portText.c_str(), MBEDTLS_NET_PROTO_TCP);
  if (ret != 0) {
    VELORA_LOG(error, "http_tls", "failed! connect %s returned %d, fd: %d\n", host.c_str(), ret, server_fd.fd);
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
  mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &ctr_drbg);
  ret = mbedtls_ssl_setup(&ssl, &conf);
  if (ret != 0) {
    VELORA_LOG(error, "http_tls", "failed! ssl_setup returned %d\n", ret);
    isClosed = true;
    return ret;
  }
  ret = mbedtls_ssl_set_hostname(&ssl, host.c_str());
  if (ret != 0) {
    VELORA_LOG(error, "http_tls", "mbedtls_ssl_set_hostname failed\n");
    isClosed = true;
    return ret;
  }
  mbedtls_ssl_set_bio(&ssl, &server_fd, mbedtls_net_send, mbedtls_net_recv, mbedtls_net_recv_timeout);

  // No limit of its own: the 5000 ms read limit ends a stalled handshake.
  while ((ret = mbedtls_ssl_handshake(&ssl)) != 0) {
    if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
      VELORA_LOG(error, "http_tls", "failed! ssl_handshake %s returned %d, fd: %d\n", host.c_str(), ret,
                 server_fd.fd);
      isClosed = true;
      return ret;
    }
  }
  return 0;
}

void TLSSocket::wrapFd(int fd) { (void)fd; }

int TLSSocket::poll() { return contextsFreed ? 0 : static_cast<int>(mbedtls_ssl_get_bytes_avail(&ssl)); }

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

bool TLSSocket::isOpen() { return !isClosed; }

void TLSSocket::close() {
  if (!contextsFreed) {
    mbedtls_net_free(&server_fd);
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
