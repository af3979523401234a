/*
 * Builds the client's messages for the access point handshake and login: a hello with a new
 * Diffie-Hellman key and nonce, the answer to the server's challenge, and the packet with the
 * credentials. prepareClientHello must come before solveApHello on the same object, because the
 * shared secret needs the key pair it left in crypto. solveApHello also derives shanSendKey and
 * shanRecvKey from both hello packets. The refusals and failures detected here return an empty
 * vector.
 */
#include "AuthChallenges.h"

#include <algorithm>
#include <cstring>

#include "Logger.h"
#include "NanoPBHelper.h"

namespace velora {

// The zeroed structs hold null pointers, so the pb_release calls that come before a first use, or
// in the destructor, find nothing to free.
AuthChallenges::AuthChallenges() : crypto(std::make_unique<CryptoMbedTLS>()) {
  authRequest = ClientResponseEncrypted_init_zero;
  clientHello = ClientHello_init_zero;
  apResponse = APResponseMessage_init_zero;
  clientResPlaintext = ClientResponsePlaintext_init_zero;
}

AuthChallenges::~AuthChallenges() {
  pb_release(ClientResponseEncrypted_fields, &authRequest);
  pb_release(ClientHello_fields, &clientHello);
  pb_release(APResponseMessage_fields, &apResponse);
  pb_release(ClientResponsePlaintext_fields, &clientResPlaintext);
}

std::vector<uint8_t> AuthChallenges::prepareClientHello() {
  std::vector<uint8_t> nonce = crypto->generateVectorWithRandomData(sizeof(clientHello.client_nonce));
  // Both checks come before clientHello is touched, so a failure here leaves the previous message
  // as it was.
  if (!crypto->dhInit() || nonce.size() != sizeof(clientHello.client_nonce)) {
    VELORA_LOG(error, "velora", "No random data for the handshake keys");
    return {};
  }

  // Release has to precede the zeroing: overwriting the struct first would lose any pointers it
  // owns.
  pb_release(ClientHello_fields, &clientHello);
  clientHello = ClientHello_init_zero;
  clientHello.build.product = 0;
  clientHello.build.platform = 2;
  clientHello.build.version = buildVersion;
  clientHello.crypto_suites[0] = 0;

  // nanopb encodes an optional field only when its has_ flag is true; without the flag the values
  // set below would be left out with no error.
  clientHello.login_hello.has_diffie_hellman = true;
  auto& hello = clientHello.login_hello.diffie_hellman;
  const std::vector<uint8_t>& publicKey = crypto->publicKey;
  // The key is a 96-byte big-endian number: a shorter one is left-padded with zeros.
  size_t keyLength = std::min(publicKey.size(), sizeof(hello.public_key));
  // A 95-byte key is copied to offset 1 and byte 0 stays zero. From a key longer than the field
  // only the last bytes, the low-order ones, would be kept.
  std::memset(hello.public_key, 0, sizeof(hello.public_key));
  std::memcpy(hello.public_key + sizeof(hello.public_key) - keyLength, publicKey.data() + publicKey.size() - keyLength,
              keyLength);
  hello.known_server_keys = 1;

  std::memcpy(clientHello.client_nonce, nonce.data(), nonce.size());
  clientHello.has_padding = true;
  clientHello.padding[0] = 0x1E;
  clientHello.has_features = true;
  clientHello.features.has_feature_flag = true;
  clientHello.features.feature_flag = true;

  return pbEncode(ClientHello_fields, &clientHello);
}

std::vector<uint8_t> AuthChallenges::solveApHello(const std::vector<uint8_t>& helloPacket,
                                                  const std::vector<uint8_t>& answerPacket) {
  // Cleared before any check, so a failed handshake can't leave the keys of an earlier one in use.
  shanSendKey.clear();
  shanRecvKey.clear();
  // The decoder skips the first 4 bytes. An answer of exactly 4 passes this test and gives it an
  // empty body.
  if (answerPacket.size() < 4) {
    VELORA_LOG(error, "velora", "Access point answer too short (%zu bytes)", answerPacket.size());
    return {};
  }

  pb_release(APResponseMessage_fields, &apResponse);
  apResponse = APResponseMessage_init_zero;
  if (!pbDecode(APResponseMessage_fields, &apResponse,
                std::vector<uint8_t>(answerPacket.begin() + 4, answerPacket.end()))) {
    VELORA_LOG(error, "velora", "Access point answer could not be decoded");
    return {};
  }

  const auto& serverKey = apResponse.challenge.login_challenge.diffie_hellman.server_public_key;
  std::vector<uint8_t> shared =
      crypto->dhCalculateShared(std::vector<uint8_t>(std::begin(serverKey), std::end(serverKey)));
  if (shared.empty()) {
    VELORA_LOG(error, "velora", "Access point sent no usable public key");
    return {};
  }

  // The HMAC input is the hello followed by the whole answer, including the 4 bytes the decoder
  // skipped. A single differing byte changes the challenge and both keys.
  std::vector<uint8_t> data(helloPacket);
  data.insert(data.end(), answerPacket.begin(), answerPacket.end());

  std::vector<uint8_t> material;
  material.reserve(100);
  std::vector<uint8_t> message(data);
  message.push_back(0);
  // Each round signs the same data with a different last byte, 1 to 5, overwritten in place. SHA-1
  // gives 20 bytes a round, so material ends up with 100.
  for (uint8_t i = 1; i <= 5; i++) {
    message.back() = i;
    std::vector<uint8_t> mac = crypto->sha1HMAC(shared, message);
    material.insert(material.end(), mac.begin(), mac.end());
  }

  // Bytes 0 to 19 of material are the key here, and data is signed without the counter byte.
  std::vector<uint8_t> challenge =
      crypto->sha1HMAC(std::vector<uint8_t>(material.begin(), material.begin() + 20), data);

  pb_release(ClientResponsePlaintext_fields, &clientResPlaintext);
  clientResPlaintext = ClientResponsePlaintext_init_zero;
  clientResPlaintext.login_response.has_diffie_hellman = true;
  auto& hmac = clientResPlaintext.login_response.diffie_hellman.hmac;
  std::memcpy(hmac, challenge.data(), std::min(challenge.size(), sizeof(hmac)));

  // Bytes 20 to 51 become the send key and 52 to 83 the receive key, 32 bytes each; the last 16
  // are not used.
  shanSendKey.assign(material.begin() + 20, material.begin() + 52);
  shanRecvKey.assign(material.begin() + 52, material.begin() + 84);

  return pbEncode(ClientResponsePlaintext_fields, &clientResPlaintext);
}

std::vector<uint8_t> AuthChallenges::prepareAuthPacket(const std::vector<uint8_t>& authData, int authType,
                                                       const std::string& deviceId, const std::string& username) {
  // Oversized values are refused, not cut; a length equal to its limit is accepted.
  if (username.size() > kMaxUserNameLength) {
    VELORA_LOG(error, "velora", "Login refused: user name longer than %zu bytes", kMaxUserNameLength);
    return {};
  }
  if (deviceId.size() > kMaxDeviceIdLength) {
    VELORA_LOG(error, "velora", "Login refused: device id longer than %zu bytes", kMaxDeviceIdLength);
    return {};
  }
  // The memcpy below has no bound of its own, so this limit must not exceed the capacity of
  // auth_data.bytes.
  if (authData.size() > kMaxAuthDataLength) {
    VELORA_LOG(error, "velora", "Login refused: authentication data longer than %zu bytes", kMaxAuthDataLength);
    return {};
  }

  pb_release(ClientResponseEncrypted_fields, &authRequest);
  authRequest = ClientResponseEncrypted_init_zero;
  pbPutString(username, authRequest.credentials.username);
  authRequest.credentials.auth_type = static_cast<uint32_t>(authType);
  authRequest.credentials.auth_data.size = static_cast<pb_size_t>(authData.size());
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!authData.empty()) std::memcpy(authRequest.credentials.auth_data.bytes, authData.data(), authData.size());

  authRequest.system_info.cpu_family = 0;
  authRequest.system_info.os = 0;
  pbPutString("velora-player", authRequest.system_info.system_information);
  pbPutString(deviceId, authRequest.system_info.device_id);
  authRequest.has_version_string = true;
  pbPutString("velora-1.1", authRequest.version_string);

  return pbEncode(ClientResponseEncrypted_fields, &authRequest);
}

void AuthChallenges::resetState() {
  pb_release(ClientResponseEncrypted_fields, &authRequest);
  pb_release(ClientHello_fields, &clientHello);
  pb_release(APResponseMessage_fields, &apResponse);
  pb_release(ClientResponsePlaintext_fields, &clientResPlaintext);
  authRequest = ClientResponseEncrypted_init_zero;
  clientHello = ClientHello_init_zero;
  apResponse = APResponseMessage_init_zero;
  clientResPlaintext = ClientResponsePlaintext_init_zero;
  shanSendKey.clear();
  shanRecvKey.clear();
  // The new object drops the old key pair, so the next handshake has to start again with
  // prepareClientHello.
  crypto = std::make_unique<CryptoMbedTLS>();
}

}  // namespace velora
