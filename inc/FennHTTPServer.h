#pragma once

#include <CivetServer.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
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
 * Requests are dispatched one at a time (responseMutex), so handlers never run in parallel.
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

  using CivetHandler::handleGet;
  using CivetHandler::handlePost;
  bool handleGet(CivetServer* server, struct mg_connection* conn) override;
  bool handlePost(CivetServer* server, struct mg_connection* conn) override;

  bool isRunning() const { return server != nullptr; }
  // The port actually bound (differs from the requested one only when that was 0); -1 if not running.
  int getListeningPort();

 private:
  bool dispatch(Router& router, struct mg_connection* conn);

  std::unique_ptr<CivetServer> server;
  std::vector<std::string> civetWebOptions;
  int serverPort;
  Router getRequestsRouter;
  Router postRequestsRouter;
  // Serialises the dispatch of requests (handlers and writing the answer). Handlers run with
  // it held and take only their own components' locks under it (the login blob's, the
  // logger's); nothing that waits for the server is ever called under it.
  std::mutex responseMutex;
  // Set when the server is being destroyed: no new dispatch starts, the running one finishes.
  std::atomic<bool> stopping{false};

  // Guards civetweb's library initialisation and release (process-wide counts); taken alone.
  static std::mutex initMutex;
};

}  // namespace velora
