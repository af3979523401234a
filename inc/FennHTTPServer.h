#pragma once

#include <CivetServer.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velora {

/**
 * Small HTTP server on civetweb. Handlers are registered per method and path in two routers;
 * the server writes the status line, a fixed set of headers and the handler's body.
 *
 * Handlers run one at a time (responseMutex), so they never run in parallel; no lock is held
 * while a request's body is read or the answer is written, so a slow or stalled client
 * delays nobody else.
 *
 * Hostile or broken clients are bounded: a connection is handed to a worker only once the
 * client has sent data (silent connections wait in the kernel), the request head must arrive
 * within REQUEST_TIMEOUT_MS, a POST body within BODY_TIMEOUT_MS (else 408) and must not be
 * larger than MAX_BODY_SIZE (else 413, unread). Connections are not kept alive.
 */
class FennHTTPServer : public CivetHandler {
 public:
  struct HTTPResponse {
    HTTPResponse() = default;
    ~HTTPResponse();
    HTTPResponse(const HTTPResponse&) = delete;
    HTTPResponse& operator=(const HTTPResponse&) = delete;

    uint8_t* body = nullptr;  // malloc'd block, freed with the response; may be null
    size_t bodySize = 0;
    std::map<std::string, std::string> headers;
    int status = 200;
  };

  using HTTPHandler = std::function<std::unique_ptr<HTTPResponse>(struct mg_connection* conn)>;
  using Params = std::unordered_map<std::string, std::string>;

  class Router {
   public:
    struct RouterNode {
      std::unordered_map<std::string, std::unique_ptr<RouterNode>> children;
      HTTPHandler value;
      std::string paramName;
      bool isParam = false;
      bool isCatchAll = false;
    };

    // Pieces of `text` between occurrences of `delimiter`; the empty piece before a leading
    // delimiter is kept, an empty piece after a trailing one is not.
    static std::vector<std::string> split(const std::string& text, const std::string& delimiter);

    // ":name" segments are parameters, a "*" segment catches the rest of the path.
    void insert(const std::string& route, HTTPHandler handler);
    // The handler for `path` (empty if none) and the parameters collected on the way.
    std::pair<HTTPHandler, Params> find(const std::string& path) const;

   private:
    RouterNode root;
  };

  // Time for a request's head to arrive once its connection was taken up by a worker.
  static constexpr int REQUEST_TIMEOUT_MS = 5000;
  // Time for the whole body of a request to arrive after its head.
  static constexpr int BODY_TIMEOUT_MS = 5000;
  // Largest request body that is read; larger ones are refused unread.
  static constexpr long long MAX_BODY_SIZE = 64 * 1024;

  // Starts civetweb on `serverPort` (0 lets the system choose; see getListeningPort) with four
  // worker threads. If the port cannot be bound the error is logged and isRunning() is false.
  explicit FennHTTPServer(int serverPort);
  ~FennHTTPServer() override;
  FennHTTPServer(const FennHTTPServer&) = delete;
  FennHTTPServer& operator=(const FennHTTPServer&) = delete;

  void registerGet(const std::string& route, HTTPHandler handler);
  void registerPost(const std::string& route, HTTPHandler handler);

  static std::unique_ptr<HTTPResponse> makeJsonResponse(const std::string& json, int status = 200);
  static std::unique_ptr<HTTPResponse> makeEmptyResponse();

  // Parameters of the route being dispatched, attached to the connection; null outside a handler.
  static const Params* requestParams(struct mg_connection* conn);
  // The body of the request being dispatched, read whole before the handler runs (empty for
  // a request without one); null outside a handler.
  static const std::string* requestBody(struct mg_connection* conn);

  using CivetHandler::handleGet;
  using CivetHandler::handlePost;
  bool handleGet(CivetServer* server, struct mg_connection* conn) override;
  bool handlePost(CivetServer* server, struct mg_connection* conn) override;

  bool isRunning() const { return server != nullptr; }
  // The port actually bound (differs from the requested one only when that was 0); -1 if not running.
  int getListeningPort();

 private:
  enum class BodyResult { Complete, TooLarge, TimedOut, Ended };

  bool dispatch(Router& router, struct mg_connection* conn, bool withBody);
  // Reads the announced body within BODY_TIMEOUT_MS; takes no lock.
  BodyResult readBody(struct mg_connection* conn, std::string* body);
  // Has the kernel hold new connections until their first data arrives.
  void deferAcceptUntilData();

  std::unique_ptr<CivetServer> server;
  std::vector<std::string> civetWebOptions;
  int serverPort;
  // Guards both routers: routes may be registered while the workers already dispatch.
  // Taken alone, never together with another lock of this class.
  std::mutex routesMutex;
  Router getRequestsRouter;
  Router postRequestsRouter;
  // Held while a handler runs, so handlers never run in parallel; never held across socket
  // reads or writes. Taken alone.
  std::mutex responseMutex;
  // Guards `stopping` and `answering`; taken alone. `answering` counts the dispatches past
  // their body read; the destructor waits for it to reach 0 so that an answer whose handler
  // woke the owner still goes out whole.
  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool stopping = false;
  int answering = 0;

  // Guards civetweb's process-wide initialisation and shut-down; taken alone.
  static std::mutex initMutex;
};

}  // namespace velora
