// PlainConnection against a bare loopback peer socket held by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Logger.h"
#include "PlainConnection.h"
#include "testutil.h"

using velora::PlainConnection;
using Bytes = std::vector<uint8_t>;

namespace {

class PlainConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::ensureLogger();
    ASSERT_GE(conn.connect(listener.address()), 0);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }
  void peerSend(const Bytes& b) { ASSERT_TRUE(testutil::sendAll(peer, b)); }
  Bytes peerRecv(size_t n) { return testutil::recvBytes(peer, n); }

  testutil::Listener listener{1};
  int peer = -1;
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
    peerSend(header);
    std::string out = testutil::captureLog([&] { EXPECT_TRUE(conn.recvPacket().empty()); });
    EXPECT_NE(out.find("Invalid packet length"), std::string::npos);
  }
  // Nothing after the rejected headers was consumed: the next packet reads intact.
  peerSend({0, 0, 0, 5, 'z'});
  EXPECT_EQ(conn.recvPacket(), Bytes({0, 0, 0, 5, 'z'}));
}

TEST_F(PlainConnectionTest, PeerCloseFailsTheReadAfterSixAttempts) {
  peerSend({0, 0, 0, 9, 1, 2});
  close(peer);
  peer = -1;
  std::string out = testutil::captureLog([&] { EXPECT_TRUE(conn.recvPacket().empty()); });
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
  std::string out = testutil::captureLog([&] { EXPECT_FALSE(conn.readBlock(&byte, 1)); });
  EXPECT_EQ(asked, 2);
  EXPECT_NE(out.find("Connection lost, will need to reconnect..."), std::string::npos);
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
  // A port nothing listens on: bind one, then close it.
  std::string refused;
  {
    testutil::Listener gone;
    refused = gone.address();
  }
  PlainConnection conn;
  std::string out = testutil::captureLog([&] {
    EXPECT_EQ(conn.connect(refused), -1);
    EXPECT_EQ(conn.connect("127.0.0.1"), -1);  // no ":" - host and port are the whole text
  });
  EXPECT_NE(out.find("Can't connect to spotify servers"), std::string::npos);
  EXPECT_NE(out.find("getaddrinfo failed"), std::string::npos);
  EXPECT_FALSE(conn.isOpen());
}

TEST(PlainConnectionConnect, UnansweredConnectGivesUpAtItsTimeOutOrAtClose) {
  testutil::ensureLogger();
  testutil::SilentListener silent;
  {
    PlainConnection conn;
    conn.setConnectTimeoutMs(200);
    std::string out = testutil::captureLog([&] { EXPECT_EQ(conn.connect(silent.address()), -1); });
    EXPECT_NE(out.find("TCP connection not established within 200 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't connect to spotify servers"), std::string::npos) << out;
  }
  {
    // Only close() can end this wait. Whether it comes before or during the connect, the
    // connect fails, and the connection stays closed.
    PlainConnection conn;
    conn.setConnectTimeoutMs(24 * 3600 * 1000);
    std::thread closer([&] { conn.close(); });
    EXPECT_EQ(conn.connect(silent.address()), -1);
    closer.join();
    EXPECT_FALSE(conn.isOpen());
    EXPECT_EQ(conn.connect(silent.address()), -1);
  }
}

TEST_F(PlainConnectionTest, DeadlineEndsAReadThatThePeerTrickles) {
  int asked = 0;
  conn.timeoutHandler = [&] { return ++asked >= 2; };
  std::atomic<bool> stop{false};
  // One byte every 20 ms keeps every socket time-out from expiring (for at most 2 s).
  std::thread trickler([&] {
    for (int i = 0; i < 100 && !stop; i++) {
      uint8_t byte = 0x55;
      if (send(peer, &byte, 1, MSG_NOSIGNAL) != 1) break;
      usleep(20000);
    }
  });
  conn.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  uint8_t buffer[200];
  std::string out = testutil::captureLog([&] { EXPECT_FALSE(conn.readBlock(buffer, sizeof(buffer))); });
  stop = true;
  trickler.join();
  EXPECT_NE(out.find("Access point too slow: read of 200 bytes not complete before the deadline"), std::string::npos)
      << out;
  EXPECT_EQ(asked, 0);
  // Lifting the deadline lets the connection carry on.
  conn.setDeadline({});
  peerSend({0xAB});
  uint8_t byte = 0;
  while (byte != 0xAB && conn.readBlock(&byte, 1)) {
  }
  EXPECT_EQ(byte, 0xAB);
}
