// Plain TCP socket, socket buffer and socket stream against a loopback peer in the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "NetTestEnv.h"
#include "testutil.h"
#include "SocketStream.h"
#include "SocketUtils.h"
#include "TCPSocket.h"

using velora::SocketStream;
using velora::TCPSocket;

namespace {

using testutil::Listener;
using testutil::recvString;

bool nothingPending(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

class SocketStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    testutil::ensureLogger();
  }
};

}  // namespace

TEST_F(SocketStreamTest, PutAreaBatchesSmallWritesAndPassesLargeOnes) {
  Listener listener;
  SocketStream stream;
  ASSERT_EQ(stream.open("127.0.0.1", listener.port, false), 0);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);

  // Exactly one put area: held back until a flush.
  const std::string first = pattern(1024, 'a');
  stream.write(first.data(), static_cast<std::streamsize>(first.size()));
  EXPECT_TRUE(nothingPending(peer));
  stream.flush();
  EXPECT_EQ(recvString(peer, 1024), first);

  // 10 bytes wait in the put area; 1025 more flush them and go out in one direct write,
  // so all 1035 bytes arrive without a flush.
  const std::string small = pattern(10, 'k');
  const std::string large = pattern(1025, 'A');
  stream.write(small.data(), static_cast<std::streamsize>(small.size()));
  EXPECT_TRUE(nothingPending(peer));
  stream.write(large.data(), static_cast<std::streamsize>(large.size()));
  EXPECT_EQ(recvString(peer, small.size() + large.size()), small + large);
  EXPECT_TRUE(nothingPending(peer));
  EXPECT_TRUE(stream.good());
  close(peer);
}

TEST_F(SocketStreamTest, ReadsLinesThenBulkThenEndOfStream) {
  Listener listener;
  SocketStream stream;
  ASSERT_EQ(stream.open("localhost", listener.port, false), 0);  // resolved to IPv4
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  const std::string bulk = pattern(5000, '0');
  const std::string sent = "first line\r\nsecond\n" + bulk + "tail";
  ASSERT_EQ(send(peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  close(peer);  // the peer ends the stream

  char line[64];
  stream.getline(line, sizeof(line));
  EXPECT_STREQ(line, "first line\r");
  EXPECT_EQ(stream.gcount(), 12);
  stream.getline(line, sizeof(line));
  EXPECT_STREQ(line, "second");

  // Larger than the get area: partly from it, the rest straight from the socket.
  std::string got(bulk.size(), '\0');
  stream.read(&got[0], static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(stream.gcount(), static_cast<std::streamsize>(bulk.size()));
  EXPECT_EQ(got, bulk);

  char rest[16];
  stream.read(rest, sizeof(rest));
  EXPECT_EQ(stream.gcount(), 4);
  EXPECT_EQ(std::string(rest, 4), "tail");
  EXPECT_TRUE(stream.eof());
  stream.clear();
  stream.read(rest, sizeof(rest));
  EXPECT_EQ(stream.gcount(), 0);
}

TEST_F(SocketStreamTest, FailedOpensSetTheFailBitAndLog) {
  int closedPort = 0;
  {
    Listener gone;  // a port nobody listens on once this closes
    closedPort = gone.port;
  }
  SocketStream stream;
  std::string log = testutil::captureLog([&] { EXPECT_NE(stream.open("127.0.0.1", closedPort, false), 0); });
  EXPECT_TRUE(stream.fail());
  EXPECT_NE(log.find("Could not connect to 127.0.0.1, port " + std::to_string(closedPort) + ". Error 111"),
            std::string::npos)
      << log;
  stream.rdbuf()->close();
  stream.rdbuf()->close();

  // A stream can be opened again after a failure.
  Listener listener;
  EXPECT_EQ(stream.open("127.0.0.1", listener.port, false), 0);
  EXPECT_TRUE(stream.good());
}

TEST_F(SocketStreamTest, UnresolvableNameFailsCleanly) {
  // Resolved in a network namespace of its own, with no interface up, so that no name
  // query can leave the machine.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    SocketStream stream;
    int result = 0;
    std::string log = testutil::captureLog([&] { result = stream.open("no-such-host.invalid", 443, false); });
    bool ok = result != 0 && stream.fail() && log.find("Failed to resolve domain") != std::string::npos &&
              log.find("Could not connect to no-such-host.invalid, port 443") != std::string::npos;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A dotted address is taken as it is.
  auto address = velora::SocketUtils::resolveDomain("10.1.2.3", SOCK_STREAM);
  address.setPort(8080);
  auto* in = reinterpret_cast<sockaddr_in*>(&address.addr);
  EXPECT_EQ(address.family, AF_INET);
  EXPECT_EQ(address.addrLen, sizeof(sockaddr_in));
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x0a010203u);
  EXPECT_EQ(ntohs(in->sin_port), 8080);
}

TEST_F(SocketStreamTest, SocketErrorsCloseAndReleaseTheDescriptor) {
  TCPSocket unused;
  unused.wrapFd(-1);
  EXPECT_FALSE(unused.isOpen());

  Listener listener;
  TCPSocket socket;
  ASSERT_EQ(socket.open("127.0.0.1", static_cast<uint16_t>(listener.port)), 0);
  int peer = listener.accept();
  int fd = socket.getFd();
  // The peer resets the connection: the read fails and marks the socket closed.
  linger hard{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(peer);
  uint8_t buf[16];
  std::string log = testutil::captureLog([&] { EXPECT_EQ(socket.read(buf, sizeof(buf)), 0); });
  EXPECT_NE(log.find("read socket " + std::to_string(fd) + " failed, len 16. Error 104"), std::string::npos) << log;
  EXPECT_FALSE(socket.isOpen());
  // The descriptor is still released.
  socket.close();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  socket.close();
}

TEST(TcpSocketOpen, UnansweredConnectEndsAtTheDeadlineAndNoSocketMeansNoConnect) {
  testutil::ensureLogger();
  testutil::SilentListener silent;
  TCPSocket waiting;
  waiting.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  std::string out = testutil::captureLog([&] { EXPECT_NE(waiting.open("127.0.0.1", silent.port()), 0); });
  EXPECT_NE(out.find("Could not connect to 127.0.0.1, port " + std::to_string(silent.port()) + ". Error " +
                     std::to_string(ETIMEDOUT)),
            std::string::npos)
      << out;
  EXPECT_FALSE(waiting.isOpen());

  // No descriptor left for a socket: the open fails at once, without a connect on -1.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  TCPSocket starved;
  out = testutil::captureLog([&] {
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int result = starved.open("127.0.0.1", silent.port());
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_NE(result, 0);
  });
  EXPECT_NE(out.find("Could not create socket to 127.0.0.1"), std::string::npos) << out;
  EXPECT_EQ(out.find("Could not connect"), std::string::npos) << out;
}
