// The zeroconf endpoints on a real civetweb server on a free loopback port (mDNS off).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testutil.h"
#include "spotify_player.h"
#include "zeroconf_app.h"

namespace {

const char kAnswer[] = "{\"status\":101,\"spotifyError\":0,\"statusString\":\"ERROR-OK\"}";
// Ends with the blank line that closes the headers, so head plus body can be compared with a whole
// raw response.
const char kHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";

using testutil::jsonString;

class ZeroconfTest : public ::testing::Test {
 protected:
  // The blob and callbacks are set before the handlers are registered, because a request may
  // arrive as soon as the server listens. The port is read afterwards, since asking for port 0
  // leaves the choice to the system.
  void SetUp() override {
    testutil::ensureLogger();
    zeroconf.blob = blob;
    zeroconf.onAuthSuccess = [this] { ++authCalls; };
    zeroconf.onClose = [this] { ++closeCalls; };
    ASSERT_TRUE(zeroconf.registerHandlers());
    port = zeroconf.listeningPort();
    ASSERT_GT(port, 0);
  }

  // Builds a complete addUser form. The device's key and id come from the running server's
  // information document, so the blob is encrypted for the key pair this fixture's device holds.
  std::string credentialsForm(const std::string& user, unsigned type, const std::vector<uint8_t>& data) {
    std::string info = testutil::httpBody(testutil::httpGet(port, "/spotify_info"));
    std::string b64 = app.blobFor(jsonString(info, "publicKey"), jsonString(info, "deviceID"), user, type, data);
    return "action=addUser&userName=" + zeroconf_app::formEncode(user) + "&blob=" + zeroconf_app::formEncode(b64) +
           "&clientKey=" + zeroconf_app::formEncode(app.clientKey()) + "&deviceName=phone";
  }

  std::shared_ptr<velora::LoginBlob> blob = std::make_shared<velora::LoginBlob>("Velora_Speaker");
  ZeroconfAuthenticator zeroconf{0, false};
  zeroconf_app::App app;
  // The counters are atomic because the callbacks run on a server thread while the test body reads
  // them.
  std::atomic<int> authCalls{0};
  std::atomic<int> closeCalls{0};
  int port = 0;
};

}  // namespace

TEST_F(ZeroconfTest, InformationDocumentIgnoresQuery) {
  std::string raw = testutil::httpGet(port, "/spotify_info?action=getInfo&version=2.7.1");
  EXPECT_EQ(raw, kHead + blob->buildZeroconfInfo());
}

TEST_F(ZeroconfTest, HandOverOverHttpFillsBlobAndWakesOnce) {
  // 150 needs two varint bytes: the low seven bits with the top bit set give 0x96, then 150 >> 7
  // gives 0x01.
  std::vector<uint8_t> data(150, 0x2b);  // two-byte length, and '+'-rich bytes
  const std::string form = credentialsForm("bob+radio@example.com", 1, data);
  std::string raw;
  std::string out = testutil::captureLog([&] { raw = testutil::httpPost(port, "/spotify_info", form); });
  EXPECT_EQ(raw, std::string(kHead) + kAnswer);
  EXPECT_EQ(authCalls.load(), 1);
  EXPECT_EQ(blob->getUserName(), "bob+radio@example.com");
  EXPECT_EQ(blob->credentials().authType, 1);
  EXPECT_EQ(blob->credentials().authData, data);
  size_t received = out.find("Received zeroauth POST data");
  ASSERT_NE(received, std::string::npos) << out;
  // Searching from the first message's position also checks the order: the answer is logged after
  // the received data.
  EXPECT_NE(out.find(kAnswer, received), std::string::npos) << out;
}

TEST_F(ZeroconfTest, HandOversWhileALoginReadsNeverMixTwoUsersCredentials) {
  // The connect task (and later a re-login) reads the credentials while app POSTs replace
  // them on a server worker: every read is one user's credentials, whole.
  const std::string alice = credentialsForm("alice", 1, std::vector<uint8_t>(40, 0xa1));
  // Name, type, length and fill byte all differ from alice's, so a read that combines parts of
  // both matches neither check.
  const std::string bob = credentialsForm("bob", 2, std::vector<uint8_t>(90, 0xb2));
  std::atomic<bool> done{false};
  // Plain ints are enough: the login thread alone changes them, and the test reads them after
  // join().
  int mixed = 0, seen = 0;
  std::thread login([&] {
    for (bool last = false; !last;) {  // one more read once the hand-overs are over
      // The flag is read before the credentials. When it is true all posts have finished, so this
      // last read finds stored credentials and seen ends above zero even if the thread started
      // late.
      last = done;
      velora::LoginBlob::Credentials c = blob->credentials();
      // Until the first hand-over is stored there is nothing to compare.
      if (c.authData.empty()) continue;
      seen++;
      bool isAlice = c.username == "alice" && c.authType == 1 && c.authData == std::vector<uint8_t>(40, 0xa1);
      bool isBob = c.username == "bob" && c.authType == 2 && c.authData == std::vector<uint8_t>(90, 0xb2);
      if (!isAlice && !isBob) mixed++;
    }
  });
  testutil::captureLog([&] {
    // Even rounds post alice and odd ones bob, so round 11 leaves bob as the final user.
    for (int i = 0; i < 12; i++) testutil::httpPost(port, "/spotify_info", i % 2 ? bob : alice);
  });
  done = true;
  login.join();
  EXPECT_EQ(authCalls.load(), 12);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(blob->getUserName(), "bob");
}

TEST_F(ZeroconfTest, EmptyPostAnswersWithoutWaking) {
  EXPECT_EQ(testutil::httpPost(port, "/spotify_info", ""), std::string(kHead) + kAnswer);
  EXPECT_EQ(authCalls.load(), 0);
}

// A failed hand-over looks like a successful one to the app: same answer, same wake-up. What must
// not change is the stored user, so a valid hand-over for alice comes first.
TEST_F(ZeroconfTest, BadHandOversAnswerAlikeWakeAndKeepCredentials) {
  ASSERT_EQ(testutil::httpBody(testutil::httpPost(port, "/spotify_info", credentialsForm("alice", 1, {7, 7}))), kAnswer);
  ASSERT_EQ(authCalls.load(), 1);

  std::string good = credentialsForm("eve", 2, {1});
  std::string plusNotEncoded = good;  // a literal '+' arrives as a space
  // "clientKey=" is 10 characters long, so the plus is inserted, replacing nothing, just before
  // the key's first character.
  plusNotEncoded.replace(plusNotEncoded.find("clientKey=") + 10, 0, "+");
  // The explicit length 3 builds the string from the raw control bytes. The last body has all
  // three fields, but values too short to be a real blob or key.
  for (const std::string& body : {std::string("=&&=%zz&blob"), std::string("\x01\x02\x03", 3), plusNotEncoded,
                                  std::string("userName=eve&blob=AAAA&clientKey=AAAA")}) {
    EXPECT_EQ(testutil::httpBody(testutil::httpPost(port, "/spotify_info", body)), kAnswer) << body;
  }
  // One wake-up from alice's hand-over plus one for each of the four bad bodies.
  EXPECT_EQ(authCalls.load(), 5);
  EXPECT_EQ(blob->getUserName(), "alice");
  EXPECT_EQ(blob->credentials().authData, (std::vector<uint8_t>{7, 7}));
}

TEST_F(ZeroconfTest, OversizedBodyIsRefusedUnread) {
  // Only the head is sent: a server that tried to read 1 GiB would wait for it.
  std::string out;
  // The declared length is 1 GiB but four body bytes follow, so the reply has to be decided from
  // the header.
  std::string raw = testutil::httpRoundTrip(port,
                                        "POST /spotify_info HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                        "application/x-www-form-urlencoded\r\nContent-Length: 1073741824\r\n\r\nuser");
  // rfind with position 0 matches at the start of the string only, which makes it a prefix test.
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;
  EXPECT_EQ(authCalls.load(), 0);
  // Exactly at the limit is still read.
  std::string atLimit(ZeroconfAuthenticator::MAX_POST_BODY, 'a');
  EXPECT_EQ(testutil::httpBody(testutil::httpPost(port, "/spotify_info", atLimit)), kAnswer);
  // The refused request added no wake-up; this body has no valid fields but is not empty, so it
  // counts as one.
  EXPECT_EQ(authCalls.load(), 1);
}

TEST_F(ZeroconfTest, CloseWritesNothingAndOtherRoutesAreNotOurs) {
  bool connected = false;
  EXPECT_EQ(testutil::httpRoundTrip(port, "GET /close HTTP/1.1\r\nHost: x\r\n\r\n", &connected), "");
  // An empty reply would also result from a failed connection, so the flag proves that the server
  // was reached.
  EXPECT_TRUE(connected);
  EXPECT_EQ(closeCalls.load(), 1);

  for (const std::string& raw : {testutil::httpPost(port, "/close", "x=1"), testutil::httpGet(port, "/other"),
                                 testutil::httpGet(port, "/")}) {
    // The endpoint's own answers carry this header, so its absence shows that another part of the
    // server replied.
    EXPECT_EQ(raw.find("Access-Control-Allow-Origin"), std::string::npos) << raw;
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), std::string::npos) << raw;
  }
  // Still one: a POST to /close does not trigger the close callback.
  EXPECT_EQ(closeCalls.load(), 1);
  EXPECT_EQ(authCalls.load(), 0);
}

TEST(ZeroconfPortTest, TakenPortReportsFailure) {
  testutil::ensureLogger();
  // Holds a system-chosen port for the whole test, so the authenticator asks for one that is
  // already in use.
  velora::FennHTTPServer holder(0);
  ASSERT_TRUE(holder.isRunning());
  ZeroconfAuthenticator zeroconf(holder.getListeningPort(), false);
  zeroconf.blob = std::make_shared<velora::LoginBlob>("x");
  std::string out = testutil::captureLog([&] { EXPECT_FALSE(zeroconf.registerHandlers()); });
  EXPECT_EQ(zeroconf.listeningPort(), -1);
  EXPECT_NE(out.find("Zeroconf endpoints cannot be served on port"), std::string::npos) << out;
}
