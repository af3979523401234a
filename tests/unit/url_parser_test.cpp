/*
 * Checks both forms of the URL parser. The one-argument form returns the scheme, host, port and
 * path separately and throws on a URL it cannot use, while the two-argument form splits the text
 * into a caller's vector and leaves that vector empty on failure. The first two tests run tables
 * of URLs under a trace, so a failure names its URL.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "URLParser.h"

using velora::URLParser;

TEST(URLParser, SplitsUsableUrls) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    // The port written in the URL, else 80 for http and 443 for the other schemes listed.
    int port;
    // Includes the query: with no path before it, "?alt=json" becomes "/?alt=json".
    const char* path;
  };
  const Case cases[] = {
      {"https://api.example.com", "https", "api.example.com", 443, "/"},
      {"https://api.example.com/", "https", "api.example.com", 443, "/"},
      {"http://api.example.com", "http", "api.example.com", 80, "/"},
      {"https://api.example.com?alt=json", "https", "api.example.com", 443, "/?alt=json"},
      {"http://cdn.example.com:8080/audio/ab12?token=x&y=1", "http", "cdn.example.com", 8080, "/audio/ab12?token=x&y=1"},
      {"https://a.example.com/v1/x?alt=json&product=9#frag", "https", "a.example.com", 443, "/v1/x?alt=json&product=9"},
      // Without a query a fragment stays in the path.
      {"https://a.example.com/page#frag", "https", "a.example.com", 443, "/page#frag"},
      {"httpx://a.example.com/p", "httpx", "a.example.com", 443, "/p"},
      {"https://127.0.0.1:18443/blob.bin", "https", "127.0.0.1", 18443, "/blob.bin"},
      // A host that also occurs in the scheme is found after "://".
      {"http://h/x", "http", "h", 80, "/x"},
      {"http://tp:81/p", "http", "tp", 81, "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    URLParser url = URLParser::parse(c.url);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
  }
}

TEST(URLParser, UnusableUrlsThrowInvalidUrl) {
  // Each of these three has one overlong component, the rest being short, so each length check is
  // exercised alone.
  const std::string longPath = "https://a.example.com/" + std::string(600, 'p');
  const std::string longHost = "https://" + std::string(600, 'h') + "/";
  const std::string longQuery = "https://a.example.com/p?" + std::string(600, 'q');
  const std::vector<std::string> urls = {
      "HTTPS://a.example.com/",  // the scheme is matched in lower case
      "ftp://a.example.com/",    "a.example.com/path",   "https://",
      "https:///path",           "",                     "http://a.example.com:abc/",
      "http://a.example.com:/",  "http://a.example.com:99999/",
      "http://a.example.com:0/", "http://a.example.com:-1/", "http://:80/",
      longPath,                  longHost,               longQuery,
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url.substr(0, 60));
    try {
      URLParser::parse(url);
      // Reached only when the parse returned; it records the failure without leaving the loop, so
      // the remaining URLs still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid URL");
    }
  }
  // Components of exactly 512 characters are still usable.
  const std::string path512 = "/" + std::string(512, 'p');
  // The slash comes on top of the 512, so this path has 513 characters.
  EXPECT_EQ(URLParser::parse("https://a.example.com" + path512).path, path512);
}

TEST(URLParser, FillsTheSixParts) {
  std::vector<std::string> parts;
  // The port stays with the host, the query keeps its "?" and the fragment loses its "#".
  URLParser::parse("https://a.example.com:8443/p/q?x=1#top", parts);
  const std::vector<std::string> expected = {"https://a.example.com:8443/p/q?x=1#top", "https", "a.example.com:8443",
                                             "/p/q", "?x=1", "top"};
  EXPECT_EQ(parts, expected);

  // The vector still holds the previous six parts, which must be replaced, not appended to.
  URLParser::parse("https://a.example.com", parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"https://a.example.com", "https", "a.example.com", "/", "", ""}));

  URLParser::parse("mailto:someone", parts);
  EXPECT_TRUE(parts.empty());
}
