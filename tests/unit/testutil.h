// Shared helpers of the unit tests: log capture, loopback peers, a raw HTTP client, hex and
// JSON helpers. Every test program includes this one header instead of keeping its own copies.
#pragma once

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <pb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"

namespace testutil {

using Bytes = std::vector<uint8_t>;

// Looks at an observable state every 2 ms until it holds or `limit` has passed; its last
// answer.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// ---------------------------------------------------------------------------------------------
// Log capture

// Registers one standard-output logger (tags on, no timestamps) once per test program.
inline void ensureLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    bool none;
    {
      std::lock_guard<std::mutex> lock(velora::fennRegisteredLoggersMutex);
      none = velora::fennRegisteredLoggers.empty();
    }
    if (none) velora::setDefaultLogger(true, false, false);
  });
}

// What fn printed to standard output.
template <typename Fn>
std::string captureStdout(Fn&& fn) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// What fn logged: registers the test logger first, then captures standard output.
template <typename Fn>
std::string captureLog(Fn&& fn) {
  ensureLogger();
  return captureStdout(fn);
}

// What fn printed to standard error (the C modules' diagnostics).
template <typename Fn>
std::string captureStderr(Fn&& fn) {
  fflush(stderr);
  testing::internal::CaptureStderr();
  fn();
  fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// Captures standard output (or error) from construction until take(), for captures that span
// a whole test body; released on every way out of a test. What was captured is printed when
// the test has failed meanwhile (assertion messages went into the capture too).
class ScopedCapture {
 public:
  explicit ScopedCapture(bool err = false) : err_(err) {
    fflush(stdout);
    err_ ? testing::internal::CaptureStderr() : testing::internal::CaptureStdout();
  }
  ~ScopedCapture() {
    if (active_) take();
  }
  std::string take() {
    fflush(stdout);
    active_ = false;
    std::string text = err_ ? testing::internal::GetCapturedStderr() : testing::internal::GetCapturedStdout();
    // Failure messages of assertions made meanwhile went into the capture too.
    if (testing::Test::HasFailure()) printf("---- captured %s:\n%s----\n", err_ ? "stderr" : "stdout", text.c_str());
    return text;
  }

 private:
  bool err_;
  bool active_ = true;
};

// ---------------------------------------------------------------------------------------------
// Bytes, hex, files

inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------
// JSON

struct JsonDeleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The parsed document; null when the text is not JSON.
inline Json parseJson(const std::string& text) { return Json(cJSON_Parse(text.c_str())); }

// The string member `key` of an object, "" when absent or not a string.
inline std::string jsonString(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// The string member `key` of the top-level object of a JSON text.
inline std::string jsonString(const std::string& doc, const char* key) {
  Json root = parseJson(doc);
  return jsonString(root.get(), key);
}

// ---------------------------------------------------------------------------------------------
// Loopback peers

// A listening TCP socket on 127.0.0.1 with a free port; accept() hands out the peer end of
// the next connection (bounded wait), with a receive time-out so that a broken test cannot hang.
class Listener {
 public:
  explicit Listener(int backlog = 4) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { closeListener(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection's peer end, or -1 when none arrives within waitMs.
  int accept(int waitMs = 20000, int recvTimeoutSec = 10) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return -1;
    int peer = ::accept(fd, nullptr, nullptr);
    if (peer >= 0) {
      timeval generous{recvTimeoutSec, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof(generous));
    }
    return peer;
  }
  void closeListener() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  int fd = -1;
  int port = 0;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool canConnect(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// An address that never answers: a listener whose accept queue is full (backlog 0 and one
// connection queued), so the kernel drops every further connection request unanswered.
class SilentListener {
 public:
  SilentListener() : listener(0), filler(connectLoopback(listener.port)) { EXPECT_GE(filler, 0); }
  ~SilentListener() {
    if (filler >= 0) close(filler);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string address() const { return listener.address(); }
  int port() const { return listener.port; }

 private:
  Listener listener;
  int filler;
};

// Writes all of data; false when the peer went away.
inline bool sendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, p + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}
inline bool sendAll(int fd, const Bytes& b) { return sendAll(fd, b.data(), b.size()); }
inline bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

// Reads exactly count bytes; fewer when the peer closed or the receive time-out expired.
inline Bytes recvBytes(int fd, size_t count) {
  Bytes out(count);
  size_t got = 0;
  while (got < count) {
    ssize_t n = recv(fd, out.data() + got, count - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}
inline std::string recvString(int fd, size_t count) {
  Bytes b = recvBytes(fd, count);
  return std::string(b.begin(), b.end());
}

// ---------------------------------------------------------------------------------------------
// Raw HTTP/1.1 over loopback (for the server tests)

// Sends one raw request and returns every byte the server wrote before closing; "" when
// nothing was written. *connected tells whether the TCP connection could be made. A generous
// receive time-out keeps a broken server from hanging the test.
inline std::string httpRoundTrip(int port, const std::string& request, bool* connected = nullptr) {
  if (connected) *connected = false;
  int fd = connectLoopback(port);
  if (fd < 0) return "";
  if (connected) *connected = true;
  timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sendAll(fd, request);
  std::string out;
  char buf[4096];
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

inline std::string httpGet(int port, const std::string& path) {
  return httpRoundTrip(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

inline std::string httpPost(int port, const std::string& path, const std::string& body,
                            const std::string& contentType = "application/x-www-form-urlencoded") {
  return httpRoundTrip(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                                 contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                 body);
}

// The body after the blank line, or "" if there is none.
inline std::string httpBody(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// ---------------------------------------------------------------------------------------------
// Decoded metadata records built by hand: nanopb records point at plain C text and byte blocks,
// which these holders keep alive for the test.

// Zero-terminated copies of texts; nullptr stays nullptr.
struct Texts {
  std::deque<std::vector<char>> store;
  char* operator()(const char* text) {
    if (text == nullptr) return nullptr;
    std::string s(text);
    store.emplace_back(s.begin(), s.end());
    store.back().push_back('\0');
    return store.back().data();
  }
};

// Byte blocks in the layout of pb_bytes_array_t.
struct Blocks {
  std::deque<std::vector<uint8_t>> store;
  pb_bytes_array_t* operator()(const std::vector<uint8_t>& bytes) {
    store.emplace_back(sizeof(pb_size_t) + bytes.size() + 1, 0);
    auto* block = reinterpret_cast<pb_bytes_array_t*>(store.back().data());
    block->size = static_cast<pb_size_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block->bytes);
    return block;
  }
};


}  // namespace testutil
