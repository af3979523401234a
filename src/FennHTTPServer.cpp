#include "FennHTTPServer.h"

#include <civetweb.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "Logger.h"

namespace velora {

std::mutex FennHTTPServer::initMutex;

FennHTTPServer::HTTPResponse::~HTTPResponse() { free(body); }

std::vector<std::string> FennHTTPServer::Router::split(const std::string& text, const std::string& delimiter) {
  // Pieces between the delimiters: an empty piece before a leading delimiter (or between two
  // delimiters) is kept, an empty rest after the last delimiter is not.
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (size_t hit = text.find(delimiter); hit != std::string::npos; hit = text.find(delimiter, start)) {
    pieces.push_back(text.substr(start, hit - start));
    start = hit + delimiter.size();
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

void FennHTTPServer::Router::insert(const std::string& route, HTTPHandler handler) {
  RouterNode* node = &root;
  for (std::string piece : split(route, "/")) {
    if (!piece.empty() && piece[0] == ':') {
      node->isParam = true;
      node->paramName = piece.substr(1);
      piece.clear();
    } else if (!piece.empty() && piece[0] == '*') {
      node->isCatchAll = true;
      node->value = std::move(handler);
      return;
    }
    auto& child = node->children[piece];
    if (!child) child = std::make_unique<RouterNode>();
    node = child.get();
  }
  node->value = std::move(handler);
}

std::pair<FennHTTPServer::HTTPHandler, FennHTTPServer::Params> FennHTTPServer::Router::find(
    const std::string& path) const {
  Params params;
  const RouterNode* node = &root;
  for (const std::string& piece : split(path, "/")) {
    auto exact = node->children.find(piece);
    if (exact != node->children.end()) {
      node = exact->second.get();
    } else if (node->isParam) {
      params[node->paramName] = piece;
      auto paramChild = node->children.find("");
      if (paramChild == node->children.end()) return {HTTPHandler(), params};
      node = paramChild->second.get();
    } else if (node->isCatchAll) {
      params["**"] = "*";
      return {node->value, params};
    } else {
      return {HTTPHandler(), params};
    }
  }
  return {node->value, params};
}

namespace {
// civetweb reports why it could not start (a busy port, say) only through this callback.
int logCivetMessage(const struct mg_connection* /*conn*/, const char* message) {
  VELORA_LOG(error, "HttpServer", "civetweb: %s", message);
  return 1;
}
}  // namespace

FennHTTPServer::FennHTTPServer(int port) : serverPort(port) {
  std::lock_guard<std::mutex> lock(initMutex);
  mg_init_library(0);
  VELORA_LOG(info, "HttpServer", "Server listening on port %d", serverPort);
  civetWebOptions = {"listening_ports", std::to_string(serverPort), "num_threads", "4"};
  CivetCallbacks callbacks;
  callbacks.log_message = &logCivetMessage;
  try {
    server = std::make_unique<CivetServer>(civetWebOptions, &callbacks, nullptr);
  } catch (const std::exception& e) {
    VELORA_LOG(error, "HttpServer", "Failed to start the HTTP server on port %d: %s", serverPort, e.what());
    server.reset();
  }
}

FennHTTPServer::~FennHTTPServer() {
  // Let a request that is being dispatched write its answer first (its handler may be what
  // woke the owner that now destroys the server): civetweb drops writes once it stops.
  stopping = true;
  { std::lock_guard<std::mutex> wait(responseMutex); }
  server.reset();  // stops civetweb's threads: no handler runs after this
  std::lock_guard<std::mutex> lock(initMutex);
  mg_exit_library();
}

int FennHTTPServer::getListeningPort() {
  if (!server) return -1;
  auto ports = server->getListeningPorts();
  return ports.empty() ? -1 : ports[0];
}

namespace {
// civetweb matches handler paths literally (a path also covers everything below it), so a
// route with a ":param" or "*" segment is registered with civetweb by its literal part in
// front of that segment; the router then decides.
std::string civetPrefix(const std::string& route) {
  size_t cut = route.size();
  for (size_t i = 0; i + 1 < route.size(); ++i) {
    if (route[i] == '/' && (route[i + 1] == ':' || route[i + 1] == '*')) {
      cut = i;
      break;
    }
  }
  std::string prefix = route.substr(0, cut);
  return prefix.empty() ? "/" : prefix;
}
}  // namespace

void FennHTTPServer::registerGet(const std::string& route, HTTPHandler handler) {
  if (server) server->addHandler(civetPrefix(route), this);
  getRequestsRouter.insert(route, std::move(handler));
}

void FennHTTPServer::registerPost(const std::string& route, HTTPHandler handler) {
  if (server) server->addHandler(civetPrefix(route), this);
  postRequestsRouter.insert(route, std::move(handler));
}

std::unique_ptr<FennHTTPServer::HTTPResponse> FennHTTPServer::makeJsonResponse(const std::string& json, int status) {
  auto response = std::make_unique<HTTPResponse>();
  response->body = static_cast<uint8_t*>(malloc(json.size() + 1));
  if (response->body != nullptr) {
    memcpy(response->body, json.c_str(), json.size() + 1);
    response->bodySize = json.size();
  }
  response->headers["Content-Type"] = "application/json";
  response->status = status;
  return response;
}

std::unique_ptr<FennHTTPServer::HTTPResponse> FennHTTPServer::makeEmptyResponse() {
  return std::make_unique<HTTPResponse>();
}

const FennHTTPServer::Params* FennHTTPServer::requestParams(struct mg_connection* conn) {
  return static_cast<const Params*>(mg_get_user_connection_data(conn));
}

bool FennHTTPServer::handleGet(CivetServer* /*server*/, struct mg_connection* conn) {
  return dispatch(getRequestsRouter, conn);
}

bool FennHTTPServer::handlePost(CivetServer* /*server*/, struct mg_connection* conn) {
  return dispatch(postRequestsRouter, conn);
}

bool FennHTTPServer::dispatch(Router& router, struct mg_connection* conn) {
  std::lock_guard<std::mutex> lock(responseMutex);
  if (stopping) return false;
  const struct mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr || info->local_uri == nullptr) return false;
  auto found = router.find(info->local_uri);
  if (!found.first) return false;

  // The parameter map lives for this dispatch only; the pointer is cleared again below so
  // the connection never holds a dangling one.
  Params params = std::move(found.second);
  mg_set_user_connection_data(conn, &params);
  std::unique_ptr<HTTPResponse> response;
  try {
    response = found.first(conn);
  } catch (const std::exception& e) {
    mg_set_user_connection_data(conn, nullptr);
    VELORA_LOG(error, "HttpServer", "Exception occured in handler: %s", e.what());
    return false;
  }
  mg_set_user_connection_data(conn, nullptr);

  if (!response || response->body == nullptr) return true;
  auto contentType = response->headers.find("Content-Type");
  mg_printf(conn,
            "HTTP/1.1 %d OK\r\nContent-Type: %s\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n",
            response->status, contentType == response->headers.end() ? "" : contentType->second.c_str());
  mg_write(conn, response->body, response->bodySize);
  return true;
}

}  // namespace velora
