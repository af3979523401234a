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

using Bytes = std::vector<uint8_t>;

namespace {

Bytes nonce(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

class ShannonConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (velora::fennRegisteredLoggers.empty()) velora::setDefaultLogger(true, false, false);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    plain = std::make_shared<velora::PlainConnection>();
    ASSERT_GE(plain->connect("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))), 0);
    peer = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(peer, 0);
    clientToPeer = Bytes(32, 0x11);
    peerToClient = Bytes(32, 0x22);
    conn.wrapConnection(plain, clientToPeer, peerToClient);
    peerRecvCipher.key(clientToPeer);
    peerSendCipher.key(peerToClient);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }

  Bytes readExactly(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(peer, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Reads and checks one packet from the client as the access point would.
  velora::Packet peerReceive() {
    peerRecvCipher.nonce(nonce(peerRecvNonce++));
    Bytes header = readExactly(3);
    peerRecvCipher.decrypt(header);
    size_t length = (header[1] << 8) | header[2];
    Bytes payload = readExactly(length);
    peerRecvCipher.decrypt(payload);
    Bytes mac = readExactly(4), expected(4);
    peerRecvCipher.finish(expected);
    EXPECT_EQ(mac, expected);
    return velora::Packet{header[0], payload};
  }

  void peerSend(uint8_t command, const Bytes& payload, bool corruptMac = false) {
    peerSendCipher.nonce(nonce(peerSendNonce++));
    Bytes wire = velora::ShannonConnection::cipherPacket(command, payload);
    peerSendCipher.encrypt(wire);
    Bytes mac(4);
    peerSendCipher.finish(mac);
    if (corruptMac) mac[2] ^= 0x01;
    wire.insert(wire.end(), mac.begin(), mac.end());
    ASSERT_EQ(send(peer, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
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
  testing::internal::CaptureStdout();
  velora::Packet p = conn.recvPacket();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.command, velora::kFailurePacketCommand);
  EXPECT_TRUE(p.data.empty());
  EXPECT_NE(out.find("Shannon read: Mac doesn't match"), std::string::npos) << out;
}

TEST_F(ShannonConnectionTest, PeerCloseGivesTheFailurePacketAndOversizedPayloadIsRefused) {
  EXPECT_FALSE(conn.sendPacket(0xB2, Bytes(65536, 0)));
  close(peer);
  peer = -1;
  testing::internal::CaptureStdout();
  velora::Packet p = conn.recvPacket();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.command, velora::kFailurePacketCommand);
  EXPECT_NE(out.find("Shannon read: Failed to read packet header"), std::string::npos) << out;
}
