// PlainConnection against a bare loopback peer socket held by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "Logger.h"
#include "PlainConnection.h"

using velora::PlainConnection;
using Bytes = std::vector<uint8_t>;

namespace {

class PlainConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (velora::fennRegisteredLoggers.empty()) velora::setDefaultLogger(true, false, false);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ASSERT_GE(conn.connect("127.0.0.1:" + std::to_string(port)), 0);
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
  }
  void peerSend(const Bytes& b) { ASSERT_EQ(send(peer, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
  Bytes peerRecv(size_t n) {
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
  std::string captured() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  int listener = -1;
  int peer = -1;
  int port = 0;
  PlainConnection conn;
};

}  // namespace

TEST_F(PlainConnectionTest, PrefixPacketCountsPrefixLengthAndPayload) {
  Bytes payload(150, 0x42);  // longer than one 64-byte write piece
  Bytes sent = conn.sendPrefixPacket({0x00, 0x04}, payload);
  Bytes expect(payload.size() + 6, 0x42);
  const uint8_t head[] = {0x00, 0x04, 0x00, 0x00, 0x00, 156};
  std::copy(std::begin(head), std::end(head), expect.begin());
  EXPECT_EQ(sent, expect);
  EXPECT_EQ(peerRecv(expect.size()), expect);

  sent = conn.sendPrefixPacket({}, {0x01});
  EXPECT_EQ(sent, Bytes({0, 0, 0, 5, 1}));
  EXPECT_EQ(peerRecv(5), sent);
}

TEST_F(PlainConnectionTest, ReceivesWholePacketsIncludingEmptyPayload) {
  peerSend({0, 0, 0, 4, 0, 0, 0, 7, 'a', 'b', 'c'});
  EXPECT_EQ(conn.recvPacket(), Bytes({0, 0, 0, 4}));
  EXPECT_EQ(conn.recvPacket(), Bytes({0, 0, 0, 7, 'a', 'b', 'c'}));
}

TEST_F(PlainConnectionTest, RejectsLengthsBelowFourAndHugeOnesWithoutReadingOn) {
  for (Bytes header : {Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 3}, Bytes{0x7F, 0xFF, 0xFF, 0xFF}}) {
    testing::internal::CaptureStdout();
    peerSend(header);
    EXPECT_TRUE(conn.recvPacket().empty());
    EXPECT_NE(captured().find("Invalid packet length"), std::string::npos);
  }
  // Nothing after the rejected headers was consumed: the next packet reads intact.
  peerSend({0, 0, 0, 5, 'z'});
  EXPECT_EQ(conn.recvPacket(), Bytes({0, 0, 0, 5, 'z'}));
}

TEST_F(PlainConnectionTest, PeerCloseFailsTheReadAfterSixAttempts) {
  peerSend({0, 0, 0, 9, 1, 2});
  close(peer);
  peer = -1;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(conn.recvPacket().empty());
  std::string out = captured();
  EXPECT_NE(out.find("Error in read, retries: 6"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to read packet data"), std::string::npos) << out;
}

TEST_F(PlainConnectionTest, TimeoutHandlerDecidesBetweenWaitingAndGivingUp) {
  // First time-out: the handler lets the peer send and asks to wait on; the read then completes.
  int asked = 0;
  conn.timeoutHandler = [&] {
    asked++;
    if (asked == 1) peerSend({0xAB});
    return asked > 1;
  };
  uint8_t byte = 0;
  ASSERT_TRUE(conn.readBlock(&byte, 1));
  EXPECT_EQ(byte, 0xAB);
  EXPECT_EQ(asked, 1);

  // Second time-out: the handler gives the connection up.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(conn.readBlock(&byte, 1));
  EXPECT_EQ(asked, 2);
  EXPECT_NE(captured().find("Connection lost, will need to reconnect..."), std::string::npos);
}

TEST_F(PlainConnectionTest, CloseFromAnotherThreadEndsABlockedRead) {
  conn.timeoutHandler = [] { return false; };  // only close() may end the wait
  // Whether the read is already blocked or not yet started when close() runs, it must fail.
  std::thread closer([&] { conn.close(); });
  uint8_t byte = 0;
  EXPECT_FALSE(conn.readBlock(&byte, 1));
  closer.join();
  EXPECT_FALSE(conn.isOpen());
  // The peer sees the connection end.
  EXPECT_TRUE(peerRecv(1).empty());
}

TEST(PlainConnectionAddress, UnresolvableOrRefusedAddressesGiveMinusOne) {
  if (velora::fennRegisteredLoggers.empty()) velora::setDefaultLogger(true, false, false);
  // A port nothing listens on: bind one, then close it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);

  testing::internal::CaptureStdout();
  PlainConnection conn;
  EXPECT_EQ(conn.connect("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))), -1);
  EXPECT_EQ(conn.connect("127.0.0.1"), -1);  // no ":" - host and port are the whole text
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Can't connect to spotify servers"), std::string::npos);
  EXPECT_NE(out.find("getaddrinfo failed"), std::string::npos);
  EXPECT_FALSE(conn.isOpen());
}
