#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "PlaybackState.h"
#include "TrackInfo.h"
#include "metadata.pb.h"

namespace velora {

class SpircHandler;

// A snapshot of the current track for the exported player functions. The caller creates it
// with these defaults; getCurrentTrackInfo fills it only when there is a current track.
struct CurrentTrackInfo {
  std::string name;
  std::string artist;
  std::string album;
  std::string imageUrl;
  std::string trackId;
  int duration = 0;  // ms
  int number = 0;
  int discNumber = 0;
  int sampleRate = 44100;
  uint8_t channels = 2;
  AudioFormat audioFormat = OGG_VORBIS_160;
  uint16_t currentIndex = 0;
  uint16_t trackCount = 0;
  uint8_t playStatus = 0;  // 0 none yet, 1 playing, 2 paused
};

/**
 * Playback control for the process entry and the controller bridge: play/pause, next,
 * previous, repeat and shuffle, whether it plays, and the current track. Every operation
 * works locally on the session's Spirc handler, its device state, queue and track player;
 * the handler's notify frame tells the user's other devices.
 *
 * Result codes: 0 done, -1 no Spirc handler, -2 no track, -3 already at the last track,
 * -4 invalid mode, -6 a component of the session is missing or the skip failed.
 */
class SpotifyApi {
 public:
  static constexpr int8_t OK = 0;
  static constexpr int8_t NO_HANDLER = -1;
  static constexpr int8_t NO_TRACK = -2;
  static constexpr int8_t AT_LAST_TRACK = -3;
  static constexpr int8_t INVALID_MODE = -4;
  static constexpr int8_t MISSING_COMPONENT = -6;

  using RepeatMode = PlaybackState::RepeatMode;
  using ShuffleMode = PlaybackState::ShuffleMode;

  SpotifyApi();
  ~SpotifyApi();
  SpotifyApi(const SpotifyApi&) = delete;
  SpotifyApi& operator=(const SpotifyApi&) = delete;

  void setSpircHandler(std::shared_ptr<SpircHandler> handler);

  bool isPlaying();
  ShuffleMode getShuffleMode();
  [[nodiscard]] int8_t togglePlayPause();
  // Pauses (true) or plays (false) whatever the state: a pause while paused and a play while
  // playing change nothing (SpircHandler::setPause), so a command from the controller and a
  // remote frame in between cannot turn a pause into a play.
  [[nodiscard]] int8_t setPaused(bool pause);
  [[nodiscard]] int8_t playNext();
  [[nodiscard]] int8_t playPrevious();
  [[nodiscard]] int8_t setRepeatMode(RepeatMode mode);
  [[nodiscard]] int8_t setShuffleMode(ShuffleMode mode);
  // Leaves `info` untouched unless the result is 0.
  [[nodiscard]] int8_t getCurrentTrackInfo(CurrentTrackInfo& info);

 private:
  // Caller holds apiMutex. False (after an error line) without a handler.
  bool checkInitialized();
  // Caller holds apiMutex. Logs the switch and the track that was playing before it.
  void logTrackSwitch(const char* direction, int from, int to, const TrackInfo& last);
  // Caller holds apiMutex. The metadata of the track the player holds (empty without one).
  TrackInfo playingTrackInfo();

  std::shared_ptr<SpircHandler> spircHandler;
  // Serialises every operation. Lock order: apiMutex, then the queue's tracksMutex (then
  // PlaybackState::stateMutex). Held while the Spirc handler is called; the handler only
  // queues its frames and the track player's reset aborts a content read instead of waiting
  // for it, so no socket I/O, and no wait for it, happens under it.
  std::mutex apiMutex;
};

}  // namespace velora
