#include "FennHTTPServer.h"

#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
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
  // Keep-alive stays off: every connection ends after its answer, so no idle connection ever
  // holds one of the four workers.
  civetWebOptions = {"listening_ports",    std::to_string(serverPort),        "num_threads", "4",
                     "request_timeout_ms", std::to_string(REQUEST_TIMEOUT_MS), "enable_keep_alive", "no"};
  CivetCallbacks callbacks;
  callbacks.log_message = &logCivetMessage;
  try {
    server = std::make_unique<CivetServer>(civetWebOptions, &callbacks, nullptr);
  } catch (const std::exception& e) {
    VELORA_LOG(error, "HttpServer", "Failed to start the HTTP server on port %d: %s", serverPort, e.what());
    server.reset();
  }
  if (server) deferAcceptUntilData();
}

void FennHTTPServer::deferAcceptUntilData() {
  // civetweb gives each accepted connection to one of its four workers, which then waits for
  // the request head. Connections that never send anything would hold every worker; with
  // TCP_DEFER_ACCEPT the kernel hands a connection to accept() only once data has arrived.
  // civetweb does not expose its listening socket, so it is looked up among this process's
  // descriptors: a listening TCP socket bound to the server's port.
  int port = getListeningPort();
  int seconds = (REQUEST_TIMEOUT_MS + 999) / 1000;
  bool done = false;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (struct dirent* entry = readdir(dir)) {
      char* end = nullptr;
      long fd = strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
      struct stat st;
      int listening = 0;
      socklen_t len = sizeof(listening);
      struct sockaddr_in addr;
      socklen_t addrLen = sizeof(addr);
      if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
          getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
          getsockname(static_cast<int>(fd), reinterpret_cast<struct sockaddr*>(&addr), &addrLen) != 0 ||
          addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
        continue;
      }
      done = setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds)) == 0 || done;
    }
    closedir(dir);
  }
  if (!done) {
    VELORA_LOG(error, "HttpServer", "Cannot defer accepting connections on port %d: silent clients can hold the workers",
               port);
  }
}

FennHTTPServer::~FennHTTPServer() {
  // Let a request that is being answered write its answer first (its handler may be what
  // woke the owner that now destroys the server): civetweb drops writes once it stops.
  {
    std::unique_lock<std::mutex> lock(stateMutex);
    stopping = true;
    stateChanged.wait(lock, [this] { return answering == 0; });
  }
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
  {
    std::lock_guard<std::mutex> lock(routesMutex);
    getRequestsRouter.insert(route, std::move(handler));
  }
  if (server) server->addHandler(civetPrefix(route), this);
}

void FennHTTPServer::registerPost(const std::string& route, HTTPHandler handler) {
  {
    std::lock_guard<std::mutex> lock(routesMutex);
    postRequestsRouter.insert(route, std::move(handler));
  }
  if (server) server->addHandler(civetPrefix(route), this);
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

namespace {
// What a dispatch attaches to its connection for the handler.
struct RequestData {
  FennHTTPServer::Params params;
  std::string body;
};
}  // namespace

const FennHTTPServer::Params* FennHTTPServer::requestParams(struct mg_connection* conn) {
  const auto* data = static_cast<const RequestData*>(mg_get_user_connection_data(conn));
  return data != nullptr ? &data->params : nullptr;
}

const std::string* FennHTTPServer::requestBody(struct mg_connection* conn) {
  const auto* data = static_cast<const RequestData*>(mg_get_user_connection_data(conn));
  return data != nullptr ? &data->body : nullptr;
}

bool FennHTTPServer::handleGet(CivetServer* /*server*/, struct mg_connection* conn) {
  return dispatch(getRequestsRouter, conn, false);
}

bool FennHTTPServer::handlePost(CivetServer* /*server*/, struct mg_connection* conn) {
  return dispatch(postRequestsRouter, conn, true);
}

FennHTTPServer::BodyResult FennHTTPServer::readBody(struct mg_connection* conn, std::string* body) {
  const struct mg_request_info* info = mg_get_request_info(conn);
  long long length = info != nullptr ? info->content_length : -1;
  if (length <= 0) return BodyResult::Complete;
  if (length > MAX_BODY_SIZE) {
    // Refused before a byte of it is read, so a huge announced body costs no memory.
    VELORA_LOG(error, "HttpServer", "Request body of %lld bytes exceeds the limit of %lld bytes, refused (413)",
               length, MAX_BODY_SIZE);
    return BodyResult::TooLarge;
  }
  body->assign(static_cast<size_t>(length), '\0');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BODY_TIMEOUT_MS);
  size_t got = 0;
  bool late = false;
  while (got < body->size()) {
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      if (stopping) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      break;
    }
    // One byte per call: civetweb returns from a read only when all requested bytes arrived
    // or the client paused for REQUEST_TIMEOUT_MS, so a client that trickles its bytes could
    // stretch a larger read without end. Bytes civetweb already holds cost no system call.
    int n = mg_read(conn, &(*body)[got], 1);
    if (n <= 0) {
      late = std::chrono::steady_clock::now() >= deadline;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got == body->size()) return BodyResult::Complete;
  body->clear();
  if (late) {
    VELORA_LOG(error, "HttpServer", "Request body not complete within %d ms (%zu of %lld bytes), refused (408)",
               BODY_TIMEOUT_MS, got, length);
    return BodyResult::TimedOut;
  }
  VELORA_LOG(error, "HttpServer", "Request body ended after %zu of %lld bytes, refused", got, length);
  return BodyResult::Ended;
}

bool FennHTTPServer::dispatch(Router& router, struct mg_connection* conn, bool withBody) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (stopping) return false;
  }
  const struct mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr || info->local_uri == nullptr) return false;
  std::pair<HTTPHandler, Params> found;
  {
    std::lock_guard<std::mutex> lock(routesMutex);
    found = router.find(info->local_uri);
  }
  if (!found.first) return false;

  // The request data lives for this dispatch only; the pointer is cleared again below so
  // the connection never holds a dangling one.
  RequestData data;
  data.params = std::move(found.second);
  if (withBody) {
    switch (readBody(conn, &data.body)) {
      case BodyResult::Complete:
        break;
      case BodyResult::TooLarge:
        mg_send_http_error(conn, 413, "%s", "Request body too large");
        return true;
      case BodyResult::TimedOut:
        mg_send_http_error(conn, 408, "%s", "Request body not complete in time");
        return true;
      case BodyResult::Ended:
        return true;  // the client is gone: nobody to answer
    }
  }

  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (stopping) return false;
    ++answering;
  }
  struct Answering {
    FennHTTPServer* self;
    ~Answering() {
      std::lock_guard<std::mutex> lock(self->stateMutex);
      --self->answering;
      self->stateChanged.notify_all();
    }
  } answeringGuard{this};

  mg_set_user_connection_data(conn, &data);
  std::unique_ptr<HTTPResponse> response;
  try {
    std::lock_guard<std::mutex> lock(responseMutex);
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
