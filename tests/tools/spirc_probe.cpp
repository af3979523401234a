// A scripted remote-control client for the integration tests: logs a real MercurySession in
// to the simulator and runs a real SpircHandler on it. Reads one command per line on standard
// input; log lines go to standard output, results to standard error as whole lines starting
// with "@ ". It stands in for the audio data player: it records the events and calls
// notifyAudioReachedPlayback / notifyAudioEnded when told to.
//
//   bundle <path> | set <key> <value> | backoff <first> <max> | connect | login <user> <type> <hex>
//   spirc                  create the handler and start the dispatcher   @ spirc
//   handler                install the event handler (events before it are dropped)
//   event <n>              send event <n> through the handler (for the drop test)
//   pause | play | next | prev | reached | ended | notify
//   seq                    @ seq <sequence number of the next frame>
//   country | quit
// Events print as: @ event <type> kind=<k> int=<i> bool=<b> name=<track name>; a track the
// player announces as: @ data <identifier>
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
#include "SpircHandler.h"
#include "TrackPlayer.h"
#include "X509Bundle.h"
#include "probe_results.h"

using velora::SpircHandler;

namespace {

using probe::result;

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main() {
  probe::separateResults();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  velora::setDefaultLogger(true, true, false);
  auto blob = std::make_shared<velora::LoginBlob>("Probe");
  auto ctx = velora::Context::createFromBlob(blob);
  ctx->volume = 0x4000;
  auto session = ctx->session;
  std::shared_ptr<SpircHandler> spirc;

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
      ctx->username = user;
      result("login " + std::to_string(credentials.size()));
    } else if (cmd == "spirc") {
      spirc = std::make_shared<SpircHandler>(ctx);
      spirc->getTrackPlayer()->setDataCallback([](uint8_t*, size_t len, std::string id) -> size_t {
        result("data " + id);
        return len;
      });
      session->startTask();
      result("spirc");
    } else if (cmd == "handler") {
      spirc->setEventHandler([](std::unique_ptr<SpircHandler::Event> e) {
        result("event " + std::to_string(static_cast<int>(e->type)) + " kind=" + std::to_string(e->data.kind) +
               " int=" + std::to_string(e->data.intValue) + " bool=" + std::to_string(e->data.boolValue ? 1 : 0) +
               " name=" + e->data.trackInfo.name);
      });
      result("handler");
    } else if (cmd == "event") {
      int type = 0;
      in >> type;
      spirc->sendEvent(static_cast<SpircHandler::EventType>(type));
      result("event-sent " + std::to_string(type));
    } else if (cmd == "pause" || cmd == "play") {
      spirc->setPause(cmd == "pause");
      result(cmd);
    } else if (cmd == "next") {
      result("next " + std::to_string(spirc->nextSong() ? 1 : 0));
    } else if (cmd == "prev") {
      result("prev " + std::to_string(spirc->previousSong() ? 1 : 0));
    } else if (cmd == "reached") {
      spirc->notifyAudioReachedPlayback();
      result("reached");
    } else if (cmd == "ended") {
      spirc->notifyAudioEnded();
      result("ended");
    } else if (cmd == "notify") {
      spirc->notify();
      result("notified");
    } else if (cmd == "seq") {
      uint32_t next = 0;
      {
        std::lock_guard<std::mutex> lock(spirc->playbackState->stateMutex);
        next = spirc->playbackState->seqNum;
      }
      result("seq " + std::to_string(next));
    } else if (cmd == "country") {
      result("country " + ctx->getCountryCode());
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      result("unknown " + cmd);
    }
  }
  if (spirc) {
    spirc->disconnect();
  } else {
    session->disconnect();
  }
  spirc.reset();
  result("bye");
  return 0;
}
