// Test driver for the discovery pieces, run by the pytest suites against the simulator.
//
//   discovery_tool zeroconf NAME   zeroconf endpoints on a free loopback port (no mDNS);
//                                  prints "PORT n", then per credentials POST a JSON line
//                                  {"auth": n, "user": ..., "type": n, "data": hex}, per close
//                                  {"close": n}; ends when standard input closes.
//   discovery_tool token           access-token fetcher on the settings of $VELORA_SETTINGS with
//                                  a manual clock and recorded (not slept) retry pauses; reads
//                                  commands from standard input, one JSON line per command:
//                                    get          -> {"key": ..., "pauses": [...], "expired": b}
//                                    advance MS   -> {"expired": b}
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "AccessKeyFetcher.h"
#include "Logger.h"
#include "Settings.h"
#include "Utils.h"
#include "X509Bundle.h"
#include "spotify_player.h"

namespace {

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::mutex outMutex;
void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMutex);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

int runZeroconf(const std::string& name) {
  auto blob = std::make_shared<velora::LoginBlob>(name);
  ZeroconfAuthenticator zeroconf(0, false);
  zeroconf.blob = blob;
  int auths = 0;
  int closes = 0;
  zeroconf.onAuthSuccess = [&] {
    ++auths;
    const velora::LoginBlob::Credentials got = blob->credentials();
    emit("{\"auth\": " + std::to_string(auths) + ", \"user\": " + jsonQuote(got.username) +
         ", \"type\": " + std::to_string(got.authType) + ", \"data\": \"" + hex(got.authData) + "\"}");
  };
  zeroconf.onClose = [&] { emit("{\"close\": " + std::to_string(++closes) + "}"); };
  if (!zeroconf.registerHandlers()) return 1;
  emit("PORT " + std::to_string(zeroconf.listeningPort()));
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int runToken() {
  std::string error;
  if (!velora::Settings::global().load(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::ifstream bundle(velora::setting("cert_bundle"), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(bundle)), std::istreambuf_iterator<char>());
  if (!bytes.empty()) velora::X509Bundle::init(bytes.data(), bytes.size());

  int64_t now = 1700000000000LL;
  std::vector<unsigned> pauses;
  velora::AccessKeyFetcher fetcher([&now] { return now; });
  fetcher.setRetryPause([&pauses](unsigned ms) { pauses.push_back(ms); });

  std::string command;
  while (std::cin >> command) {
    if (command == "get") {
      pauses.clear();
      std::string key = fetcher.getAccessKey();
      std::string list;
      for (unsigned p : pauses) list += (list.empty() ? "" : ", ") + std::to_string(p);
      emit("{\"key\": " + jsonQuote(key) + ", \"pauses\": [" + list + "], \"expired\": " +
           (fetcher.isExpired() ? "true" : "false") + "}");
    } else if (command == "advance") {
      long long ms = 0;
      std::cin >> ms;
      now += ms;
      emit(std::string("{\"expired\": ") + (fetcher.isExpired() ? "true" : "false") + "}");
    } else {
      emit("{\"unknown\": " + jsonQuote(command) + "}");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Log lines start with a colour code, so the JSON lines (starting with "{") stand out.
  velora::setDefaultLogger(true, false, false);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "zeroconf") return runZeroconf(argc > 2 ? argv[2] : "Velora_Speaker");
  if (mode == "token") return runToken();
  fprintf(stderr, "usage: discovery_tool zeroconf [NAME] | token\n");
  return 2;
}
