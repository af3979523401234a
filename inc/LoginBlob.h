#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CryptoMbedTLS;

namespace velora {

/**
 * The device's identity towards controller apps and the holder of the credentials an app
 * hands over.
 *
 * It owns a Diffie-Hellman key pair whose public half goes into the zeroconf information
 * document. When an app posts its own public key and the encrypted credentials blob, the
 * blob is checked and decrypted in two stages and the user name, authentication type and
 * credential bytes are kept in memory (never stored) for the login.
 *
 * Thread-safe where threads meet: HTTP workers decode hand-overs and build the information
 * document while the connect task and the dispatcher's re-login read the credentials. The
 * credentials are only ever handed over as one value (credentials(), setCredentials()), so a
 * later hand-over can never tear what a login reads. The decoding building blocks below
 * (decodeBlob, decodeBlobSecondary, readBlobInt) are for loadZeroconf and single-threaded tests.
 */
class LoginBlob {
 public:
  // What a hand-over yields and a login needs.
  struct Credentials {
    std::string username;
    int authType = 0;
    std::vector<uint8_t> authData;
  };

  // Sets the name, derives the device id from it and generates the key pair.
  explicit LoginBlob(std::string name);
  ~LoginBlob();
  LoginBlob(const LoginBlob&) = delete;
  LoginBlob& operator=(const LoginBlob&) = delete;

  std::string getDeviceId() const;
  std::string getDeviceName() const;
  std::string getUserName() const;

  // A consistent copy of the credentials of the last accepted hand-over (empty/0 until then).
  Credentials credentials() const;
  // Replaces all three credentials at once.
  void setCredentials(Credentials credentials);
  bool hasCredentials() const;

  // The zeroconf information document (compact JSON, fixed member order).
  std::string buildZeroconfInfo();

  // Loads credentials from the form fields of a credentials POST ("userName", "blob",
  // "clientKey"; missing keys read as empty and are added to the map). A blob that is
  // rejected leaves the credentials as they were.
  void loadZeroconfQuery(std::map<std::string, std::string>& query);

  // Decodes both stages of `blob` and takes the credentials from the inner blob.
  void loadZeroconf(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& sharedKey,
                    const std::string& deviceId, const std::string& username);

  // First stage: checksum check and AES-128-CTR. Empty when the blob is rejected.
  std::vector<uint8_t> decodeBlob(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& sharedKey);

  // Second stage: base64, AES-192-ECB with a key derived from the device id and user name,
  // then the xor chaining over the bytes 16 places apart.
  std::vector<uint8_t> decodeBlobSecondary(const std::vector<uint8_t>& blob, const std::string& username,
                                           const std::string& deviceId);

  // Reads one variable-length integer (one or two bytes) at blobSkipPosition and advances it.
  int readBlobInt(const std::vector<uint8_t>& data);

  // 32-bit MurmurHash2 as the 32-bit standard string hash computes it.
  static uint32_t hashBytes32(const void* data, size_t len, uint32_t seed);
  // The fixed prefix followed by the name's hash as 16 decimal digits.
  static std::string computeDeviceId(const std::string& name);

  // Read cursor into the inner blob while it is parsed. Guarded by decodeMutex.
  int blobSkipPosition = 0;

 private:
  // Guards the key pair's crypto state, blobSkipPosition and blobReadFailed: taken by
  // loadZeroconfQuery, loadZeroconf and buildZeroconfInfo (HTTP workers). Taken before
  // credentialsMutex; nothing else is taken while it is held (logging aside).
  mutable std::mutex decodeMutex;
  bool blobReadFailed = false;  // set by readBlobInt when it runs past the data
  std::unique_ptr<CryptoMbedTLS> crypto;
  // Set at construction, read-only afterwards.
  std::string name;
  std::string deviceId;

  // Guards creds. Innermost (logging aside): held only to copy or replace the value.
  mutable std::mutex credentialsMutex;
  Credentials creds;
};

}  // namespace velora
