// The trusted-root bundle loader and the verification that looks up and checks a server
// certificate against the loaded bundle. Input: a 2-byte length n, a DER certificate of n
// bytes (the server's), then the bundle file.
#include <mbedtls/x509_crt.h>

#include "FuzzSupport.h"
#include "X509Bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  fuzzsupport::Reader in(data, size);
  std::vector<uint8_t> der = in.bytes(in.u16());
  std::vector<uint8_t> bundle = in.rest();

  // Every input starts from an empty bundle: one that fails a check keeps the previous one.
  static const uint8_t kEmpty[6] = {0, 0, 0, 0, 0, 0};
  velora::X509Bundle::init(kEmpty, sizeof(kEmpty));
  velora::X509Bundle::init(bundle.data(), bundle.size());

  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  int result = 0;
  if (mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()) == 0) {
    for (uint32_t flags : {static_cast<uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED),
                           static_cast<uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_BAD_MD)}) {
      result |= velora::X509Bundle::crtVerifyCallback(nullptr, &crt, 0, &flags);
    }
  }
  mbedtls_x509_crt_free(&crt);
  fuzzsupport::keep(static_cast<size_t>(result));
  return 0;
}
