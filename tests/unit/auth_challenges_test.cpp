// The handshake messages against a peer that computes its side with its own crypto instance.
#include <gtest/gtest.h>

#include <cstdio>

#include "AuthChallenges.h"
#include "FennCrypto.h"
#include "Logger.h"
#include "NanoPBHelper.h"
#include "testutil.h"

using velora::AuthChallenges;
using Bytes = std::vector<uint8_t>;

namespace {

// The length counts everything in the packet: prefix, the four length bytes themselves and the
// payload. It is written high byte first, so the prefix 00 04 with a 10-byte payload gives 00 04
// 00 00 00 10 and then the payload, 16 bytes in all. With both arguments empty the result is 00 00
// 00 04.
Bytes withLength(const Bytes& prefix, const Bytes& payload) {
  uint32_t total = static_cast<uint32_t>(prefix.size() + 4 + payload.size());
  Bytes out(prefix);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(total >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Seen from the peer's side: sendKey encrypts what the peer sends, so a test compares it with the
// client's shanRecvKey.
struct PeerKeys {
  Bytes challenge, sendKey, recvKey;
};

// What the access point derives from the same two packets.
PeerKeys peerDerive(CryptoMbedTLS& peer, const Bytes& clientPublic, const Bytes& hello, const Bytes& answer) {
  Bytes shared = peer.dhCalculateShared(clientPublic);
  Bytes data(hello);
  data.insert(data.end(), answer.begin(), answer.end());
  Bytes material;
  // Each round appends one 20-byte HMAC-SHA1 over both packets plus a counter byte that starts at
  // 1. The slices below reach up to byte 84, so four rounds (80 bytes) would be too short; five
  // give 100, of which the last 16 stay unused.
  for (uint8_t i = 1; i <= 5; i++) {
    Bytes msg(data);
    msg.push_back(i);
    Bytes mac = peer.sha1HMAC(shared, msg);
    material.insert(material.end(), mac.begin(), mac.end());
  }
  PeerKeys keys;
  // The first 20 bytes serve only as the key of this HMAC, which covers the packets without a
  // counter byte.
  keys.challenge = peer.sha1HMAC(Bytes(material.begin(), material.begin() + 20), data);
  // The peer's send key is the client's receive key and the other way round.
  keys.sendKey.assign(material.begin() + 52, material.begin() + 84);
  keys.recvKey.assign(material.begin() + 20, material.begin() + 52);
  return keys;
}

// The has_ flags matter because nanopb leaves out an optional submessage whose flag is false,
// however well its fields are filled. The copy has no bounds check, so serverPublic must fit the
// fixed-size field.
Bytes apAnswerPayload(const Bytes& serverPublic) {
  APResponseMessage msg = APResponseMessage_init_zero;
  msg.has_challenge = true;
  msg.challenge.login_challenge.has_diffie_hellman = true;
  std::copy(serverPublic.begin(), serverPublic.end(), msg.challenge.login_challenge.diffie_hellman.server_public_key);
  return pbEncode(APResponseMessage_fields, &msg);
}

}  // namespace

TEST(AuthChallenges, HelloCarriesTheFixedValuesAndAFreshKey) {
  AuthChallenges challenges;
  Bytes first = challenges.prepareClientHello();
  Bytes second = challenges.prepareClientHello();
  ClientHello hello = ClientHello_init_zero;
  ASSERT_TRUE(pbDecode(ClientHello_fields, &hello, first));
  EXPECT_EQ(hello.build.product, 0u);
  EXPECT_EQ(hello.build.platform, 2u);
  EXPECT_EQ(hello.build.version, 1133871366144ULL);
  EXPECT_EQ(hello.crypto_suites[0], 0u);
  EXPECT_TRUE(hello.login_hello.has_diffie_hellman);
  EXPECT_EQ(hello.login_hello.diffie_hellman.known_server_keys, 1u);
  EXPECT_TRUE(hello.has_padding);
  EXPECT_EQ(hello.padding[0], 0x1E);
  EXPECT_TRUE(hello.has_features && hello.features.has_feature_flag && hello.features.feature_flag);
  // Field 30 is written packed with its one element even though it is 0.
  const Bytes packedSuites = {0xF2, 0x01, 0x01, 0x00};
  // The search runs on the raw bytes because a decoded 0 looks the same as an absent field. The
  // tag is (30 << 3) | 2 = 242, as a varint F2 01, followed by the length 1 and the value 0.
  EXPECT_NE(std::search(first.begin(), first.end(), packedSuites.begin(), packedSuites.end()), first.end());
  EXPECT_NE(first, second);  // new key pair and nonce each time
}

TEST(AuthChallenges, ClientAndPeerDeriveTheSameKeysFromTheWholePackets) {
  AuthChallenges challenges;
  Bytes helloPayload = challenges.prepareClientHello();
  ClientHello hello = ClientHello_init_zero;
  ASSERT_TRUE(pbDecode(ClientHello_fields, &hello, helloPayload));
  Bytes clientPublic(std::begin(hello.login_hello.diffie_hellman.public_key),
                     std::end(hello.login_hello.diffie_hellman.public_key));

  CryptoMbedTLS peer;
  ASSERT_TRUE(peer.dhInit());
  // Only the hello has the two-byte prefix; the answer begins with its length. Both sides must
  // hash these exact packets, so the same two variables go to solveApHello and to peerDerive.
  Bytes helloPacket = withLength({0x00, 0x04}, helloPayload);
  Bytes answerPacket = withLength({}, apAnswerPayload(peer.publicKey));

  // This must follow the hello decoded above with no other prepareClientHello in between, since
  // each call makes a new key pair and clientPublic would no longer match.
  Bytes reply = challenges.solveApHello(helloPacket, answerPacket);
  ASSERT_FALSE(reply.empty());
  PeerKeys expect = peerDerive(peer, clientPublic, helloPacket, answerPacket);

  ClientResponsePlaintext plain = ClientResponsePlaintext_init_zero;
  ASSERT_TRUE(pbDecode(ClientResponsePlaintext_fields, &plain, reply));
  ASSERT_TRUE(plain.login_response.has_diffie_hellman);
  Bytes hmac(std::begin(plain.login_response.diffie_hellman.hmac), std::end(plain.login_response.diffie_hellman.hmac));
  EXPECT_EQ(hmac, expect.challenge);
  ASSERT_EQ(challenges.shanSendKey.size(), 32u);
  ASSERT_EQ(challenges.shanRecvKey.size(), 32u);
  // Without this check, two identical keys would satisfy the crosswise comparisons below even if
  // the directions were mixed up.
  EXPECT_NE(challenges.shanSendKey, challenges.shanRecvKey);
  EXPECT_EQ(challenges.shanSendKey, expect.recvKey);
  EXPECT_EQ(challenges.shanRecvKey, expect.sendKey);

  // Hashing the hello payload without its prefix and length gives another challenge.
  PeerKeys payloadOnly = peerDerive(peer, clientPublic, helloPayload, answerPacket);
  EXPECT_NE(payloadOnly.challenge, expect.challenge);
}

TEST(AuthChallenges, ShortOrKeylessAnswerEndsTheHandshake) {
  testutil::ensureLogger();
  AuthChallenges challenges;
  Bytes helloPacket = withLength({0x00, 0x04}, challenges.prepareClientHello());
  // The answers are empty, three bytes (less than a length field), and 00 00 00 04: a complete
  // packet whose empty payload holds no server key.
  for (const Bytes& answer : {Bytes{}, Bytes{0, 0, 5}, withLength({}, {})}) {
    testutil::captureLog([&] { EXPECT_TRUE(challenges.solveApHello(helloPacket, answer).empty()) << answer.size(); });
    EXPECT_TRUE(challenges.shanSendKey.empty());
    EXPECT_TRUE(challenges.shanRecvKey.empty());
  }
}

TEST(AuthChallenges, LoginPacketCarriesCredentialsAndRefusesWhatDoesNotFit) {
  testutil::ensureLogger();
  AuthChallenges challenges;
  // The data and the user name are exactly as long as the limits tested below allow, 512 and 255
  // bytes, so this packet also shows that the limits are inclusive.
  Bytes auth(512, 0x33);
  std::string deviceId(40, 'a');
  std::string user(255, 'u');
  Bytes packet = challenges.prepareAuthPacket(auth, 1, deviceId, user);
  ClientResponseEncrypted msg = ClientResponseEncrypted_init_zero;
  ASSERT_TRUE(pbDecode(ClientResponseEncrypted_fields, &msg, packet));
  EXPECT_EQ(std::string(msg.credentials.username), user);
  EXPECT_EQ(msg.credentials.auth_type, 1u);
  EXPECT_EQ(Bytes(msg.credentials.auth_data.bytes, msg.credentials.auth_data.bytes + msg.credentials.auth_data.size),
            auth);
  EXPECT_EQ(std::string(msg.system_info.system_information), "velora-player");
  EXPECT_EQ(std::string(msg.system_info.device_id), deviceId);
  EXPECT_TRUE(msg.has_version_string);
  EXPECT_EQ(std::string(msg.version_string), "velora-1.1");

  struct Case {
    Bytes auth;
    std::string deviceId, user, message;
  };
  // Each case exceeds one limit by a single byte and keeps the other values acceptable, so the
  // logged message can only come from that field.
  for (const Case& c : {Case{Bytes(513, 1), deviceId, user, "authentication data longer than 512 bytes"},
                        Case{auth, std::string(50, 'd'), user, "device id longer than 49 bytes"},
                        Case{auth, deviceId, std::string(256, 'u'), "user name longer than 255 bytes"}}) {
    std::string out =
        testutil::captureLog([&] { EXPECT_TRUE(challenges.prepareAuthPacket(c.auth, 1, c.deviceId, c.user).empty()); });
    EXPECT_NE(out.find("Login refused: " + c.message), std::string::npos) << out;
    // One newline means that a refusal logs a single line and nothing else.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}
