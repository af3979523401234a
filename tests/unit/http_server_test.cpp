/*
 * Checks the server at two levels. The router tests split paths, insert handlers and look them up
 * directly, calling whatever handler is found with a null connection. The fixture tests start a
 * real server on a free port, register handlers and compare the raw bytes a client gets back over
 * a socket. The last two tests build their own servers, because they need a port that is already
 * taken or a server destroyed while a request is running.
 */
#include "FennHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "WrappedSemaphore.h"

#include "testutil.h"

using velora::FennHTTPServer;

namespace {

// The tag is captured by value, so the handler can outlive the argument. The handler ignores its
// connection, which is why callFound may pass it a null pointer.
FennHTTPServer::HTTPHandler tagged(const std::string& tag) {
  return [tag](struct mg_connection*) { return FennHTTPServer::makeJsonResponse(tag); };
}

std::string callFound(const FennHTTPServer::Router& router, const std::string& path,
                      FennHTTPServer::Params* params = nullptr) {
  auto found = router.find(path);
  if (params) *params = found.second;
  if (!found.first) return "<none>";
  auto response = found.first(nullptr);
  return std::string(reinterpret_cast<char*>(response->body), response->bodySize);
}

}  // namespace

TEST(RouterTest, SplitKeepsLeadingEmptyPieceOnly) {
  using V = std::vector<std::string>;
  EXPECT_EQ(FennHTTPServer::Router::split("/a/b", "/"), (V{"", "a", "b"}));
  // One empty piece at the end is dropped, so "/" gives a single empty piece rather than two,
  // while the empty piece inside "/a//b" stays.
  EXPECT_EQ(FennHTTPServer::Router::split("/", "/"), (V{""}));
  EXPECT_EQ(FennHTTPServer::Router::split("/a/", "/"), (V{"", "a"}));
  EXPECT_EQ(FennHTTPServer::Router::split("/a//b", "/"), (V{"", "a", "", "b"}));
  EXPECT_EQ(FennHTTPServer::Router::split("a", "/"), (V{"a"}));
}

TEST(RouterTest, ParameterCatchAllAndExactPrecedence) {
  FennHTTPServer::Router router;
  router.insert("/a/:id", tagged("param"));
  // Inserted after the parameter route that also matches "/a/b", so the exact match below wins by
  // its kind and not by being first.
  router.insert("/a/b", tagged("exact"));
  router.insert("/files/*", tagged("files"));
  router.insert("/spotify_info", tagged("info"));

  FennHTTPServer::Params params;
  EXPECT_EQ(callFound(router, "/a/42", &params), "param");
  EXPECT_EQ(params.at("id"), "42");
  EXPECT_EQ(callFound(router, "/a/b", &params), "exact");
  // The id left over from the previous lookup must be gone, since an exact match returns no
  // parameters.
  EXPECT_TRUE(params.empty());
  // A parameter stands for one piece of the path, so a further piece finds nothing.
  EXPECT_EQ(callFound(router, "/a/42/x"), "<none>");

  EXPECT_EQ(callFound(router, "/files/x/y/z", &params), "files");
  // The catch-all stores a fixed marker under "**"; the matched rest "x/y/z" is not handed over
  // here.
  EXPECT_EQ(params.at("**"), "*");

  EXPECT_EQ(callFound(router, "/spotify_info"), "info");
  EXPECT_EQ(callFound(router, "/"), "<none>");             // ends at an inner node
  EXPECT_EQ(callFound(router, "/spotify_info/x"), "<none>");
  EXPECT_EQ(callFound(router, "/unknown"), "<none>");
}

TEST(RouterTest, LaterInsertReplacesHandler) {
  FennHTTPServer::Router router;
  router.insert("/x", tagged("first"));
  router.insert("/x", tagged("second"));
  EXPECT_EQ(callFound(router, "/x"), "second");
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so the real one has to be read back before a client
    // can connect.
    server = std::make_unique<FennHTTPServer>(0);
    ASSERT_TRUE(server->isRunning());
    port = server->getListeningPort();
    ASSERT_GT(port, 0);
  }
  std::unique_ptr<FennHTTPServer> server;
  int port = 0;
};

TEST_F(HttpServerTest, WritesExactHeadAndBody) {
  server->registerGet("/ok", [](struct mg_connection*) { return FennHTTPServer::makeJsonResponse("{\"a\":1}"); });
  server->registerGet("/missing", [](struct mg_connection*) {
    return FennHTTPServer::makeJsonResponse("{\"e\":2}", 404);
  });
  // The query string takes no part in matching the route. The whole answer is compared, so a
  // changed, added or reordered header fails here.
  EXPECT_EQ(testutil::httpGet(port, "/ok?x=1"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
            "Connection: close\r\n\r\n{\"a\":1}");
  // The status line with its line break takes 17 characters and "Conte" the other 5. The reason
  // phrase stays "OK" even for a 404.
  EXPECT_EQ(testutil::httpGet(port, "/missing").substr(0, 22), "HTTP/1.1 404 OK\r\nConte");
}

TEST_F(HttpServerTest, EmptyResponseWritesNothing) {
  std::atomic<int> calls{0};
  server->registerGet("/close", [&](struct mg_connection*) {
    ++calls;
    return FennHTTPServer::makeEmptyResponse();
  });
  bool connected = false;
  std::string raw = testutil::httpRoundTrip(port, "GET /close HTTP/1.1\r\nHost: x\r\n\r\n", &connected);
  // Together with the call count, this shows that the empty answer came from a handler that ran
  // once over a real connection.
  EXPECT_TRUE(connected);
  EXPECT_EQ(raw, "");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpServerTest, ParametersReachHandlerAndMethodsAreSeparate) {
  server->registerGet("/item/:id", [](struct mg_connection* conn) {
    const auto* params = FennHTTPServer::requestParams(conn);
    return FennHTTPServer::makeJsonResponse(params ? "\"" + params->at("id") + "\"" : "null");
  });
  // Same pattern as the GET route above; the two answers show that the method picks the handler.
  server->registerPost("/item/:id", [](struct mg_connection*) { return FennHTTPServer::makeJsonResponse("\"post\""); });
  EXPECT_EQ(testutil::httpBody(testutil::httpGet(port, "/item/42")), "\"42\"");
  EXPECT_EQ(testutil::httpBody(testutil::httpPost(port, "/item/7", "")), "\"post\"");
}

TEST_F(HttpServerTest, UnhandledPathsAndThrowingHandlersAreLeftToCivetweb) {
  server->registerGet("/only-get", tagged("g"));
  server->registerGet("/boom", [](struct mg_connection*) -> std::unique_ptr<FennHTTPServer::HTTPResponse> {
    throw std::runtime_error("handler failed");
  });
  // civetweb answers these itself; none of them gets our fixed head.
  for (const std::string& raw : {testutil::httpGet(port, "/nowhere"), testutil::httpGet(port, "/only-get/sub"),
                                 testutil::httpPost(port, "/only-get", "x=1"), testutil::httpGet(port, "/boom")}) {
    // Also guards the substr below, which throws if the answer is shorter than nine characters.
    // The status code starts at index 9, right after "HTTP/1.1 ".
    ASSERT_EQ(raw.rfind("HTTP/1.1 ", 0), 0u) << raw;
    EXPECT_EQ(raw.find("Access-Control-Allow-Origin"), std::string::npos) << raw;
    EXPECT_NE(raw.substr(9, 3), "200") << raw;
  }
  // The server still works afterwards.
  EXPECT_EQ(testutil::httpBody(testutil::httpGet(port, "/only-get")), "g");
}

TEST(HttpServerStartTest, BusyPortIsReportedNotThrown) {
  FennHTTPServer first(0);
  ASSERT_TRUE(first.isRunning());
  // The first server still holds this port, so the second one cannot bind it.
  FennHTTPServer second(first.getListeningPort());
  EXPECT_FALSE(second.isRunning());
  EXPECT_EQ(second.getListeningPort(), -1);
  second.registerGet("/x", tagged("x"));  // harmless without a running server
}

TEST(HttpServerStopTest, AnswerOfRunningHandlerSurvivesDestructionItTriggered) {
  // The handler wakes the owner, which destroys the server at once (as the connect task does
  // after a hand-over): the answer must still go out whole.
  auto server = std::make_unique<FennHTTPServer>(0);
  ASSERT_TRUE(server->isRunning());
  int port = server->getListeningPort();
  velora::WrappedSemaphore woken(0);
  server->registerPost("/hand-over", [&](struct mg_connection*) {
    // Given before the response is built, so the owner may start destroying the server while this
    // handler is still running. The large body makes a cut-off answer show up.
    woken.give();
    return FennHTTPServer::makeJsonResponse(std::string(20000, 'x'));
  });
  std::string raw;
  // The client needs its own thread because it waits for the answer while this thread destroys the
  // server. The string it fills is read only after the join.
  std::thread client([&] { raw = testutil::httpPost(port, "/hand-over", "a=1"); });
  ASSERT_EQ(woken.wait(), 0);
  server.reset();
  client.join();
  EXPECT_EQ(testutil::httpBody(raw), std::string(20000, 'x'));
}
