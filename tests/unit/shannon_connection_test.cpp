// The encrypted connection against a loopback peer that runs its own Shannon ciphers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Logger.h"
#include "PlainConnection.h"
#include "Shannon.h"
#include "ShannonConnection.h"
#include "testutil.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Big-endian packet counter, the form both ciphers take: 1 becomes 00 00 00 01.
Bytes nonce(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// Joins the connection under test to a peer that holds its own pair of ciphers, so framing, nonces
// and MACs are checked from the other end of a real socket. Everything runs in one thread, so data
// has to be sent before the other side reads it.
class ShannonConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::ensureLogger();
    testutil::Listener listener(1);
    plain = std::make_shared<velora::PlainConnection>();
    ASSERT_GE(plain->connect(listener.address()), 0);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    // A different key for each direction makes a mix-up of the send and receive keys show up as
    // garbled packets.
    clientToPeer = Bytes(32, 0x11);
    peerToClient = Bytes(32, 0x22);
    conn.wrapConnection(plain, clientToPeer, peerToClient);
    peerRecvCipher.key(clientToPeer);
    peerSendCipher.key(peerToClient);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }

  Bytes readExactly(size_t n) { return testutil::recvBytes(peer, n); }

  // Reads and checks one packet from the client as the access point would.
  velora::Packet peerReceive() {
    // Each packet gets a fresh nonce, set before any byte is decrypted. The counter has to advance
    // once per packet, or both sides lose step from the next packet on.
    peerRecvCipher.nonce(nonce(peerRecvNonce++));
    Bytes header = readExactly(3);
    peerRecvCipher.decrypt(header);
    // The header is the command and a 16-bit big-endian length, so 00 C8 means 200 payload bytes.
    // It must be decrypted first, as the length decides how much to read.
    size_t length = (header[1] << 8) | header[2];
    Bytes payload = readExactly(length);
    peerRecvCipher.decrypt(payload);
    Bytes mac = readExactly(4), expected(4);
    peerRecvCipher.finish(expected);
    EXPECT_EQ(mac, expected);
    return velora::Packet{header[0], payload};
  }

  // Builds the plain frame, encrypts it in place, then appends the MAC unencrypted. finish() must
  // follow the encryption, since the MAC covers those bytes.
  void peerSend(uint8_t command, const Bytes& payload, bool corruptMac = false) {
    peerSendCipher.nonce(nonce(peerSendNonce++));
    Bytes wire = velora::ShannonConnection::cipherPacket(command, payload);
    peerSendCipher.encrypt(wire);
    Bytes mac(4);
    peerSendCipher.finish(mac);
    // Flips one bit of the MAC only, so the payload still decrypts correctly and the MAC
    // comparison alone can reject the packet.
    if (corruptMac) mac[2] ^= 0x01;
    wire.insert(wire.end(), mac.begin(), mac.end());
    ASSERT_TRUE(testutil::sendAll(peer, wire));
  }

  int peer = -1;
  std::shared_ptr<velora::PlainConnection> plain;
  velora::ShannonConnection conn;
  Bytes clientToPeer, peerToClient;
  Shannon peerRecvCipher, peerSendCipher;
  uint32_t peerRecvNonce = 0, peerSendNonce = 0;
};

}  // namespace

TEST_F(ShannonConnectionTest, PacketsInBothDirectionsStayInStepIncludingEmptyPayloads) {
  ASSERT_TRUE(conn.sendPacket(0x49, {}));
  ASSERT_TRUE(conn.sendPacket(0xB2, Bytes(200, 0x7E)));
  ASSERT_TRUE(conn.sendPacket(0x0C, {1, 2, 3}));
  velora::Packet p = peerReceive();
  EXPECT_EQ(p.command, 0x49);
  EXPECT_TRUE(p.data.empty());
  p = peerReceive();
  EXPECT_EQ(p.command, 0xB2);
  EXPECT_EQ(p.data, Bytes(200, 0x7E));
  p = peerReceive();
  EXPECT_EQ(p.command, 0x0C);
  EXPECT_EQ(p.data, Bytes({1, 2, 3}));

  peerSend(0x04, {});
  peerSend(0x1B, {'S', 'E'});
  p = conn.recvPacket();
  EXPECT_EQ(p.command, 0x04);
  EXPECT_TRUE(p.data.empty());
  p = conn.recvPacket();
  EXPECT_EQ(p.command, 0x1B);
  EXPECT_EQ(p.data, Bytes({'S', 'E'}));
}

TEST_F(ShannonConnectionTest, CorruptedMacGivesTheFailurePacket) {
  peerSend(0x1B, {'S', 'E'}, true);
  velora::Packet p;
  std::string out = testutil::captureLog([&] { p = conn.recvPacket(); });
  EXPECT_EQ(p.command, velora::kFailurePacketCommand);
  EXPECT_TRUE(p.data.empty());
  EXPECT_NE(out.find("Shannon read: Mac doesn't match"), std::string::npos) << out;
}

TEST_F(ShannonConnectionTest, PeerCloseGivesTheFailurePacketAndOversizedPayloadIsRefused) {
  // 65536 is one more than the 16-bit length field can hold.
  EXPECT_FALSE(conn.sendPacket(0xB2, Bytes(65536, 0)));
  close(peer);
  // Keeps TearDown from closing the same descriptor number a second time.
  peer = -1;
  velora::Packet p;
  std::string out = testutil::captureLog([&] { p = conn.recvPacket(); });
  EXPECT_EQ(p.command, velora::kFailurePacketCommand);
  EXPECT_NE(out.find("Shannon read: Failed to read packet header"), std::string::npos) << out;
}
