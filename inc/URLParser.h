#pragma once

#include <string>
#include <vector>

namespace velora {

/**
 * Splits an absolute http/https URL into what a request needs: host, port (explicit, or 80
 * for "http" and 443 otherwise), scheme and the request target (path plus "?query"; a
 * fragment is dropped). Every component is limited to 512 characters.
 */
class URLParser {
 public:
  std::string host;
  int port = -1;
  std::string scheme = "http";
  std::string path;

  // Throws std::invalid_argument("Invalid URL") for an unusable URL: not "htt…://", an empty
  // host, a port that is not a number from 1 to 65535, or a component over 512 characters.
  static URLParser parse(const std::string& url);

  // Fills parts with six strings: whole URL, scheme, authority (host[:port]), path ("/" at
  // least), query ("?…" or empty) and fragment; leaves parts empty for an unusable URL.
  static void parse(const char* text, std::vector<std::string>& parts);
};

}  // namespace velora
