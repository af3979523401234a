#include "FennCrypto.h"

#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/version.h>

#include <cstring>

#include "Logger.h"

namespace {

constexpr size_t DH_KEY_SIZE = 96;

// Prime of the first Oakley group (RFC 2409, 768 bits), big-endian.
const uint8_t DHPrime[DH_KEY_SIZE] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc9, 0x0f, 0xda, 0xa2, 0x21, 0x68, 0xc2, 0x34,
    0xc4, 0xc6, 0x62, 0x8b, 0x80, 0xdc, 0x1c, 0xd1, 0x29, 0x02, 0x4e, 0x08, 0x8a, 0x67, 0xcc, 0x74,
    0x02, 0x0b, 0xbe, 0xa6, 0x3b, 0x13, 0x9b, 0x22, 0x51, 0x4a, 0x08, 0x79, 0x8e, 0x34, 0x04, 0xdd,
    0xef, 0x95, 0x19, 0xb3, 0xcd, 0x3a, 0x43, 0x1b, 0x30, 0x2b, 0x0a, 0x6d, 0xf2, 0x5f, 0x14, 0x37,
    0x4f, 0xe1, 0x35, 0x6d, 0x6d, 0x51, 0xc2, 0x45, 0xe4, 0x85, 0xb5, 0x76, 0x62, 0x5e, 0x7e, 0xc6,
    0xf4, 0x4c, 0x42, 0xe9, 0xa6, 0x3a, 0x36, 0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr int DHGenerator = 2;

// Personalisation of the random generator: separates its output from other DRBG users.
const char RANDOM_PERSONALISATION[] = "velora-crypto-random";

// base^exponent mod DHPrime as 96 bytes; base must already be validated by the caller.
std::vector<uint8_t> dhModExp(const mbedtls_mpi& base, const std::vector<uint8_t>& exponent) {
  mbedtls_mpi p, x, r;
  mbedtls_mpi_init(&p);
  mbedtls_mpi_init(&x);
  mbedtls_mpi_init(&r);
  std::vector<uint8_t> out(DH_KEY_SIZE);
  int rc = mbedtls_mpi_read_binary(&p, DHPrime, DH_KEY_SIZE);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&x, exponent.data(), exponent.size());
  if (rc == 0) rc = mbedtls_mpi_exp_mod(&r, &base, &x, &p, nullptr);
  if (rc == 0) rc = mbedtls_mpi_write_binary(&r, out.data(), out.size());  // left-pads
  mbedtls_mpi_free(&p);
  mbedtls_mpi_free(&x);
  mbedtls_mpi_free(&r);
  if (rc != 0) {
    VELORA_LOG(error, "velora", "Diffie-Hellman computation failed (-0x%04x)", unsigned(-rc));
    return {};
  }
  return out;
}

}  // namespace

CryptoMbedTLS::CryptoMbedTLS() { mbedtls_md_init(&sha1Context); }

CryptoMbedTLS::~CryptoMbedTLS() {
  mbedtls_md_free(&sha1Context);
  if (aesCtxInitialized) mbedtls_aes_free(&aesCtx);
  // The private key must not linger in freed memory.
  mbedtls_platform_zeroize(privateKey.data(), privateKey.size());
}

bool CryptoMbedTLS::dhInit() {
  privateKey = generateVectorWithRandomData(DH_KEY_SIZE);
  publicKey.clear();
  if (privateKey.size() != DH_KEY_SIZE) {
    privateKey.clear();
    return false;
  }
  mbedtls_mpi g;
  mbedtls_mpi_init(&g);
  int rc = mbedtls_mpi_lset(&g, DHGenerator);
  if (rc == 0) publicKey = dhModExp(g, privateKey);
  mbedtls_mpi_free(&g);
  if (publicKey.empty()) {
    privateKey.clear();
    return false;
  }
  return true;
}

std::vector<uint8_t> CryptoMbedTLS::dhCalculateShared(const std::vector<uint8_t>& remoteKey) {
  if (privateKey.empty()) {
    VELORA_LOG(error, "velora", "Diffie-Hellman shared key asked for before a key pair exists");
    return {};
  }
  mbedtls_mpi y, p, limit;
  mbedtls_mpi_init(&y);
  mbedtls_mpi_init(&p);
  mbedtls_mpi_init(&limit);
  std::vector<uint8_t> shared;
  int rc = mbedtls_mpi_read_binary(&y, remoteKey.data(), remoteKey.size());
  if (rc == 0) rc = mbedtls_mpi_read_binary(&p, DHPrime, DH_KEY_SIZE);
  if (rc == 0) rc = mbedtls_mpi_sub_int(&limit, &p, 2);
  if (rc != 0) {
    VELORA_LOG(error, "velora", "Diffie-Hellman computation failed (-0x%04x)", unsigned(-rc));
  } else if (mbedtls_mpi_cmp_int(&y, 2) < 0 || mbedtls_mpi_cmp_mpi(&y, &limit) > 0) {
    VELORA_LOG(error, "velora", "Rejected remote Diffie-Hellman key outside 2..p-2");
  } else {
    shared = dhModExp(y, privateKey);
  }
  mbedtls_mpi_free(&y);
  mbedtls_mpi_free(&p);
  mbedtls_mpi_free(&limit);
  return shared;
}

void CryptoMbedTLS::sha1Init() {
  mbedtls_md_free(&sha1Context);
  mbedtls_md_init(&sha1Context);
  mbedtls_md_setup(&sha1Context, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 0);
  mbedtls_md_starts(&sha1Context);
}

void CryptoMbedTLS::sha1Update(const std::vector<uint8_t>& data) {
  mbedtls_md_update(&sha1Context, data.data(), data.size());
}

std::vector<uint8_t> CryptoMbedTLS::sha1FinalBytes() {
  std::vector<uint8_t> digest(20);
  int rc = mbedtls_md_finish(&sha1Context, digest.data());
  mbedtls_md_free(&sha1Context);
  mbedtls_md_init(&sha1Context);
  if (rc != 0) {
    VELORA_LOG(error, "velora", "SHA-1 failed (-0x%04x)", unsigned(-rc));
    return {};
  }
  return digest;
}

std::vector<uint8_t> CryptoMbedTLS::sha1HMAC(const std::vector<uint8_t>& key,
                                             const std::vector<uint8_t>& data) {
  std::vector<uint8_t> mac(20);
  int rc = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key.data(), key.size(),
                           data.data(), data.size(), mac.data());
  if (rc != 0) {
    VELORA_LOG(error, "velora", "HMAC-SHA1 failed (-0x%04x)", unsigned(-rc));
    return {};
  }
  return mac;
}

std::vector<uint8_t> CryptoMbedTLS::pbkdf2HmacSha1(const std::vector<uint8_t>& password,
                                                   const std::vector<uint8_t>& salt,
                                                   int iterations, int length) {
  if (iterations <= 0 || length <= 0) {
    VELORA_LOG(error, "velora", "PBKDF2 needs a positive iteration count and length");
    return {};
  }
  std::vector<uint8_t> out(static_cast<size_t>(length));
#if MBEDTLS_VERSION_NUMBER >= 0x03030000
  int rc = mbedtls_pkcs5_pbkdf2_hmac_ext(MBEDTLS_MD_SHA1, password.data(), password.size(),
                                         salt.data(), salt.size(), iterations, out.size(),
                                         out.data());
#else
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  int rc = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1);
  if (rc == 0) {
    rc = mbedtls_pkcs5_pbkdf2_hmac(&ctx, password.data(), password.size(), salt.data(),
                                   salt.size(), static_cast<unsigned>(iterations),
                                   static_cast<uint32_t>(out.size()), out.data());
  }
  mbedtls_md_free(&ctx);
#endif
  if (rc != 0) {
    VELORA_LOG(error, "velora", "PBKDF2-HMAC-SHA1 failed (-0x%04x)", unsigned(-rc));
    return {};
  }
  return out;
}

bool CryptoMbedTLS::aesCTRXcrypt(const std::vector<uint8_t>& key, uint8_t* iv, uint8_t* buffer,
                                 size_t nbytes) {
  if (!aesCtxInitialized) {
    mbedtls_aes_init(&aesCtx);
    aesCtxInitialized = true;
  }
  // Going on with an unkeyed context would crash or hand out the data unencrypted.
  if (mbedtls_aes_setkey_enc(&aesCtx, key.data(), static_cast<unsigned>(key.size() * 8)) != 0) {
    VELORA_LOG(error, "velora", "Failed to set AES key");
    return false;
  }
  size_t offset = 0;
  uint8_t streamBlock[16];
  int rc = mbedtls_aes_crypt_ctr(&aesCtx, nbytes, &offset, iv, streamBlock, buffer, buffer);
  mbedtls_platform_zeroize(streamBlock, sizeof streamBlock);
  if (rc != 0) {
    VELORA_LOG(error, "velora", "Failed to decrypt");
    return false;
  }
  return true;
}

bool CryptoMbedTLS::aesCTRXcrypt(const std::vector<uint8_t>& key, std::vector<uint8_t>& iv,
                                 uint8_t* buffer, size_t nbytes) {
  if (iv.size() != 16) {
    VELORA_LOG(error, "velora", "Failed to decrypt: counter block of %zu bytes", iv.size());
    return false;
  }
  return aesCTRXcrypt(key, iv.data(), buffer, nbytes);
}

bool CryptoMbedTLS::aesECBdecrypt(const std::vector<uint8_t>& key, std::vector<uint8_t>& data) {
  if (key.size() != 24) {
    VELORA_LOG(error, "velora", "AES-192 key must be 24 bytes, got %zu", key.size());
    return false;
  }
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int rc = mbedtls_aes_setkey_dec(&ctx, key.data(), 192);
  for (size_t off = 0; rc == 0 && off + 16 <= data.size(); off += 16) {
    rc = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, &data[off], &data[off]);
  }
  mbedtls_aes_free(&ctx);
  if (rc != 0) {
    VELORA_LOG(error, "velora", "AES-ECB decryption failed (-0x%04x)", unsigned(-rc));
    return false;
  }
  return true;
}

std::string CryptoMbedTLS::base64Encode(const std::vector<uint8_t>& data) {
  size_t needed = 0;
  mbedtls_base64_encode(nullptr, 0, &needed, data.data(), data.size());
  std::string out(needed, '\0');  // needed counts the terminating zero
  size_t written = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(&out[0]), out.size(), &written,
                            data.data(), data.size()) != 0) {
    return {};
  }
  out.resize(written);
  return out;
}

std::vector<uint8_t> CryptoMbedTLS::base64Decode(const std::string& data) {
  // The library silently drops a last group that lacks its '=' padding; restore it.
  std::string text = data;
  while (text.size() % 4 != 0) text.push_back('=');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t needed = 0;
  int rc = mbedtls_base64_decode(nullptr, 0, &needed, in, text.size());
  if (rc != 0 && rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) return {};
  std::vector<uint8_t> out(needed);
  size_t written = 0;
  if (mbedtls_base64_decode(out.data(), out.size(), &written, in, text.size()) != 0) return {};
  out.resize(written);
  return out;
}

std::vector<uint8_t> CryptoMbedTLS::generateVectorWithRandomData(size_t n) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  std::vector<uint8_t> out(n);
  int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                 reinterpret_cast<const unsigned char*>(RANDOM_PERSONALISATION),
                                 sizeof(RANDOM_PERSONALISATION) - 1);
  for (size_t off = 0; rc == 0 && off < n; off += MBEDTLS_CTR_DRBG_MAX_REQUEST) {
    size_t chunk = n - off < MBEDTLS_CTR_DRBG_MAX_REQUEST ? n - off : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    rc = mbedtls_ctr_drbg_random(&drbg, out.data() + off, chunk);
  }
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  if (rc != 0) {
    VELORA_LOG(error, "velora", "Failed to generate random data (-0x%04x)", unsigned(-rc));
    mbedtls_platform_zeroize(out.data(), out.size());
    return {};
  }
  return out;
}
