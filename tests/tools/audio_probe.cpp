// A scripted client of the audio loading side for the integration tests: reads one command
// per line on standard input and drives a real CDNAudioFile, and a real TrackQueue over a
// logged-in session, against the simulator.
// Log lines go to standard output; results go to standard error as whole lines starting
// with "@ ".
//
//   bundle <path>                 load the trusted-root bundle
//   set <key> <value>             change a setting (content_iv, ...)
//   open <url> <key hex>          new CDNAudioFile; @ open <0|1> size=<logical size>
//   seek <position>               @ seek <position>
//   read <count> <path>           reads up to count bytes in steps of 1024 (stops at the first
//                                 short step) and appends them to path;
//                                 @ read <delivered> pos=<position>
//   login <user> <type> <hex>     connect, log in and start the session's dispatcher;
//                                 @ login <credential bytes> country=<code>
//   load <index> <ref> ...        a received track list (ref: track:<gid hex>, episode:<gid hex>
//                                 or uri:<uri>) taken by the queue as a load frame; @ loaded <n>
//   tracks                        @ track <i> gid=<hex> state=<n> retries=<n> urlfail=<n>
//                                 file=<hex> id=<hex> name=<name>, then @ tracks <n> index=<i>
//   play <i> <path>               opens the content file of preloaded track i and writes all of
//                                 it to path; @ play <0|1> <bytes>
//   player                        starts a TrackPlayer over the queue (the decoder plays to
//                                 "plughw:0,0"); @ player. Later: @ track-loaded <id> paused=<0|1>,
//                                 @ now <id> (the data callback), @ eof (the end-of-data callback)
//   pause | resume | seek <ms> | reset    requests to the track player; @ <command>
//   position                      @ position <decoder playback time in ms>
//   index                         the queue's current entry (it moves when the player goes on to
//                                 the next track by itself); @ index <n>
//   quit
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "CDNAudioFile.h"
#include "Context.h"
#include "LoginBlob.h"
#include "PlaybackState.h"
#include "TrackPlayer.h"
#include "TrackQueue.h"
#include "Utils.h"
#include "WrappedSemaphore.h"
#include "ffmpeg_player.h"
#include "Logger.h"
#include "Settings.h"
#include "X509Bundle.h"
#include "probe_results.h"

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
  std::unique_ptr<velora::CDNAudioFile> file;
  auto blob = std::make_shared<velora::LoginBlob>("Probe");
  auto ctx = velora::Context::createFromBlob(blob);
  std::shared_ptr<velora::PlaybackState> state;
  std::shared_ptr<velora::TrackQueue> queue;
  std::shared_ptr<velora::TrackPlayer> player;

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
    } else if (cmd == "open") {
      std::string url, key;
      in >> url >> key;
      file = std::make_unique<velora::CDNAudioFile>(url, fromHex(key));
      bool ok = file->openStream();
      result("open " + std::to_string(ok ? 1 : 0) + " size=" + std::to_string(file->getSize()));
    } else if (cmd == "seek" && file) {
      size_t position = 0;
      in >> position;
      file->seek(position);
      result("seek " + std::to_string(position));
    } else if (cmd == "read" && file) {
      size_t count = 0;
      std::string path;
      in >> count >> path;
      std::ofstream out(path, std::ios::binary | std::ios::app);
      std::vector<uint8_t> buffer(1024);
      size_t delivered = 0;
      while (delivered < count) {
        size_t step = std::min<size_t>(1024, count - delivered);
        size_t got = file->readBytes(buffer.data(), step);
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
        delivered += got;
        if (got < step) break;
      }
      out.flush();
      result("read " + std::to_string(delivered) + " pos=" + std::to_string(file->getPosition()));
    } else if (cmd == "login") {
      std::string user, hex;
      int type = 0;
      in >> user >> type >> hex;
      blob->setCredentials({user, type, fromHex(hex)});
      int connected = ctx->session->connectWithRandomAp();
      std::vector<uint8_t> credentials = connected >= 0 ? ctx->session->authenticate(blob) : std::vector<uint8_t>{};
      if (!credentials.empty()) ctx->session->startTask();
      // The account's country comes in a packet right after the login; restrictions need it.
      velora::WrappedSemaphore pause(0);
      for (int i = 0; i < 200 && !credentials.empty() && ctx->session->getCountryCode().empty(); i++) pause.twait(50);
      result("login " + std::to_string(credentials.size()) + " country=" + ctx->session->getCountryCode());
    } else if (cmd == "load") {
      uint32_t index = 0;
      std::string item;
      in >> index;
      std::vector<velora::TrackReference> refs;
      while (in >> item) {
        velora::TrackReference ref;
        if (item.rfind("uri:", 0) == 0) {
          ref.uri = item.substr(4);
        } else {
          size_t colon = item.find(':');
          ref.gid = fromHex(item.substr(colon + 1));
          ref.type = item.rfind("episode:", 0) == 0 ? velora::TrackReference::EPISODE : velora::TrackReference::TRACK;
        }
        ref.decodeURI();
        refs.push_back(ref);
      }
      ctx->setCountryCode(ctx->session->getCountryCode());
      if (!state) state = std::make_shared<velora::PlaybackState>(ctx);
      if (!queue) queue = std::make_shared<velora::TrackQueue>(ctx, state);
      {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->remoteTracks = refs;
      }
      state->setPlayingTrackIndex(index);
      queue->updateTracks(0, true);
      result("loaded " + std::to_string(refs.size()));
    } else if (cmd == "tracks" && queue) {
      const auto list = queue->preloaded();
      const std::optional<size_t> current = queue->listPosition().index;
      int i = 0;
      for (auto& t : list) {
        const velora::TrackInfo info = t->getTrackInfo();
        result("track " + std::to_string(i++) + " gid=" + bytesToHexString(t->ref.gid) +
               " state=" + std::to_string(static_cast<int>(t->getState())) + " retries=" + std::to_string(t->getRetries()) +
               " urlfail=" + std::to_string(t->getCdnUrlFailedCnt()) + " file=" + bytesToHexString(t->getFileId()) +
               " id=" + info.trackId + " name=" + info.name);
      }
      result("tracks " + std::to_string(list.size()) + " index=" +
             std::to_string(current ? static_cast<long long>(*current) : -1LL));
    } else if (cmd == "play" && queue) {
      size_t index = 0;
      std::string path;
      in >> index >> path;
      std::shared_ptr<velora::QueuedTrack> track;
      const auto list = queue->preloaded();
      if (index < list.size()) track = list[index];
      std::shared_ptr<velora::CDNAudioFile> audio = track ? track->getAudioFile() : nullptr;
      bool ok = audio && audio->openStream();
      size_t total = 0;
      if (ok) {
        std::ofstream out(path, std::ios::binary);
        std::vector<uint8_t> buffer(1024);
        for (size_t got; (got = audio->readBytes(buffer.data(), buffer.size())) > 0;) {
          out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
          total += got;
        }
      }
      result("play " + std::to_string(ok ? 1 : 0) + " " + std::to_string(total));
    } else if (cmd == "player") {
      if (!state) state = std::make_shared<velora::PlaybackState>(ctx);
      if (!queue) queue = std::make_shared<velora::TrackQueue>(ctx, state);
      if (!player) {
        player = std::make_shared<velora::TrackPlayer>(
            ctx, queue, [] { result("eof"); },
            [](std::shared_ptr<velora::QueuedTrack> track, bool paused) {
              result("track-loaded " + track->getIdentifier() + " paused=" + std::to_string(paused ? 1 : 0));
            });
        player->setDataCallback([](uint8_t*, size_t length, std::string id) {
          result("now " + id);
          return length;
        });
        player->start();
      }
      result("player");
    } else if (player && (cmd == "pause" || cmd == "resume" || cmd == "seek" || cmd == "reset")) {
      if (cmd == "pause") player->pause();
      if (cmd == "resume") player->resume();
      if (cmd == "reset") player->resetState(false);
      if (cmd == "seek") {
        size_t ms = 0;
        in >> ms;
        player->seekMs(ms);
      }
      result(cmd);
    } else if (cmd == "position") {
      result("position " + std::to_string(ffmpeg_get_playback_time_ms()));
    } else if (cmd == "index" && queue) {
      std::optional<size_t> index;
      queue->getCurrentTracks(&index);
      result("index " + std::to_string(index ? static_cast<long long>(*index) : -1LL));
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      result("unknown " + cmd);
    }
  }
  file.reset();
  if (player) player->stop();
  if (queue) queue->stopTask();
  ctx->session->disconnect();
  player.reset();
  queue.reset();
  result("bye");
  return 0;
}
