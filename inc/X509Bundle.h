#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velora {

/**
 * The trusted roots of every TLS connection, held as a compact bundle:
 *   u16 N, then N entries of { u16 L, u16 K, L bytes subject name DER, K bytes public key
 *   DER (SubjectPublicKeyInfo) }, big-endian, sorted by name bytes.
 * tools/make-cert-bundle writes such a file from PEM certificates.
 *
 * The bundle is loaded once at start-up, before any TLS socket exists, and read afterwards
 * by the verification callbacks of all connections without a lock.
 */
class X509Bundle {
 public:
  // Loads a bundle (copied). A bundle that fails a check is refused with one error line and
  // the previously loaded bundle stays in use.
  static void init(const uint8_t* data, size_t size);
  // Makes every verification of conf go through crtVerifyCallback.
  static void attach(mbedtls_ssl_config* conf);
  // True once a bundle has been loaded.
  static bool shouldVerify();
  // mbedTLS verification callback: 0, or -0x3000 when the chain does not end in the bundle.
  static int crtVerifyCallback(void* context, mbedtls_x509_crt* crt, int depth, uint32_t* flags);
  // Checks crt's signature with a bundle key (DER); 0 when it verifies.
  static int crtCheckCertificate(mbedtls_x509_crt* crt, const uint8_t* pubKey, size_t pubKeyLen);

 private:
  struct CrtBundle {
    std::unique_ptr<const uint8_t*[]> crts;
    uint16_t num_certs = 0;
  };

  // Never destroyed: detached threads may still verify a server while the process exits.
  static std::vector<uint8_t>& bundleBytes;
  static CrtBundle& s_crt_bundle;
  static mbedtls_x509_crt s_dummy_crt;
  static bool s_should_verify_certs;
};

}  // namespace velora
