// HTTP client against a real nginx (HTTPS with the test CA, and plain HTTP) and, for heads
// nginx never sends, a scripted loopback peer.
#include <gtest/gtest.h>


#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HTTPClient.h"
#include "NetTestEnv.h"
#include "testutil.h"

using velora::HTTPClient;

namespace {

nettest::Env* env = nullptr;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    testutil::ensureLogger();
    env = new nettest::Env();
    env->start();
    if (env->nginx > 0) env->loadBundle();
  }
  static void TearDownTestSuite() {
    env->stop();
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (env->nginx <= 0) GTEST_FAIL() << "test server not running";
  }

  // The access-log lines that contain marker (each test requests its own query string),
  // once there are at least count of them or a generous bound has passed: nginx writes the
  // line after the answer went out.
  static std::vector<std::string> accessLog(const std::string& marker, size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; i++) {
      lines.clear();
      for (const std::string& line : env->accessLog()) {
        if (line.find(marker) != std::string::npos) lines.push_back(line);
      }
      if (lines.size() >= count) break;
      usleep(25000);
    }
    return lines;
  }

  static std::string readBody(HTTPClient::Response& response) {
    std::string data(static_cast<size_t>(response.contentLength()), '\0');
    response.stream().read(&data[0], static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(response.stream().gcount()));
    return data;
  }
};

// One scripted connection: for each canned answer it reads one request (head and
// Content-Length body), records it and sends the answer; then it closes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> answers) : port(listener.port), answers(std::move(answers)) {
    worker = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() { join(); }
  // Waits for the connection to end; requests is complete afterwards.
  void join() {
    if (worker.joinable()) worker.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  testutil::Listener listener{1};
  int port = 0;
  std::vector<std::string> requests;
  std::vector<int> connections;  // the connection (1, 2, ...) each request came on

 private:
  // An answer whose head says "connection: close" (in any case) ends its connection; the
  // next answer goes to the next connection.
  void serve() {
    int fd = listener.accept(20000, 20);  // generous bounds: the client connects at once
    if (fd < 0) return;
    int connection = 1;
    std::string pending;
    for (const std::string& answer : answers) {
      std::string request;
      if (!readRequest(fd, pending, request)) break;
      requests.push_back(request);
      connections.push_back(connection);
      send(fd, answer.data(), answer.size(), 0);
      std::string head = answer.substr(0, answer.find("\r\n\r\n"));
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head.find("\r\nconnection: close") != std::string::npos ||
          head.find("\r\nconnection: keep-alive, close") != std::string::npos) {
        close(fd);
        pending.clear();
        fd = listener.accept(20000, 20);
        if (fd < 0) return;
        connection++;
      }
    }
    close(fd);
  }

  static bool readRequest(int fd, std::string& pending, std::string& request) {
    char buf[4096];
    size_t headEnd;
    for (int i = 0; i < 1000 && (headEnd = pending.find("\r\n\r\n")) == std::string::npos; i++) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    if (headEnd == std::string::npos) return false;
    size_t length = 0;
    size_t at = pending.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(pending.substr(at + 16));
    size_t total = headEnd + 4 + length;
    for (int i = 0; i < 1000 && pending.size() < total; i++) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    request = pending.substr(0, total);
    pending.erase(0, total);
    return true;
  }

  std::vector<std::string> answers;
  std::thread worker;
};

}  // namespace

TEST_F(HttpClientTest, RangesGoOverOneKeptAliveConnection) {
  const std::string url = env->httpsUrl("tls", "/blob.bin?t=ranges");
  const std::string& blob = env->blob;

  auto response = HTTPClient::get(url, {HTTPClient::RangeHeader::range(0, 8191)});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->contentLength(), 8192);
  EXPECT_EQ(response->totalLength(), static_cast<int>(blob.size()));
  EXPECT_EQ(readBody(*response), blob.substr(0, 8192));

  response->get(url, {{"Range", "bytes=-12288"}});
  EXPECT_EQ(response->header("content-range"), "bytes 1036288-1048575/1048576");
  EXPECT_EQ(response->contentLength(), 12288);
  EXPECT_EQ(readBody(*response), blob.substr(blob.size() - 12288));

  response->get(url, {HTTPClient::RangeHeader::range(500000, 599999)});
  EXPECT_EQ(response->contentLength(), 100000);
  EXPECT_EQ(response->totalLength(), static_cast<int>(blob.size()));
  EXPECT_EQ(readBody(*response), blob.substr(500000, 100000));

  std::vector<std::string> log = accessLog("?t=ranges", 3);
  ASSERT_EQ(log.size(), 3u);
  const std::string connection = log[0].substr(0, log[0].find(' '));
  const std::string host = "\"localhost:" + std::to_string(env->port["tls"]) + "\"";
  const char* ranges[] = {"\"bytes=0-8191\"", "\"bytes=-12288\"", "\"bytes=500000-599999\""};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(log[i]);
    EXPECT_EQ(log[i].rfind(connection + " " + std::to_string(i + 1) + " \"GET /blob.bin?t=ranges HTTP/1.1\" 206 ", 0),
              0u);
    EXPECT_NE(log[i].find(ranges[i]), std::string::npos);
    EXPECT_NE(log[i].find(host + " \"-\""), std::string::npos);  // Host with its port; no Content-Length
  }
}

TEST_F(HttpClientTest, HeadersBodiesAndLimits) {
  // Plain http: the same server's files without TLS.
  auto plain = HTTPClient::get("http://127.0.0.1:" + std::to_string(env->port["plain"]) + "/hello.txt");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->body(), "hello from nginx\n");

  auto hello = HTTPClient::get(env->httpsUrl("tls", "/hello.txt"));
  ASSERT_NE(hello, nullptr);
  // nginx sends "Content-Length": found under the lower-case name only.
  EXPECT_EQ(hello->header("content-length"), "17");
  EXPECT_EQ(hello->header("Content-Length"), "");
  bool receivedMixedCase = false;
  for (const auto& h : hello->headers()) receivedMixedCase |= h.first == "Content-Length";
  EXPECT_TRUE(receivedMixedCase);
  EXPECT_EQ(hello->totalLength(), 17);
  EXPECT_EQ(hello->body(), "hello from nginx\n");
  EXPECT_EQ(hello->body(), "hello from nginx\n");

  // A head over 1400 bytes.
  std::unique_ptr<HTTPClient::Response> bigHead;
  std::string log = testutil::captureLog([&] { bigHead = HTTPClient::get(env->httpsUrl("tls", "/big-head/hello.txt")); });
  EXPECT_NE(log.find("Response too large"), std::string::npos) << log;
  ASSERT_NE(bigHead, nullptr);
  EXPECT_EQ(bigHead->contentLength(), 0);
  EXPECT_TRUE(bigHead->headers().empty());
  EXPECT_EQ(bigHead->body(), "");

  // A body over the in-memory limit is not read whole; ranges of the same file still are.
  const std::string bigUrl = env->httpsUrl("tls", "/big.bin");
  auto big = HTTPClient::get(bigUrl);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->contentLength(), static_cast<int>(nettest::Env::kBigSize));
  std::string bigBody;
  log = testutil::captureLog([&] { bigBody = big->body(); });
  EXPECT_EQ(bigBody, "");
  EXPECT_EQ(big->contentLength(), 0);
  EXPECT_NE(log.find("over the 1048576-byte limit"), std::string::npos) << log;
  auto tail = HTTPClient::get(bigUrl, {HTTPClient::RangeHeader::range(2097152, 2097168)});
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->contentLength(), 17);
  EXPECT_EQ(readBody(*tail).size(), 17u);

  // Connection failures: nothing listens; TLS to the plain port.
  int closedPort = nettest::freePorts(1).at(0);
  log = testutil::captureLog([&] {
    EXPECT_EQ(HTTPClient::get("http://127.0.0.1:" + std::to_string(closedPort) + "/x?token=secret"), nullptr);
    EXPECT_EQ(HTTPClient::get("https://localhost:" + std::to_string(env->port["plain"]) + "/"), nullptr);
  });
  EXPECT_NE(log.find("Failed to connect to http://127.0.0.1:" + std::to_string(closedPort) + "/x\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_THROW(HTTPClient::get("http://127.0.0.1:port/"), std::invalid_argument);
}

TEST_F(HttpClientTest, HeaderWithLineBreakNeverReachesTheWire) {
  const std::string url = env->httpsUrl("tls", "/hello.txt?t=crlf");
  std::string log = testutil::captureLog([&] {
    EXPECT_EQ(HTTPClient::get(url, {{"X-Note", "a\r\nRange: bytes=0-0"}}), nullptr);
    EXPECT_EQ(HTTPClient::post(url, {{"X\nInjected", "v"}}, {'b'}), nullptr);
  });
  EXPECT_NE(log.find("Request refused: header 0 contains CR or LF"), std::string::npos) << log;
  EXPECT_EQ(log.find("bytes=0-0"), std::string::npos) << log;

  auto response = HTTPClient::get(url);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body(), "hello from nginx\n");
  // Refused on an open connection: nothing is sent, so the connection stays in step.
  log = testutil::captureLog([&] { response->get(url, {{"Range", "bytes=0-0\r\nX-Evil: 1"}}); });
  EXPECT_NE(log.find("Request refused"), std::string::npos) << log;
  EXPECT_EQ(response->contentLength(), 0);
  EXPECT_TRUE(response->headers().empty());
  response->get(url, {HTTPClient::RangeHeader::range(0, 4)});
  EXPECT_EQ(response->contentLength(), 5);
  EXPECT_EQ(readBody(*response), "hello");

  // A POST carries Content-Length only with a body (nginx answers 405 for a static file).
  auto posted = HTTPClient::post(url, {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 std::vector<uint8_t>{'a', '=', '1'});
  ASSERT_NE(posted, nullptr);
  posted->body();
  posted->post(url, {}, {});

  std::vector<std::string> lines = accessLog("?t=crlf", 4);
  ASSERT_EQ(lines.size(), 4u);
  const std::string connection = lines[0].substr(0, lines[0].find(' '));
  EXPECT_EQ(lines[0].rfind(connection + " 1 \"GET /hello.txt?t=crlf HTTP/1.1\" 200 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(connection + " 2 \"GET /hello.txt?t=crlf HTTP/1.1\" 206 ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("\"bytes=0-4\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"POST /hello.txt?t=crlf HTTP/1.1\" 405 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("\"3\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\"POST /hello.txt?t=crlf HTTP/1.1\" 405 "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(" \"-\"", lines[3].size() - 4), std::string::npos) << lines[3];
}

TEST_F(HttpClientTest, ScriptedHeadsAndExactRequests) {
  ScriptedPeer peer({
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/12345\r\nContent-Length: 4\r\n\r\nabcd",
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/*\r\nContent-Length: 4\r\n\r\nwxyz",
      "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
      "HTTP/1.1 200 OK\nX-Name: value\nContent-Length: 2\n\nok",
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nthanks",
  });
  std::unique_ptr<HTTPClient::Response> r = HTTPClient::get(peer.url("/v1/x?alt=json"), {HTTPClient::RangeHeader::range(0, 3)});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->statusCode(), 206);
  EXPECT_EQ(r->contentLength(), 4);
  EXPECT_EQ(r->totalLength(), 12345);
  EXPECT_EQ(r->body(), "abcd");

  r->get(peer.url("/v1/x"));
  EXPECT_EQ(r->totalLength(), 4);  // no number after "/"
  EXPECT_EQ(r->body(), "wxyz");

  for (const char* bad : {"abc", "0", "99999999999"}) {
    SCOPED_TRACE(bad);
    std::string log = testutil::captureLog([&] { r->get(peer.url("/")); });
    EXPECT_NE(log.find("Invalid content-length: 0"), std::string::npos) << log;
    EXPECT_EQ(r->contentLength(), 0);
    EXPECT_EQ(r->statusCode(), 200);
    EXPECT_EQ(r->header("content-length"), bad);
    EXPECT_EQ(r->body(), "");
  }

  r->get(peer.url("/"));
  EXPECT_EQ(r->header("x-name"), "value");
  EXPECT_EQ(r->body(), "ok");

  r->post(peer.url("/api/token"), {{"Content-Type", "application/x-www-form-urlencoded"}}, {'a', '=', '1'});
  EXPECT_EQ(r->body(), "thanks");

  // The peer has closed: the next head cannot be read.
  std::string log = testutil::captureLog([&] { r->get(peer.url("/")); });
  EXPECT_NE(log.find("Socket stream failed while reading response headers"), std::string::npos) << log;
  EXPECT_EQ(r->contentLength(), 0);
  EXPECT_TRUE(r->headers().empty());
  r.reset();
  peer.join();

  ASSERT_EQ(peer.requests.size(), 7u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port) + "\r\n";
  EXPECT_EQ(peer.requests[0], "GET /v1/x?alt=json HTTP/1.1\r\n" + host +
                                  "Connection: keep-alive\r\nAccept: */*\r\nRange: bytes=0-3\r\n\r\n");
  EXPECT_EQ(peer.requests[6], "POST /api/token HTTP/1.1\r\n" + host +
                                  "Connection: keep-alive\r\nAccept: */*\r\nContent-Length: 3\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1");
}

TEST(HttpClientConnection, AnswerThatClosesTheConnectionMovesTheNextRequestToANewOne) {
  ScriptedPeer peer({
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\n\r\nab",
      "HTTP/1.1 206 Partial Content\r\nCONNECTION: Keep-Alive, Close\r\ncontent-length: 2\r\n\r\ncd",
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\nconnection: close\r\n\r\nef",
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\ngh",
  });
  std::unique_ptr<HTTPClient::Response> r = HTTPClient::get(peer.url("/a"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->body(), "ab");
  for (const char* next : {"cd", "ef", "gh"}) {
    r->get(peer.url("/b"));
    EXPECT_EQ(r->body(), next);
  }
  r.reset();
  peer.join();
  EXPECT_EQ(peer.connections, (std::vector<int>{1, 1, 2, 3}));
}

TEST_F(HttpClientTest, ResponsesOnSeveralThreadsAtOnce) {
  // Each thread owns its connection; they share only the loaded bundle and the loggers.
  const std::string url = env->httpsUrl("tls", "/blob.bin?t=threads");
  const std::string& blob = env->blob;
  std::vector<int> matches(3, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      const int start = 100000 * (t + 1);
      auto response = HTTPClient::get(url, {HTTPClient::RangeHeader::range(start, start + 20479)});
      if (!response) return;
      std::string first(20480, '\0');
      response->stream().read(&first[0], 20480);
      response->get(url, {HTTPClient::RangeHeader::range(start + 20480, start + 40959)});
      std::string second(20480, '\0');
      response->stream().read(&second[0], 20480);
      matches[t] = (first + second == blob.substr(static_cast<size_t>(start), 40960)) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matches, (std::vector<int>{1, 1, 1}));
}

TEST(HttpClientTimeout, ServerThatTricklesItsAnswerFailsAtTheDeadline) {
  testutil::ensureLogger();
  testutil::Listener listener;
  std::thread server([&] {
    int peer = listener.accept();
    if (peer < 0) return;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x');
    // One byte every 20 ms: each one would restart a per-read time-out (at most 1.3 s).
    for (char c : answer) {
      if (send(peer, &c, 1, MSG_NOSIGNAL) != 1) break;
      usleep(20000);
    }
    close(peer);
  });
  std::string body = "unset";
  std::string out = testutil::captureLog([&] {
    auto response = velora::HTTPClient::get("http://127.0.0.1:" + std::to_string(listener.port) + "/", {}, 300);
    body = response ? response->body() : "";
  });
  server.join();
  EXPECT_NE(body, std::string(20, 'x'));
  EXPECT_NE(out.find("the exchange did not complete before its deadline"), std::string::npos) << out;
}

// Peers on loopback that accept and then stall or trickle, against the calls the daemon makes
// (a GET without a time-out of its own: storage-resolve and the content file; the token
// POST), with a short exchange time-out: each exchange fails, and the client gives up while
// the peer still holds the connection open.
TEST(HttpClientTimeout, StalledAndTricklingPeersEndEveryExchangeAtItsDeadline) {
  testutil::ensureLogger();
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* what;
    const char* scheme;
    bool post;
    std::string answer;   // sent first, at once
    bool trickle;         // then one byte of filler every 20 ms; else silence
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string tlsRecord = std::string("\x16\x03\x03\x40\x00", 5);  // a 16 KiB handshake record
  const std::vector<Case> cases = {
      {"accepts, never answers", "http", false, "", false},
      {"accepts, never answers the handshake", "https", false, "", false},
      {"trickles the head", "http", false, "HTTP/1.1 200 OK\r\nX-Slow: ", true},
      {"trickles the handshake", "https", false, tlsRecord, true},
      {"stalls mid-body", "http", false, head + std::string(10, 'x'), false},
      {"trickles the body", "http", false, head, true},
      {"token POST, never answered", "http", true, "", false},
  };
  velora::HTTPClient::setExchangeTimeout(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::Listener listener;
    bool clientGaveUp = false;
    std::thread server([&] {
      int peer = listener.accept();
      if (peer < 0) return;
      send(peer, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      // Holds the connection for at most 20 s, until the client closes it.
      for (int i = 0; i < 1000 && !clientGaveUp; i++) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
          char buf[4096];
          if (recv(peer, buf, sizeof(buf), MSG_DONTWAIT) == 0) clientGaveUp = true;
        }
        if (c.trickle && !clientGaveUp && send(peer, "a", 1, MSG_NOSIGNAL) != 1) clientGaveUp = true;
      }
      close(peer);
    });
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(listener.port) + "/x";
    int status = -1;
    std::string body = "unset";
    std::string out = testutil::captureLog([&] {
      auto response = c.post ? HTTPClient::post(url, {{"Content-Type", "text/plain"}}, {'a'})
                             : HTTPClient::get(url, {{"Authorization", "Bearer secret"}});
      if (response) {
        status = response->statusCode();
        body = response->body();
      }
      // Every exchange ends with its response: the connection is closed here.
    });
    server.join();
    EXPECT_TRUE(clientGaveUp) << out;
    EXPECT_NE(body.size(), 100u);
    if (status != -1 && std::string(c.what).find("body") == std::string::npos) {
      EXPECT_EQ(status, 0);
    }
    EXPECT_NE(out.find("deadline"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  }
  velora::HTTPClient::setExchangeTimeout(0);
}

// Another thread ends an exchange through its abort handle while the peer still holds the
// connection (silent, or stopped in the middle of the body), long before any deadline: the
// waiting call returns, the peer sees the connection closed, and every later connection of
// the handle fails without reaching the peer.
TEST(HttpClientAbort, AnAbortEndsTheExchangeWhileThePeerStillHoldsIt) {
  testutil::ensureLogger();
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* what;
    const char* scheme;
    std::string answer;  // sent at once, then nothing
  };
  const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n";
  const std::vector<Case> cases = {
      {"never answers", "http", ""},
      {"never answers the handshake", "https", ""},
      {"stops in the middle of the body", "http", head + std::string(10, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::Listener listener;
    std::atomic<bool> answered{false};
    std::atomic<bool> clientClosed{false};
    std::thread server([&] {
      int peer = listener.accept();
      if (peer < 0) return;
      send(peer, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      answered = true;
      // Holds the connection (at most 20 s) until the client closes it.
      for (int i = 0; i < 1000 && !clientClosed; i++) {
        pollfd p{peer, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 20) == 1 && recv(peer, buf, sizeof(buf), MSG_DONTWAIT) == 0) clientClosed = true;
      }
      close(peer);
    });
    auto abort = std::make_shared<velora::SocketAbort>();
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(listener.port) + "/x";
    std::string body = "unset";
    std::string out = testutil::captureLog([&] {
      std::thread aborter([&] {
        testutil::waitFor([&] { return answered.load(); }, std::chrono::seconds(20));
        abort->abort();
      });
      auto response = HTTPClient::get(url, {}, 0, abort);
      if (response) body = response->body();
      aborter.join();
      // The handle stays aborted: a new connection fails before it reaches the peer.
      EXPECT_EQ(HTTPClient::get(url, {}, 0, abort), nullptr);
    });
    testutil::waitFor([&] { return clientClosed.load(); }, std::chrono::seconds(20));
    EXPECT_TRUE(clientClosed.load()) << out;
    server.join();
    EXPECT_TRUE(body.empty() || body == "unset") << body;
    EXPECT_EQ(out.find("deadline"), std::string::npos) << out;
  }
}

// TLS records leave at once: the connection has Nagle's algorithm off.
TEST_F(HttpClientTest, TlsConnectionsSendWithoutDelay) {
  HTTPClient::Response response;
  ASSERT_EQ(response.connect(env->httpsUrl("tls", "/blob.bin")), 0);
  int fd = response.stream().rdbuf()->getFd();
  ASSERT_GE(fd, 0);
  int value = 0;
  socklen_t length = sizeof(value);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);
}
