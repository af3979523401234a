#pragma once

// The few mbedTLS differences between 2.28 (Debian 12) and 3.x that the TLS and bundle
// modules meet. Include this before any mbedTLS header.

// 3.x hides certificate fields such as sig_md behind MBEDTLS_PRIVATE unless this is set.
#ifndef MBEDTLS_ALLOW_PRIVATE_ACCESS
#define MBEDTLS_ALLOW_PRIVATE_ACCESS
#endif

#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#ifndef MBEDTLS_PRIVATE
#define MBEDTLS_PRIVATE(member) member
#endif

namespace velora {
namespace mbedtlscompat {

// Fields of a parsed certificate that 3.x marks private.
inline mbedtls_md_type_t sigMd(const mbedtls_x509_crt* crt) { return crt->MBEDTLS_PRIVATE(sig_md); }
inline mbedtls_pk_type_t sigPk(const mbedtls_x509_crt* crt) { return crt->MBEDTLS_PRIVATE(sig_pk); }
inline void* sigOpts(const mbedtls_x509_crt* crt) { return crt->MBEDTLS_PRIVATE(sig_opts); }
inline const mbedtls_x509_buf& sig(const mbedtls_x509_crt* crt) { return crt->MBEDTLS_PRIVATE(sig); }
// The certificate's SubjectPublicKeyInfo, DER.
inline const mbedtls_x509_buf& pkRaw(const mbedtls_x509_crt* crt) { return crt->MBEDTLS_PRIVATE(pk_raw); }

}  // namespace mbedtlscompat
}  // namespace velora
