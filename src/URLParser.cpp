/*
 * Splits http-style URLs into scheme, host, port and path with bounded sscanf scans. The vector
 * overload works left to right, each scan after the host starting where the previous piece ended,
 * and reports failure by emptying the vector. The string overload turns that into an exception,
 * then separates the port from the host and joins the query to the path.
 */
#include "URLParser.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace velora {

namespace {

// Must equal the 512 written in the sscanf formats; buffers add one byte for the terminator.
constexpr size_t kMaxComponent = 512;

// True when a component scanned with a 512-character limit was cut short: it filled the
// limit and the text goes on with a character that does not end the component.
bool wasCut(const std::string& component, const char* after, const char* terminators) {
  if (component.size() < kMaxComponent) return false;
  return *after != '\0' && strchr(terminators, *after) == nullptr;
}

bool isValidPort(const std::string& text, int* port) {
  // Five digits at most keep value below 100000, so the int cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

void URLParser::parse(const char* text, std::vector<std::string>& parts) {
  parts.assign(6, "");
  if (text == nullptr) {
    parts.clear();
    return;
  }
  char buffer[kMaxComponent + 1];
  const size_t textLen = strlen(text);

  parts[0] = text;

  buffer[0] = '\0';
  if (sscanf(text, "%512[^:]:/", buffer) >= 1) parts[1] = buffer;

  buffer[0] = '\0';
  // The suppressed %* field is not counted, so 1 means the host was read, which also proves that
  // "://" is present for the find below.
  if (sscanf(text, "htt%*[^:]://%512[^/#?]", buffer) == 1) parts[2] = buffer;
  if (parts[1].empty() || parts[2].empty()) {
    parts.clear();
    return;
  }

  // The authority is searched after the "://", so that a short host that also occurs in the
  // scheme ("h", "tp") is not found there.
  size_t authorityStart = parts[0].find(parts[2], parts[0].find("://") + 3);
  size_t pos = authorityStart + parts[2].size();
  if (wasCut(parts[2], text + pos, "/#?")) {
    parts.clear();
    return;
  }

  buffer[0] = '\0';
  bool hasPath = sscanf(text + pos, "/%512[^?]", buffer) == 1;
  if (hasPath) {
    parts[3] = buffer;
    if (wasCut(parts[3], text + pos + 1 + parts[3].size(), "?")) {
      parts.clear();
      return;
    }
  } else if (pos < textLen && text[pos] != '?' && text[pos] != '#') {
    pos++;  // a lone trailing "/"
  }

  size_t queryPos = hasPath ? pos + parts[3].size() + 1 : pos;
  buffer[0] = '\0';
  bool hasQuery = queryPos <= textLen && sscanf(text + queryPos, "?%512[^#]", buffer) == 1;
  if (hasQuery) {
    parts[4] = buffer;
    if (wasCut(parts[4], text + queryPos + 1 + parts[4].size(), "#")) {
      parts.clear();
      return;
    }
  }

  size_t fragmentPos = hasQuery ? queryPos + parts[4].size() + 1 : queryPos;
  buffer[0] = '\0';
  if (fragmentPos <= textLen && sscanf(text + fragmentPos, "#%512s", buffer) == 1) parts[5] = buffer;

  // The delimiters go back only now, because the offsets above count the bare lengths.
  parts[3] = "/" + parts[3];
  if (!parts[4].empty()) parts[4] = "?" + parts[4];
}

URLParser URLParser::parse(const std::string& url) {
  URLParser result;
  std::vector<std::string> parts(6);
  parse(url.c_str(), parts);
  if (parts.size() <= 2) throw std::invalid_argument("Invalid URL");

  result.scheme = parts[1];
  result.host = parts[2];
  result.path = parts[3] + parts[4];

  size_t colon = result.host.find(':');
  if (colon != std::string::npos) {
    int port = -1;
    if (!isValidPort(result.host.substr(colon + 1), &port)) throw std::invalid_argument("Invalid URL");
    result.port = port;
    result.host = result.host.substr(0, colon);
  }
  if (result.host.empty()) throw std::invalid_argument("Invalid URL");
  // A port still at -1 was not given in the URL.
  if (result.port == -1) result.port = result.scheme == "http" ? 80 : 443;
  return result;
}

}  // namespace velora
