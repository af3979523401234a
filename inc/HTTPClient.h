#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Logger.h"
#include "SocketStream.h"
#include "URLParser.h"
#include "picohttpparser_decl.h"

namespace velora {

/**
 * Small HTTP/1.1 client. One Response is one connection (plain for "http", TLS for "https")
 * on which any number of requests can be sent in turn; the head of each answer is parsed,
 * the body is either read whole with body() or streamed by the caller from stream().
 * Nothing follows redirects, decodes chunked bodies or retries.
 */
class HTTPClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Every exchange has a deadline, so that no peer, however slowly it trickles, holds a
  // caller: opening a connection (TCP connect, at most Socket::kConnectTimeoutMs of it, and
  // the TLS handshake) and each request with its answer (request written, head and body
  // read) must each be complete within kExchangeTimeoutMs, and no single read or write waits
  // more than Socket::kIdleTimeoutMs. A stalled exchange fails like a lost connection: no
  // head (status 0), or a body cut short.
  static constexpr int kExchangeTimeoutMs = 30000;
  // The exchange time-out of the responses created from now on; 0 restores kExchangeTimeoutMs
  // (tests shorten it).
  static void setExchangeTimeout(int timeoutMs) { exchangeTimeoutSetting() = timeoutMs; }
  static int exchangeTimeoutMs() {
    const int value = exchangeTimeoutSetting();
    return value > 0 ? value : kExchangeTimeoutMs;
  }

  class Response {
   public:
    // Largest body that body() reads into memory; larger ones are refused (read them in
    // pieces from stream() instead).
    static constexpr int MAX_BODY_SIZE = 1024 * 1024;
    static constexpr size_t HTTP_BUF_SIZE = 1400;
    static constexpr size_t MAX_HEADERS = 32;

    Response() = default;
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // The connection, the requests and the reading of their answers must all be complete
    // within timeoutMs from now (besides each exchange's own deadline); set before connect().
    void setTimeout(int timeoutMs) {
      hardDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      socketStream.rdbuf()->setDeadline(hardDeadline);
    }

    // Another thread may end this connection at once through `handle` (SocketAbort); set
    // before connect().
    void setAbort(std::shared_ptr<SocketAbort> handle) { socketStream.rdbuf()->setAbort(std::move(handle)); }

    // Parses url (throws std::invalid_argument "Invalid URL") and opens the connection;
    // TLS exactly when the scheme is "https". Returns the socket's open result, 0 on success.
    int connect(const std::string& url);
    // Sends a request on the open connection and reads the head of the answer.
    void get(const std::string& url, const Headers& headers = {});
    void post(const std::string& url, const Headers& headers = {}, const std::vector<uint8_t>& body = {});
    void rawRequest(const std::string& url, const std::string& method, const std::vector<uint8_t>& body,
                    const Headers& headers);

    // Value of the first received header whose lower-cased name equals name (pass it in lower
    // case); empty when there is none.
    std::string header(const std::string& name) const;
    // Status code of the last answer; 0 when its head could not be read.
    int statusCode() const { return status; }
    // Content length of the last answer; 0 when absent, invalid or the head failed.
    int contentLength() const;
    // The total after "/" in "content-range", else contentLength().
    int totalLength() const;
    // Reads the whole body (once) into memory; see MAX_BODY_SIZE. A body cut short (the peer
    // closed, stalled past the deadline) is dropped whole and the connection closed.
    void readRawBody();
    // The body as text; empty for a failed or refused answer.
    std::string body();
    // Headers of the last answer in arrival order, names as received.
    const Headers& headers() const { return headerList; }
    // The connection, for streaming reads of the body.
    SocketStream& stream() { return socketStream; }

    // False (after one error line) when a header name or value holds CR or LF, which would
    // let it add lines to the request head.
    static bool headersAreSafe(const Headers& headers);

   private:
    void readResponseHeaders();
    void failHead();
    // Starts the deadline of one exchange: now + exchangeMs, or the setTimeout
    // deadline when that comes first.
    void startExchange();

    std::string host;
    int port = -1;
    std::string scheme = "http";
    std::string path;
    SocketStream socketStream;
    struct phr_header phHeaders[MAX_HEADERS] = {};
    char headerBuffer[HTTP_BUF_SIZE] = {};
    std::vector<uint8_t> bodyBytes;
    int headerSize = 0;
    int contentSize = 0;
    int status = 0;
    bool hasContentLength = false;
    // The last answer said "Connection: close": the next request opens a new connection.
    bool peerCloses = false;
    Headers headerList;
    int exchangeMs = HTTPClient::exchangeTimeoutMs();
    std::chrono::steady_clock::time_point hardDeadline{};
  };

  class RangeHeader {
   public:
    // ("Range", "bytes=from-to"), both ends inclusive.
    static std::pair<std::string, std::string> range(int from, int to) {
      return {"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)};
    }
  };

  // GET url on a new connection; nullptr when the connection cannot be made or a header is
  // unsafe. Throws std::invalid_argument("Invalid URL") for an unusable URL. With timeoutMs
  // > 0 the whole exchange, reading the body included, must be complete within that time.
  // With an abort handle another thread can end the connection at any point (SocketAbort).
  static std::unique_ptr<Response> get(const std::string& url, const Headers& headers = {}, int timeoutMs = 0,
                                       std::shared_ptr<SocketAbort> abort = nullptr) {
    if (!Response::headersAreSafe(headers)) return nullptr;
    auto response = std::make_unique<Response>();
    if (timeoutMs > 0) response->setTimeout(timeoutMs);
    if (abort) response->setAbort(std::move(abort));
    if (response->connect(url) != 0) {
      VELORA_LOG(error, "velora", "Failed to connect to %s", logSafe(withoutQuery(url)).c_str());
      return nullptr;
    }
    response->get(url, headers);
    return response;
  }

  // POST body to url on a new connection; nullptr as for get.
  static std::unique_ptr<Response> post(const std::string& url, const Headers& headers,
                                        const std::vector<uint8_t>& body) {
    if (!Response::headersAreSafe(headers)) return nullptr;
    auto response = std::make_unique<Response>();
    if (response->connect(url) != 0) return nullptr;
    response->post(url, headers, body);
    return response;
  }

 private:
  // Guards nothing else: the time-out read when a response is created.
  static std::atomic<int>& exchangeTimeoutSetting() {
    static std::atomic<int> value{0};
    return value;
  }
  // Content URLs may carry an access token in their query; logs name the URL without it.
  static std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }
};

}  // namespace velora
