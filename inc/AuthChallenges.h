#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FennCrypto.h"
#include "authentication.pb.h"
#include "keyexchange.pb.h"

namespace velora {

/**
 * Builds and solves the messages of the access-point handshake and the login request:
 * the client hello with a fresh Diffie-Hellman key pair, the answer to the access point's
 * challenge (which also yields the two 32-byte keys of the encrypted connection) and the
 * encoded login credentials.
 */
class AuthChallenges {
 public:
  // Sent as BuildInfo.version.
  static constexpr uint64_t kBuildVersion = 0x0000010800000000ULL;
  // Longest values that fit the login record (string capacities less the terminator).
  static constexpr size_t kMaxUserNameLength = sizeof(LoginCredentials{}.username) - 1;
  static constexpr size_t kMaxDeviceIdLength = sizeof(SystemInfo{}.device_id) - 1;
  static constexpr size_t kMaxAuthDataLength = sizeof(LoginCredentials{}.auth_data.bytes);

  AuthChallenges();
  ~AuthChallenges();
  AuthChallenges(const AuthChallenges&) = delete;
  AuthChallenges& operator=(const AuthChallenges&) = delete;

  // A fresh key pair and nonce; the encoded ClientHello. Empty when no random data was available.
  std::vector<uint8_t> prepareClientHello();

  // Takes the whole hello packet as sent and the whole answer packet as received (length
  // prefix included). Returns the encoded ClientResponsePlaintext and sets shanSendKey and
  // shanRecvKey; returns an empty vector (keys cleared) when the answer is shorter than its
  // 4-byte length field or carries no usable public key.
  std::vector<uint8_t> solveApHello(const std::vector<uint8_t>& helloPacket, const std::vector<uint8_t>& answerPacket);

  // The encoded ClientResponseEncrypted. A user name, device id or authentication data that
  // does not fit its field refuses the login: one error line and an empty vector.
  std::vector<uint8_t> prepareAuthPacket(const std::vector<uint8_t>& authData, int authType,
                                         const std::string& deviceId, const std::string& username);

  // Clears the message records and keys and starts over with a new crypto instance.
  void resetState();

  std::vector<uint8_t> shanSendKey;
  std::vector<uint8_t> shanRecvKey;
  uint64_t buildVersion = kBuildVersion;

 private:
  ClientResponseEncrypted authRequest;
  ClientHello clientHello;
  APResponseMessage apResponse;
  ClientResponsePlaintext clientResPlaintext;
  std::unique_ptr<CryptoMbedTLS> crypto;
};

}  // namespace velora
