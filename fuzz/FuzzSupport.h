#pragma once

// Shared pieces of the fuzz targets: a logger that formats every line and drops it (so that
// format arguments are exercised without filling the terminal), loopback peers that play the
// remote side of a connection, and a small reader for structured inputs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"

namespace fuzzsupport {

// Formats each log call into a fixed buffer and discards it.
class DiscardingLogger : public velora::AbstractLogger {
 public:
  DiscardingLogger() : AbstractLogger(false, false, false) {}
  void debug(std::string, int, std::string, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    sink(format, args);
    va_end(args);
  }
  void error(std::string, int, std::string, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    sink(format, args);
    va_end(args);
  }
  void info(std::string, int, std::string, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    sink(format, args);
    va_end(args);
  }

 private:
  static void sink(const char* format, va_list args) {
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
  }
};

// Installs the discarding logger once (VELORA_FUZZ_LOG=1 logs to standard output instead,
// for looking at what one input does).
inline void quietLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* verbose = getenv("VELORA_FUZZ_LOG");
    if (verbose != nullptr && verbose[0] == '1') {
      velora::setDefaultLogger(true, false, false);
    } else {
      velora::fennRegisteredLoggers.push_back(std::make_unique<DiscardingLogger>());
    }
  });
}

inline void writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

inline void enlargeBuffers(int fd) {
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// A TCP listener on 127.0.0.1 with a system-chosen port. A client's connect completes from
// the backlog, so one thread can connect, then accept and write the peer's bytes.
class Listener {
 public:
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      perror("fuzz listener");
      abort();
    }
    enlargeBuffers(fd);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }

  // The next connection, or -1 when none arrives within a second.
  int acceptOne() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return -1;
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) enlargeBuffers(c);
    return c;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url() const { return "http://" + address(); }

  int fd = -1;
  int port = 0;
};

// A loopback server on its own thread: every connection gets the bytes set by serve(), then
// the end of the stream; the request is never read. The connections of one input are closed
// by finish(), after the client has let go of them.
class ServingLoopback {
 public:
  ServingLoopback() : thread([this] { run(); }) {}
  ~ServingLoopback() {
    stop = true;
    thread.join();
    finish();
  }

  void serve(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    answer.assign(data, data + size);
  }

  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    for (int c : open) ::close(c);
    open.clear();
  }

  std::string url() const { return listener.url(); }

 private:
  void run() {
    while (!stop) {
      int c = listener.acceptOne();
      if (c < 0) continue;
      std::vector<uint8_t> bytes;
      {
        std::lock_guard<std::mutex> lock(mutex);
        bytes = answer;
        open.push_back(c);
      }
      writeAll(c, bytes.data(), bytes.size());
      ::shutdown(c, SHUT_WR);
    }
  }

  Listener listener;
  std::mutex mutex;  // guards answer and open
  std::vector<uint8_t> answer;
  std::vector<int> open;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Keeps a value that depends on what was parsed, so that the reads are not optimised away.
inline void keep(size_t value) { asm volatile("" : : "r"(value) : "memory"); }

// Reads a structured input front to back; past the end everything reads as zero / empty.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p(data), end(data + size) {}
  size_t left() const { return static_cast<size_t>(end - p); }
  uint8_t u8() { return p < end ? *p++ : 0; }
  uint16_t u16() {
    uint16_t hi = u8();
    return static_cast<uint16_t>((hi << 8) | u8());
  }
  // Up to n bytes (fewer at the end of the input).
  std::vector<uint8_t> bytes(size_t n) {
    if (n > left()) n = left();
    std::vector<uint8_t> out(p, p + n);
    p += n;
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(left()); }

 private:
  const uint8_t* p;
  const uint8_t* end;
};

}  // namespace fuzzsupport
