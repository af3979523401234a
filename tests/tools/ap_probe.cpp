// A scripted access-point client for the integration tests: reads one command per line on
// standard input and drives a real MercurySession. The session's log lines go to standard
// output; results go to standard error as whole lines starting with "@ ".
//
//   bundle <path>                 load the trusted-root bundle
//   set <key> <value>             change a setting (ap_resolver_url, login_device_id, ...)
//   backoff <firstMs> <maxMs>     pause between failed reconnection cycles
//   connect                       @ connect <result>
//   login <user> <type> <hex>     @ login <credential bytes> (credentials kept for reconnection)
//   handler [<uri>]               connected handler: prints @ connected (and subscribes to uri)
//   start                         start the dispatcher task
//   get|send|sub|unsub <tag> <uri> [<hex part> ...]
//                                 @ sent <tag> <seq>; later @ reply <tag> ... and @ event ...
//   key <tag> <gid hex> <file hex> @ sent <tag> <seq>; later @ key <tag> ok=<0|1> payload=<hex>
//   country | time | disconnect | quit
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Context.h"
#include "Logger.h"
#include "LoginBlob.h"
#include "MercurySession.h"
#include "Settings.h"
#include "Utils.h"
#include "X509Bundle.h"
#include "probe_results.h"

using velora::MercurySession;

namespace {

using probe::result;

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string describe(MercurySession::Response& r) {
  std::string parts;
  for (size_t i = 0; i < r.parts.size(); i++) parts += (i ? "," : "") + bytesToHexString(r.parts[i]);
  return "fail=" + std::to_string(r.fail ? 1 : 0) + " status=" + std::to_string(r.mercuryHeader.status_code) +
         " uri=" + std::string(r.mercuryHeader.uri) + " parts=" + parts;
}

}  // namespace

int main() {
  probe::separateResults();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  velora::setDefaultLogger(true, true, false);
  auto blob = std::make_shared<velora::LoginBlob>("Probe");
  auto ctx = velora::Context::createFromBlob(blob);
  auto session = ctx->session;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "bundle") {
      std::string path;
      in >> path;
      std::ifstream f(path, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      velora::X509Bundle::init(data.data(), data.size());
      result("bundle " + std::to_string(data.size()));
    } else if (cmd == "set") {
      std::string key, value, error;
      in >> key >> value;
      result("set " + std::to_string(velora::Settings::global().set(key, value, &error) ? 1 : 0) + " " + error);
    } else if (cmd == "backoff") {
      uint32_t first = 0, max = 0;
      in >> first >> max;
      session->setReconnectBackoff(first, max);
      session->setConnectRetryPauseMs(first);
      result("backoff");
    } else if (cmd == "connect") {
      result("connect " + std::to_string(session->connectWithRandomAp()));
    } else if (cmd == "login") {
      std::string user, hex;
      int type = 0;
      in >> user >> type >> hex;
      blob->setCredentials({user, type, fromHex(hex)});
      std::vector<uint8_t> credentials = session->authenticate(blob);
      result("login " + std::to_string(credentials.size()));
    } else if (cmd == "handler") {
      std::string uri;
      in >> uri;
      std::weak_ptr<MercurySession> weak = session;
      session->setConnectedHandler([weak, uri]() {
        result("connected");
        auto s = weak.lock();
        if (!s || uri.empty()) return;
        uint64_t seq = s->executeSubscription(
            MercurySession::RequestType::SUB, uri, [](MercurySession::Response& r) { result("reply handler " + describe(r)); },
            [](MercurySession::Response& r) { result("event handler " + describe(r)); });
        result("sent handler " + std::to_string(static_cast<long long>(seq)));
      });
      result("handler");
    } else if (cmd == "start") {
      session->startTask();
      result("started");
    } else if (cmd == "get" || cmd == "send" || cmd == "sub" || cmd == "unsub") {
      std::string tag, uri, hex;
      in >> tag >> uri;
      std::vector<std::vector<uint8_t>> parts;
      while (in >> hex) parts.push_back(fromHex(hex));
      MercurySession::RequestType type = cmd == "get"    ? MercurySession::RequestType::GET
                                         : cmd == "send" ? MercurySession::RequestType::SEND
                                         : cmd == "sub"  ? MercurySession::RequestType::SUB
                                                         : MercurySession::RequestType::UNSUB;
      uint64_t seq = session->executeSubscription(
          type, uri, [tag](MercurySession::Response& r) { result("reply " + tag + " " + describe(r)); },
          [tag](MercurySession::Response& r) { result("event " + tag + " " + describe(r)); }, parts);
      result("sent " + tag + " " + std::to_string(static_cast<long long>(seq)));
    } else if (cmd == "key") {
      std::string tag, gid, file;
      in >> tag >> gid >> file;
      uint32_t seq = session->requestAudioKey(fromHex(gid), fromHex(file), [tag](bool ok, const std::vector<uint8_t>& payload) {
        result("key " + tag + " ok=" + std::to_string(ok ? 1 : 0) + " payload=" + bytesToHexString(payload));
      });
      result("sent " + tag + " " + std::to_string(seq == MercurySession::kAudioKeyRequestFailed ? -1LL : static_cast<long long>(seq)));
    } else if (cmd == "country") {
      result("country " + session->getCountryCode());
    } else if (cmd == "time") {
      result("time " + std::to_string(ctx->timeProvider->getSyncedTimestamp()) + " " + std::to_string(getCurrentTimestamp()));
    } else if (cmd == "disconnect") {
      session->disconnect();
      result("disconnected");
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      result("unknown " + cmd);
    }
  }
  session->disconnect();
  result("bye");
  return 0;
}
