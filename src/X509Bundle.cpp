#include "MbedtlsCompat.h"  // first: settles private-field access before any mbedTLS header

#include "X509Bundle.h"

#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <cstring>
#include <mutex>
#include <new>

#include "Logger.h"

namespace velora {

std::vector<uint8_t>& X509Bundle::bundleBytes = *new std::vector<uint8_t>();
X509Bundle::CrtBundle& X509Bundle::s_crt_bundle = *new X509Bundle::CrtBundle();
mbedtls_x509_crt X509Bundle::s_dummy_crt;
bool X509Bundle::s_should_verify_certs = false;

namespace {

constexpr int kFatalError = -0x3000;  // MBEDTLS_ERR_X509_FATAL_ERROR
constexpr size_t kEntryHeader = 4;

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Byte-wise order of DER names; a name that is a prefix of a longer one sorts first. The
// bundle is sorted the same way (tools/make-cert-bundle).
int compareNames(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen) {
  int cmp = memcmp(a, b, aLen < bLen ? aLen : bLen);
  if (cmp != 0) return cmp;
  if (aLen == bLen) return 0;
  return aLen < bLen ? -1 : 1;
}

std::once_flag dummyCrtOnce;

}  // namespace

void X509Bundle::init(const uint8_t* data, size_t size) {
  if (data == nullptr || size <= 5) {
    VELORA_LOG(error, "X509Bundle", "Invalid certificate bundle");
    return;
  }
  uint16_t count = readU16(data);
  std::unique_ptr<const uint8_t*[]> crts(new (std::nothrow) const uint8_t*[count == 0 ? 1 : count]());
  if (!crts) {
    VELORA_LOG(error, "X509Bundle", "Unable to allocate memory for bundle");
    return;
  }

  // Checked on a fresh copy: the loaded bundle stays untouched (and its entry pointers
  // valid) until the new one has passed every check.
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t* cur = copy.data() + 2;
  const uint8_t* end = copy.data() + copy.size();
  for (int i = 0; i < count; i++) {
    crts[i] = cur;
    if (end - cur < static_cast<ptrdiff_t>(kEntryHeader)) {
      VELORA_LOG(error, "X509Bundle", "Invalid certificate bundle, i = %d", i);
      return;
    }
    size_t nameLen = readU16(cur);
    size_t keyLen = readU16(cur + 2);
    size_t entryLen = kEntryHeader + nameLen + keyLen;
    if (static_cast<size_t>(end - cur) < entryLen) {
      // The walk would end past the end of the bundle.
      VELORA_LOG(error, "X509Bundle", "Invalid certificate bundle");
      return;
    }
    cur += entryLen;
  }

  bundleBytes.swap(copy);
  s_crt_bundle.crts = std::move(crts);
  s_crt_bundle.num_certs = count;
  s_should_verify_certs = true;
}

void X509Bundle::attach(mbedtls_ssl_config* conf) {
  // An empty CA chain makes mbedTLS run the verification, which then reaches the callback.
  std::call_once(dummyCrtOnce, [] { mbedtls_x509_crt_init(&s_dummy_crt); });
  mbedtls_ssl_conf_ca_chain(conf, &s_dummy_crt, nullptr);
  mbedtls_ssl_conf_verify(conf, crtVerifyCallback, nullptr);
}

bool X509Bundle::shouldVerify() { return s_should_verify_certs; }

int X509Bundle::crtVerifyCallback(void* context, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  (void)context;
  (void)depth;
  const uint32_t remaining = *flags & ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_BAD_MD);
  if (remaining != MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
    // Either fine already or failed for another reason (host name, expiry, ...): mbedTLS
    // decides on its own account.
    return 0;
  }
  if (!s_crt_bundle.crts) {
    VELORA_LOG(error, "X509Bundle", "No certificates in bundle");
    return kFatalError;
  }
  const int count = s_crt_bundle.num_certs;
  VELORA_LOG(debug, "X509Bundle", "%d certificates in bundle", count);

  const uint8_t* found = nullptr;
  int start = 0;
  int finish = count - 1;
  while (start <= finish) {
    int middle = start + (finish - start) / 2;
    const uint8_t* entry = s_crt_bundle.crts[middle];
    int cmp = compareNames(crt->issuer_raw.p, crt->issuer_raw.len, entry + kEntryHeader, readU16(entry));
    if (cmp == 0) {
      found = entry;
      break;
    }
    if (cmp < 0) {
      finish = middle - 1;
    } else {
      start = middle + 1;
    }
  }

  if (found == nullptr) {
    VELORA_LOG(error, "X509Bundle", "Certificate not found in bundle");
  } else {
    const size_t nameLen = readU16(found);
    const size_t keyLen = readU16(found + 2);
    const uint8_t* name = found + kEntryHeader;
    const uint8_t* key = name + nameLen;
    if (crtCheckCertificate(crt, key, keyLen) == 0) {
      // A weak digest only matters in a signature that carries trust. It is accepted in the
      // self-signature of a bundle root that the server sent along; a certificate that a
      // bundle root signed with a weak digest is refused.
      const mbedtls_x509_buf& pk = mbedtlscompat::pkRaw(crt);
      bool isBundleRoot = compareNames(crt->subject_raw.p, crt->subject_raw.len, name, nameLen) == 0 &&
                          pk.len == keyLen && memcmp(pk.p, key, keyLen) == 0;
      if ((*flags & MBEDTLS_X509_BADCERT_BAD_MD) != 0 && !isBundleRoot) {
        VELORA_LOG(error, "X509Bundle", "Certificate signed with a weak digest");
      } else {
        VELORA_LOG(debug, "X509Bundle", "Certificate validated");
        *flags = 0;
        return 0;
      }
    }
  }
  VELORA_LOG(error, "X509Bundle", "Failed to verify certificate");
  return kFatalError;
}

int X509Bundle::crtCheckCertificate(mbedtls_x509_crt* crt, const uint8_t* pubKey, size_t pubKeyLen) {
  mbedtls_x509_crt parent;
  mbedtls_x509_crt_init(&parent);
  unsigned char hash[MBEDTLS_MD_MAX_SIZE];
  int ret = mbedtls_pk_parse_public_key(&parent.pk, pubKey, pubKeyLen);
  if (ret != 0) {
    VELORA_LOG(error, "X509Bundle", "PK parse failed with error 0x%04x, key len = %d", ret,
               static_cast<int>(pubKeyLen));
    mbedtls_x509_crt_free(&parent);
    return ret;
  }
  if (!mbedtls_pk_can_do(&parent.pk, mbedtlscompat::sigPk(crt))) {
    VELORA_LOG(error, "X509Bundle", "Simple compare failed");
    mbedtls_x509_crt_free(&parent);
    return -1;
  }
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(mbedtlscompat::sigMd(crt));
  ret = md == nullptr ? MBEDTLS_ERR_MD_BAD_INPUT_DATA : mbedtls_md(md, crt->tbs.p, crt->tbs.len, hash);
  if (ret != 0) {
    VELORA_LOG(error, "X509Bundle", "Internal mbedTLS error %X", ret);
    mbedtls_x509_crt_free(&parent);
    return ret;
  }
  const mbedtls_x509_buf& signature = mbedtlscompat::sig(crt);
  ret = mbedtls_pk_verify_ext(mbedtlscompat::sigPk(crt), mbedtlscompat::sigOpts(crt), &parent.pk,
                              mbedtlscompat::sigMd(crt), hash, mbedtls_md_get_size(md), signature.p, signature.len);
  if (ret != 0) {
    VELORA_LOG(error, "X509Bundle", "PK verify failed with error %X", ret);
  }
  mbedtls_x509_crt_free(&parent);
  return ret;
}

}  // namespace velora
