#include "HTTPClient.h"

#include <cctype>
#include <climits>

namespace velora {

namespace {

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A decimal number that fits an int, digits only; false for anything else ("*", "", "12x").
bool parseDecimal(const std::string& text, int* value) {
  if (text.empty()) return false;
  long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
    if (result > INT_MAX) return false;
  }
  *value = static_cast<int>(result);
  return true;
}

// True when a Connection header value lists the "close" option (options are
// comma-separated and case-insensitive).
bool containsCloseToken(const std::string& value) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    size_t a = start, b = end;
    while (a < b && (value[a] == ' ' || value[a] == '\t')) a++;
    while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t')) b--;
    if (b - a == 5) {
      std::string token = value.substr(a, 5);
      for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (token == "close") return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

using Response = HTTPClient::Response;

Response::~Response() {
  // The stream buffer flushes and closes an open socket; a dead one is just released.
  socketStream.rdbuf()->close();
}

bool Response::headersAreSafe(const Headers& headers) {
  for (size_t i = 0; i < headers.size(); i++) {
    if (hasLineBreak(headers[i].first) || hasLineBreak(headers[i].second)) {
      // Neither the name nor the value is printed: the value may be a credential.
      VELORA_LOG(error, "velora", "Request refused: header %d contains CR or LF", static_cast<int>(i));
      return false;
    }
  }
  return true;
}

void Response::startExchange() {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(exchangeMs);
  if (hardDeadline != std::chrono::steady_clock::time_point{} && hardDeadline < until) until = hardDeadline;
  socketStream.rdbuf()->setDeadline(until);
}

int Response::connect(const std::string& url) {
  URLParser parsed = URLParser::parse(url);
  host = parsed.host;
  port = parsed.port;
  scheme = parsed.scheme;
  path = parsed.path;
  peerCloses = false;
  startExchange();
  return socketStream.open(host, port, scheme == "https");
}

void Response::get(const std::string& url, const Headers& headers) { rawRequest(url, "GET", {}, headers); }

void Response::post(const std::string& url, const Headers& headers, const std::vector<uint8_t>& body) {
  rawRequest(url, "POST", body, headers);
}

void Response::failHead() {
  status = 0;
  headerSize = 0;
  contentSize = 0;
  hasContentLength = false;
  headerList.clear();
  bodyBytes.clear();
}

void Response::rawRequest(const std::string& url, const std::string& method, const std::vector<uint8_t>& body,
                          const Headers& headers) {
  URLParser parsed = URLParser::parse(url);
  host = parsed.host;
  port = parsed.port;
  scheme = parsed.scheme;
  path = parsed.path;

  // The answer of this request replaces everything known about the previous one.
  failHead();
  if (!headersAreSafe(headers)) return;
  if (hasLineBreak(path) || hasLineBreak(host)) {
    VELORA_LOG(error, "velora", "Request refused: URL contains CR or LF");
    return;
  }

  // A new exchange on a kept-alive connection gets its own deadline.
  startExchange();
  if (peerCloses) {
    // The server closes the connection after its last answer (a cap on requests per
    // connection): this request goes out on a new one.
    peerCloses = false;
    if (socketStream.open(host, port, scheme == "https") != 0) {
      VELORA_LOG(error, "velora", "Failed to connect to %s", logSafe(host).c_str());
      return;
    }
  }
  socketStream.clear();
  socketStream << method << " " << path << " HTTP/1.1\r\n";
  socketStream << "Host: " << host << ":" << port << "\r\n";
  socketStream << "Connection: keep-alive\r\n";
  socketStream << "Accept: */*\r\n";
  if (!body.empty()) socketStream << "Content-Length: " << body.size() << "\r\n";
  for (const auto& header : headers) socketStream << header.first << ": " << header.second << "\r\n";
  socketStream << "\r\n";
  if (!body.empty()) socketStream.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  socketStream.flush();

  readResponseHeaders();
}

void Response::readResponseHeaders() {
  status = 0;
  headerSize = 0;
  contentSize = 0;
  hasContentLength = false;
  headerList.clear();

  size_t numHeaders = 0;
  for (;;) {
    const size_t previous = static_cast<size_t>(headerSize);
    const std::streamsize room = static_cast<std::streamsize>(HTTP_BUF_SIZE) - headerSize;
    socketStream.getline(headerBuffer + headerSize, room, '\n');
    const std::streamsize count = socketStream.gcount();
    const bool lineComplete = socketStream.good();
    const bool bufferFull = socketStream.fail() && !socketStream.eof() && count == room - 1;
    headerSize += static_cast<int>(count);
    if (lineComplete && headerSize >= 1) {
      // getline stored a terminator in place of the line feed: put the line feed back.
      headerBuffer[headerSize - 1] = '\n';
    }
    if (bufferFull) {
      // A line longer than the room left: the head cannot fit.
      VELORA_LOG(error, "velora", "Response too large");
      return;
    }
    if (count == 0 && (socketStream.fail() || socketStream.eof())) {
      VELORA_LOG(error, "velora", "Socket stream failed while reading response headers");
      return;
    }

    int minorVersion = 0;
    int parsedStatus = 0;
    const char* message = nullptr;
    size_t messageLen = 0;
    numHeaders = MAX_HEADERS;
    int result = phr_parse_response(headerBuffer, static_cast<size_t>(headerSize), &minorVersion, &parsedStatus, &message,
                                    &messageLen, phHeaders, &numHeaders, previous);
    if (result > 0) {
      status = parsedStatus;
      break;
    }
    if (result == -1) {
      VELORA_LOG(error, "velora", "Cannot parse http response");
      return;
    }
    if (headerSize >= static_cast<int>(HTTP_BUF_SIZE)) {
      VELORA_LOG(error, "velora", "Response too large");
      return;
    }
    if (!lineComplete) {
      // The peer ended the connection in the middle of a line.
      VELORA_LOG(error, "velora", "Socket stream failed while reading response headers");
      return;
    }
  }

  for (size_t i = 0; i < numHeaders; i++) {
    headerList.emplace_back(std::string(phHeaders[i].name, phHeaders[i].name_len),
                            std::string(phHeaders[i].value, phHeaders[i].value_len));
  }

  peerCloses = containsCloseToken(header("connection"));

  std::string lengthText = header("content-length");
  if (!lengthText.empty()) {
    hasContentLength = true;
    int length = 0;
    if (!parseDecimal(lengthText, &length) || length < 1) {
      contentSize = 0;
      hasContentLength = false;
      VELORA_LOG(error, "velora", "Invalid content-length: %d", length);
    } else {
      contentSize = length;
    }
  }
}

std::string Response::header(const std::string& name) const {
  for (const auto& entry : headerList) {
    if (entry.first.size() != name.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; i++) {
      equal = std::tolower(static_cast<unsigned char>(entry.first[i])) == static_cast<unsigned char>(name[i]);
    }
    if (equal) return entry.second;
  }
  return "";
}

int Response::contentLength() const { return contentSize; }

int Response::totalLength() const {
  std::string range = header("content-range");
  size_t slash = range.find('/');
  int total = 0;
  if (slash == std::string::npos || !parseDecimal(range.substr(slash + 1), &total)) return contentSize;
  return total;
}

void Response::readRawBody() {
  if (contentSize == 0 || !bodyBytes.empty()) return;
  if (contentSize > MAX_BODY_SIZE) {
    VELORA_LOG(error, "velora", "Response body of %d bytes is over the %d-byte limit, not read", contentSize,
               MAX_BODY_SIZE);
    // The unread body would be taken for the next answer's head: the connection is dropped.
    contentSize = 0;
    hasContentLength = false;
    socketStream.rdbuf()->close();
    socketStream.setstate(std::ios_base::failbit);
    return;
  }
  bodyBytes.resize(static_cast<size_t>(contentSize));
  socketStream.read(reinterpret_cast<char*>(bodyBytes.data()), contentSize);
  const std::streamsize got = socketStream.gcount();
  if (got != contentSize) {
    // A peer that stalled or closed: part of a body is no answer.
    VELORA_LOG(error, "velora", "Response body cut short: %d of %d bytes", static_cast<int>(got), contentSize);
    bodyBytes.clear();
    contentSize = 0;
    hasContentLength = false;
    socketStream.rdbuf()->close();
    socketStream.setstate(std::ios_base::failbit);
  }
}

std::string Response::body() {
  readRawBody();
  return std::string(bodyBytes.begin(), bodyBytes.end());
}

}  // namespace velora
