#pragma once

// Test environment of the network tests: test certificates, a trusted-root bundle made
// with tools/make-cert-bundle, and an nginx on loopback serving files over HTTPS (several
// certificate set-ups, one port each) and plain HTTP. nginx runs in the foreground as a
// child of the test and is stopped by its PID.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Logger.h"
#include "testutil.h"
#include "X509Bundle.h"

namespace nettest {

using testutil::readFile;

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command; its exit status (0 = success).
inline int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Distinct free loopback ports: all are bound at once (so they differ) and released together.
inline std::vector<int> freePorts(size_t count) {
  std::vector<int> fds, ports;
  for (size_t i = 0; i < count; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot find a free port";
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

using testutil::canConnect;

class Env {
 public:
  static constexpr size_t kBlobSize = 1048576;
  static constexpr size_t kBigSize = 2 * 1048576 + 17;

  std::string dir;
  std::map<std::string, int> port;  // "tls", "plain", "wronghost", "otherca", "sha1leaf", "sha1chain"
  std::string blob;                 // www/blob.bin, also reachable as www/big-head/blob.bin
  std::string bundle;               // bundle of ca and sha1-ca (not other-ca)
  pid_t nginx = -1;

  // Prepares everything and starts nginx; on failure records a fatal test failure.
  void start() {
    char pattern[] = "/tmp/velora-net-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    const std::string env = std::string(VELORA_SOURCE_DIR) + "/tests/env";
    ASSERT_EQ(run("sh " + env + "/mkcerts.sh " + dir), 0);

    std::filesystem::create_directories(dir + "/www");
    std::filesystem::create_directories(dir + "/tmp");
    std::mt19937 random(20240501);
    blob.resize(kBlobSize);
    for (auto& c : blob) c = static_cast<char>(random() & 0xff);
    writeFile(dir + "/www/blob.bin", blob);
    std::string big(kBigSize, '\0');
    for (auto& c : big) c = static_cast<char>(random() & 0xff);
    writeFile(dir + "/www/big.bin", big);
    writeFile(dir + "/www/hello.txt", "hello from nginx\n");

    ASSERT_EQ(run(std::string(VELORA_MAKE_CERT_BUNDLE) + " " + dir + "/bundle " + dir + "/ca.pem " + dir +
                  "/sha1-ca.pem >/dev/null"),
              0);
    bundle = readFile(dir + "/bundle");
    ASSERT_GT(bundle.size(), 6u);

    const char* names[] = {"tls", "plain", "wronghost", "otherca", "sha1leaf", "sha1chain"};
    std::vector<int> ports = freePorts(6);
    ASSERT_EQ(ports.size(), 6u);
    std::string conf = readFile(env + "/nginx.conf.in");
    for (size_t i = 0; i < 6; i++) {
      port[names[i]] = ports[i];
      std::string key = std::string(names[i]) == "tls"     ? "@TLS_PORT@"
                        : std::string(names[i]) == "plain" ? "@PLAIN_PORT@"
                                                           : "@" + upper(names[i]) + "_PORT@";
      replace(conf, key, std::to_string(ports[i]));
    }
    replace(conf, "@PADDING@", std::string(1500, 'p'));
    ASSERT_EQ(conf.find('@'), std::string::npos) << "unfilled placeholder in nginx.conf";
    writeFile(dir + "/nginx.conf", conf);

    const std::string opensslConf = env + "/openssl-nginx.cnf";
    const std::string prefix = dir + "/";
    const std::string errorLog = dir + "/error.log";
    nginx = fork();
    ASSERT_GE(nginx, 0);
    if (nginx == 0) {
      setenv("OPENSSL_CONF", opensslConf.c_str(), 1);
      execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", "nginx.conf", "-e", errorLog.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Generous bound: nginx normally listens within a few milliseconds.
    for (int i = 0; i < 600; i++) {
      bool all = true;
      for (const auto& p : port) all = all && canConnect(p.second);
      if (all) return;
      int status = 0;
      if (waitpid(nginx, &status, WNOHANG) == nginx) {
        nginx = -1;
        FAIL() << "nginx exited: " << readFile(errorLog);
      }
      usleep(50000);
    }
    FAIL() << "nginx did not listen: " << readFile(errorLog);
  }

  void stop() {
    if (nginx > 0) {
      kill(nginx, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 400 && !gone; i++) {
        gone = waitpid(nginx, &status, WNOHANG) == nginx;
        if (!gone) usleep(25000);
      }
      if (!gone) {
        kill(nginx, SIGKILL);
        waitpid(nginx, &status, 0);
      }
      nginx = -1;
    }
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      dir.clear();
    }
  }

  void loadBundle() const {
    velora::X509Bundle::init(reinterpret_cast<const uint8_t*>(bundle.data()), bundle.size());
  }

  // Access-log lines: <connection> <request number> "<request line>" <status> <bytes> "<range>"
  // "<host header>" "<content-length header>" ("-" when absent).
  std::vector<std::string> accessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir + "/access.log"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  std::string httpsUrl(const std::string& which, const std::string& path, const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(port[which]) + path;
  }

 private:
  static std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static void replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
};

}  // namespace nettest
