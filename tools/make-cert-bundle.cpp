// make-cert-bundle: writes a trusted-root bundle for the daemon from PEM certificates.
//
//   make-cert-bundle OUTPUT PEM_FILE...
//
// Each PEM file may hold any number of certificates (a CA store such as
// /etc/ssl/certs/ca-certificates.crt, or a single test CA). The bundle holds, per
// certificate, its subject name and its public key (both DER), sorted by name bytes:
//   u16 N, then N x { u16 name length, u16 key length, name, key }   (big-endian)
// Certificates mbedTLS cannot parse are skipped with a note; an entry that is an exact
// duplicate of another is written once.
#include "MbedtlsCompat.h"  // first: settles private-field access before any mbedTLS header

#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Entry {
  Bytes name;
  Bytes key;
  bool operator<(const Entry& other) const {
    if (name != other.name) return name < other.name;
    return key < other.key;
  }
  bool operator==(const Entry& other) const { return name == other.name && key == other.key; }
};

void putU16(Bytes& out, size_t value) {
  out.push_back(static_cast<unsigned char>((value >> 8) & 0xff));
  out.push_back(static_cast<unsigned char>(value & 0xff));
}

// Adds the certificates of one PEM file to entries; false when the file cannot be read or
// holds no usable certificate.
bool addFile(const char* path, std::vector<Entry>& entries) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "make-cert-bundle: cannot read %s\n", path);
    return false;
  }
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  // PEM input must include the terminating NUL in its length.
  int failed = mbedtls_x509_crt_parse(&chain, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1);
  if (failed < 0) {
    fprintf(stderr, "make-cert-bundle: %s holds no certificate mbedTLS can parse (error -0x%04x)\n", path, -failed);
    mbedtls_x509_crt_free(&chain);
    return false;
  }
  if (failed > 0) fprintf(stderr, "make-cert-bundle: %s: skipped %d certificate(s) mbedTLS cannot parse\n", path, failed);
  size_t added = 0;
  for (const mbedtls_x509_crt* crt = &chain; crt != nullptr && crt->raw.len > 0; crt = crt->next) {
    const mbedtls_x509_buf& key = velora::mbedtlscompat::pkRaw(crt);
    if (crt->subject_raw.len > 0xffff || key.len > 0xffff) {
      fprintf(stderr, "make-cert-bundle: %s: skipped a certificate with an oversized name or key\n", path);
      continue;
    }
    entries.push_back({Bytes(crt->subject_raw.p, crt->subject_raw.p + crt->subject_raw.len),
                       Bytes(key.p, key.p + key.len)});
    added++;
  }
  mbedtls_x509_crt_free(&chain);
  if (added == 0) {
    fprintf(stderr, "make-cert-bundle: %s holds no usable certificate\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: make-cert-bundle OUTPUT PEM_FILE...\n");
    return 2;
  }
  std::vector<Entry> entries;
  for (int i = 2; i < argc; i++) {
    if (!addFile(argv[i], entries)) return 1;
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  if (entries.size() > 0xffff) {
    fprintf(stderr, "make-cert-bundle: %zu certificates do not fit one bundle (at most 65535)\n", entries.size());
    return 1;
  }
  size_t sameName = 0;
  for (size_t i = 1; i < entries.size(); i++) {
    if (entries[i].name == entries[i - 1].name) sameName++;
  }
  if (sameName > 0) {
    fprintf(stderr, "make-cert-bundle: note: %zu certificate(s) share a subject name with another one\n", sameName);
  }

  Bytes out;
  putU16(out, entries.size());
  for (const Entry& entry : entries) {
    putU16(out, entry.name.size());
    putU16(out, entry.key.size());
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.insert(out.end(), entry.key.begin(), entry.key.end());
  }

  const std::string output = argv[1];
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) {
      fprintf(stderr, "make-cert-bundle: cannot write %s\n", temporary.c_str());
      std::remove(temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    fprintf(stderr, "make-cert-bundle: cannot replace %s\n", output.c_str());
    std::remove(temporary.c_str());
    return 1;
  }
  printf("make-cert-bundle: wrote %zu certificates (%zu bytes) to %s\n", entries.size(), out.size(), output.c_str());
  return 0;
}
