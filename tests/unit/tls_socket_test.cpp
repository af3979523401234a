// TLS client and trusted-root bundle against a real nginx on loopback with test CAs.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "NetTestEnv.h"
#include "TLSSocket.h"
#include "X509Bundle.h"

using velora::TLSSocket;
using velora::X509Bundle;

namespace {

nettest::Env* env = nullptr;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    testutil::ensureLogger();
    env = new nettest::Env();
    env->start();
  }
  static void TearDownTestSuite() {
    env->stop();
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (env->nginx <= 0) GTEST_FAIL() << "test server not running";
  }
};

// Opens a TLS connection and, when it succeeds, fetches /hello.txt over it.
struct Attempt {
  int openResult = -1;
  std::string answer;
  std::string log;
};

Attempt attempt(const std::string& host, int port) {
  Attempt result;
  result.log = testutil::captureLog([&] {
    TLSSocket socket;
    result.openResult = socket.open(host, static_cast<uint16_t>(port));
    if (result.openResult != 0) {
      EXPECT_FALSE(socket.isOpen());
      return;
    }
    std::string request = "GET /hello.txt HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(socket.write(reinterpret_cast<const uint8_t*>(request.data()), request.size()),
              static_cast<int>(request.size()));
    uint8_t buffer[512];
    for (int i = 0; i < 100; i++) {
      int got = socket.read(buffer, sizeof(buffer));
      if (got <= 0) break;
      result.answer.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(got));
    }
  });
  return result;
}

}  // namespace

// Declared first so that it runs before any bundle is loaded in this process.
TEST_F(TlsTest, WithoutBundleEveryServerIsRefused) {
  if (X509Bundle::shouldVerify()) GTEST_SKIP() << "a bundle was already loaded in this process";
  Attempt a = attempt("localhost", env->port["tls"]);
  EXPECT_NE(a.openResult, 0);
  EXPECT_NE(a.log.find("No certificates in bundle"), std::string::npos) << a.log;
  EXPECT_NE(a.log.find("failed! ssl_handshake localhost returned"), std::string::npos) << a.log;
}

TEST_F(TlsTest, AcceptsOnlyChainsEndingInTheBundleForTheRightHost) {
  env->loadBundle();
  ASSERT_TRUE(X509Bundle::shouldVerify());
  struct Case {
    const char* server;
    const char* host;
    bool accepted;
    const char* logLine;
  };
  const Case cases[] = {
      {"tls", "localhost", true, "Certificate validated"},
      {"tls", "127.0.0.1", true, "Certificate validated"},
      // The issuer is trusted but the certificate names other.test only.
      {"wronghost", "localhost", false, "failed! ssl_handshake localhost returned"},
      {"otherca", "localhost", false, "Certificate not found in bundle"},
      // A bundle root signed the server certificate with SHA-1.
      {"sha1leaf", "localhost", false, "Certificate signed with a weak digest"},
      // The server sends its bundle root along, self-signed with SHA-1: that signature carries no trust.
      {"sha1chain", "localhost", true, "Certificate validated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " as " + c.host);
    Attempt a = attempt(c.host, env->port[c.server]);
    EXPECT_NE(a.log.find(c.logLine), std::string::npos) << a.log;
    if (c.accepted) {
      EXPECT_EQ(a.openResult, 0) << a.log;
      EXPECT_NE(a.answer.find("hello from nginx"), std::string::npos) << a.answer;
    } else {
      EXPECT_NE(a.openResult, 0);
      EXPECT_EQ(a.log.find("Certificate validated"), std::string::npos) << a.log;
    }
  }
}

TEST_F(TlsTest, RefusedBundleKeepsThePreviousOneWorking) {
  const int port = env->port["tls"];
  env->loadBundle();
  ASSERT_EQ(attempt("localhost", port).openResult, 0);

  const std::string good = env->bundle;
  struct Bad {
    const char* what;
    std::string bytes;
    const char* logLine;
  };
  // Two entries declared: an empty first one, then 2 bytes where the second header needs 4.
  const std::string secondEntryMissing("\x00\x02\x00\x00\x00\x00\x00\x00", 8);
  const Bad bad[] = {
      {"too short", std::string("\x00\x01\x00\x00\x00", 5), "Invalid certificate bundle"},
      {"last key cut", good.substr(0, good.size() - 1), "Invalid certificate bundle"},
      {"entry header missing", secondEntryMissing, "Invalid certificate bundle, i = 1"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    std::string log = testutil::captureLog([&] {
      X509Bundle::init(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size());
    });
    EXPECT_NE(log.find(b.logLine), std::string::npos) << log;
    Attempt a = attempt("localhost", port);
    EXPECT_EQ(a.openResult, 0) << a.log;
    EXPECT_NE(a.answer.find("hello from nginx"), std::string::npos);
  }

  // The smallest bundle: one entry with an empty name and key. It loads and replaces the
  // test bundle, so the test server is no longer trusted.
  const std::string smallest("\x00\x01\x00\x00\x00\x00", 6);
  std::string log = testutil::captureLog([&] {
    X509Bundle::init(reinterpret_cast<const uint8_t*>(smallest.data()), smallest.size());
  });
  EXPECT_EQ(log.find("Invalid"), std::string::npos) << log;
  Attempt a = attempt("localhost", port);
  EXPECT_NE(a.openResult, 0);
  EXPECT_NE(a.log.find("Certificate not found in bundle"), std::string::npos) << a.log;
}

TEST_F(TlsTest, BundleToolHandlesAPlatformStore) {
  // The bundle the build made from the machine's CA store loads and does not trust the test CA.
  const std::string platform = nettest::readFile(std::string(VELORA_BINARY_DIR) + "/x509_crt_bundle");
  ASSERT_GT(platform.size(), 1000u) << "the build did not make the default bundle";
  std::string log = testutil::captureLog([&] {
    X509Bundle::init(reinterpret_cast<const uint8_t*>(platform.data()), platform.size());
  });
  EXPECT_EQ(log.find("Invalid"), std::string::npos) << log;
  Attempt refused = attempt("localhost", env->port["tls"]);
  EXPECT_NE(refused.openResult, 0);
  EXPECT_NE(refused.log.find("Certificate not found in bundle"), std::string::npos) << refused.log;

  // The store with the test CA added: the lookup finds it among the sorted platform roots.
  const std::string combined = env->dir + "/combined";
  ASSERT_EQ(nettest::run(std::string(VELORA_MAKE_CERT_BUNDLE) + " " + combined +
                         " /etc/ssl/certs/ca-certificates.crt " + env->dir + "/ca.pem >/dev/null"),
            0);
  const std::string bytes = nettest::readFile(combined);
  ASSERT_GT(bytes.size(), platform.size());
  EXPECT_EQ((static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1])),
            (static_cast<uint8_t>(platform[0]) << 8 | static_cast<uint8_t>(platform[1])) + 1);
  X509Bundle::init(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Attempt accepted = attempt("localhost", env->port["tls"]);
  EXPECT_EQ(accepted.openResult, 0) << accepted.log;

  // A file that is not PEM is refused by the tool with a message and no output.
  nettest::writeFile(env->dir + "/junk.pem", "not a certificate\n");
  EXPECT_NE(nettest::run(std::string(VELORA_MAKE_CERT_BUNDLE) + " " + env->dir + "/junk.bundle " + env->dir +
                         "/junk.pem 2>/dev/null"),
            0);
  EXPECT_FALSE(std::filesystem::exists(env->dir + "/junk.bundle"));
}
