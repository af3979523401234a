/*
 * Gives the application a thread-safe set of playback controls and queries on top of SpircHandler.
 * A call holds apiMutex from start to end, looks for the handler and the component it needs, and
 * then either reads state or passes the command on; commands answer with a status code instead of
 * throwing. Changes go through the handler, so that remote controllers are told of them as well.
 * The handler has to be set first. Commands can run the registered event handler on the calling
 * thread with apiMutex still held, and that mutex is not recursive, so an event handler must not
 * call back into this class directly.
 */
#include "SpotifyApi.h"

#include "Logger.h"
#include "QueuedTrack.h"
#include "SpircHandler.h"
#include "TrackPlayer.h"
#include "TrackQueue.h"
#include "ffmpeg_player.h"

namespace velora {

namespace {
// A queue index for the log: -1 when there is no current entry.
int indexForLog(const std::optional<size_t>& index) { return index ? static_cast<int>(*index) : -1; }
}  // namespace

SpotifyApi::SpotifyApi() = default;

SpotifyApi::~SpotifyApi() = default;

// Waits for a running call to finish before the handler is swapped. If this was the last reference
// to the old handler, its destructor runs here under the lock and joins the sender thread, so the
// call can take a moment. Passing null makes later commands answer NO_HANDLER.
void SpotifyApi::setSpircHandler(std::shared_ptr<SpircHandler> handler) {
  std::lock_guard<std::mutex> lock(apiMutex);
  spircHandler = std::move(handler);
}

// Takes no lock itself: the caller already holds apiMutex, and locking it again would deadlock.
bool SpotifyApi::checkInitialized() {
  if (spircHandler) return true;
  VELORA_LOG(error, "velora", "SpotifyApi: SpircHandler not set, call setSpircHandler() first");
  return false;
}

// A query may come before the handler is set, so this answers false without the error line that
// checkInitialized() would log.
bool SpotifyApi::isPlaying() {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!spircHandler || !spircHandler->playbackState) return false;
  return spircHandler->playbackState->getPlayStatus() == PlaybackState::PLAY_STATUS_PLAYING;
}

SpotifyApi::ShuffleMode SpotifyApi::getShuffleMode() {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!spircHandler || !spircHandler->playbackState) return ShuffleMode::OFF;
  return spircHandler->playbackState->shuffleMode.load();
}

int8_t SpotifyApi::togglePlayPause() {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!checkInitialized()) return NO_HANDLER;
  if (!spircHandler->playbackState) {
    VELORA_LOG(error, "velora", "SpotifyApi: PlaybackState not initialized");
    return MISSING_COMPONENT;
  }
  // The status read here doubles as the argument of setPause() below: true (playing) asks for a
  // pause, false asks for play.
  bool playing = spircHandler->playbackState->getPlayStatus() == PlaybackState::PLAY_STATUS_PLAYING;
  VELORA_LOG(info, "velora", "SpotifyApi: Toggling play/pause (%s -> %s)", playing ? "PLAYING" : "PAUSED",
             playing ? "PAUSED" : "PLAYING");
  // Paused and the initial state (nothing played yet) both resume.
  spircHandler->setPause(playing);
  return OK;
}

// Sets a definite state, so repeating a call is harmless. A play request is passed on even when
// the state is already playing, because setPause() also queues the current entry again if nothing
// is queued, and resumes the player.
int8_t SpotifyApi::setPaused(bool pause) {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!checkInitialized()) return NO_HANDLER;
  if (!spircHandler->playbackState) {
    VELORA_LOG(error, "velora", "SpotifyApi: PlaybackState not initialized");
    return MISSING_COMPONENT;
  }
  // Before anything played (status 0) a pause has nothing to stop.
  if (pause && spircHandler->playbackState->getPlayStatus() != PlaybackState::PLAY_STATUS_PLAYING) return OK;
  // False means only that the announced state was the same already; the player was still told, so
  // the result stays OK.
  if (spircHandler->setPause(pause)) {
    VELORA_LOG(info, "velora", "SpotifyApi: %s", pause ? "Paused" : "Playing");
  }
  return OK;
}

// Refuses to move past the end of the list, whatever the repeat mode. With 5 entries, index 3
// moves on to 4, while index 4 gives AT_LAST_TRACK. Returning before nextSong() matters: a skip
// counts as a list move, and notifyAudioEnded() would then ignore an end of the list that is still
// on its way.
int8_t SpotifyApi::playNext() {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!checkInitialized()) return NO_HANDLER;
  auto queue = spircHandler->trackQueue;
  if (!queue) {
    VELORA_LOG(error, "velora", "SpotifyApi: No tracks in queue or queue is empty");
    return MISSING_COMPONENT;
  }
  // Index and count come from one call, so that the comparison below uses a matching pair.
  const TrackQueue::ListPosition before = queue->listPosition();
  const int from = indexForLog(before.index);
  // An empty list is never "at the end": the skip itself reports the failure. Without a
  // current entry a list counts as played to its end.
  if (before.count > 0 && (!before.index || *before.index >= before.count - 1)) {
    VELORA_LOG(info, "velora", "SpotifyApi: Already at the last track, cannot play next");
    return AT_LAST_TRACK;
  }
  // Copied before the move, since the skip resets the player and the track being left could no
  // longer be asked for.
  const TrackInfo last = playingTrackInfo();
  // On failure the handler has already reset the player to paused and marked the list as ended.
  if (!spircHandler->nextSong()) {
    VELORA_LOG(error, "velora", "SpotifyApi: Failed to switch to next song");
    return MISSING_COMPONENT;
  }
  logTrackSwitch("next", from, indexForLog(queue->listPosition().index), last);
  return OK;
}

// Unlike playNext() this has no check for the edge of the list, only for an empty one. At the
// first entry the log shows the same index twice (0 -> 0).
int8_t SpotifyApi::playPrevious() {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!checkInitialized()) return NO_HANDLER;
  auto queue = spircHandler->trackQueue;
  if (!queue || !queue->hasTracks()) {
    VELORA_LOG(error, "velora", "SpotifyApi: No tracks in queue or queue is empty");
    return NO_TRACK;
  }
  const int from = indexForLog(queue->listPosition().index);
  const TrackInfo last = playingTrackInfo();
  // At the first entry the queue restarts the current track: that counts as a move too.
  (void)spircHandler->previousSong();
  logTrackSwitch("previous", from, indexForLog(queue->listPosition().index), last);
  // previousSong() sends no skip event of its own; for a remote command handleFrame() does that,
  // for a local one it is done here.
  spircHandler->sendEvent(SpircHandler::SKIP_PREV);
  return OK;
}

// The caller holds apiMutex and has checked the handler, which is used here without a test. With
// no player or no current track the result is a default TrackInfo.
TrackInfo SpotifyApi::playingTrackInfo() {
  TrackInfo info;
  auto player = spircHandler->getTrackPlayer();
  auto track = player ? player->getCurrentTrack() : nullptr;
  if (track) info = track->getTrackInfo();
  return info;
}

void SpotifyApi::logTrackSwitch(const char* direction, int from, int to, const TrackInfo& last) {
  VELORA_LOG(info, "velora", "SpotifyApi: Successfully switched to %s song (index %d -> %d)", direction, from, to);
  // Both empty is what playingTrackInfo() yields when nothing was playing: there is no last track
  // to name.
  if (last.name.empty() && last.artist.empty()) return;
  // Names come from the network: escaped, so that they cannot forge log lines.
  VELORA_LOG(info, "velora", "SpotifyApi: %s, last track - Name: %s, Artist: %s", direction, logSafe(last.name).c_str(),
             logSafe(last.artist).c_str());
}

// The switch checks the value before anything is stored, so a number cast to the enum that matches
// no mode leaves the state as it was.
int8_t SpotifyApi::setRepeatMode(RepeatMode mode) {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!checkInitialized()) return NO_HANDLER;
  if (!spircHandler->playbackState) {
    VELORA_LOG(error, "velora", "SpotifyApi: PlaybackState not initialized");
    return MISSING_COMPONENT;
  }
  switch (mode) {
    case RepeatMode::OFF:
      VELORA_LOG(info, "velora", "SpotifyApi: Setting repeat mode to OFF (no repeat)");
      break;
    case RepeatMode::ALL:
      VELORA_LOG(info, "velora", "SpotifyApi: Setting repeat mode to ALL (list loop)");
      break;
    case RepeatMode::ONE:
      VELORA_LOG(info, "velora", "SpotifyApi: Setting repeat mode to ONE (single loop)");
      break;
    default:
      VELORA_LOG(error, "velora", "SpotifyApi: Invalid repeat mode");
      return INVALID_MODE;
  }
  spircHandler->playbackState->setRepeatMode(mode);
  // Must follow the store: the frame is encoded during this call, not when it is sent, and would
  // otherwise carry the old mode.
  spircHandler->notify();
  return OK;
}

// Works like setRepeatMode(): check the value, store it, then announce it.
int8_t SpotifyApi::setShuffleMode(ShuffleMode mode) {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!checkInitialized()) return NO_HANDLER;
  if (!spircHandler->playbackState) {
    VELORA_LOG(error, "velora", "SpotifyApi: PlaybackState not initialized");
    return MISSING_COMPONENT;
  }
  switch (mode) {
    case ShuffleMode::OFF:
      VELORA_LOG(info, "velora", "SpotifyApi: Setting shuffle mode to OFF");
      break;
    case ShuffleMode::ON:
      VELORA_LOG(info, "velora", "SpotifyApi: Setting shuffle mode to ON");
      break;
    default:
      VELORA_LOG(error, "velora", "SpotifyApi: Invalid shuffle mode");
      return INVALID_MODE;
  }
  spircHandler->playbackState->setShuffleMode(mode);
  spircHandler->notify();
  return OK;
}

// Fills the record only after the last check has passed, so on any error code the caller's info is
// unchanged.
int8_t SpotifyApi::getCurrentTrackInfo(CurrentTrackInfo& info) {
  std::lock_guard<std::mutex> lock(apiMutex);
  if (!checkInitialized()) return NO_HANDLER;
  auto queue = spircHandler->trackQueue;
  auto state = spircHandler->playbackState;
  auto player = spircHandler->getTrackPlayer();
  if (!queue || !state || !player) {
    VELORA_LOG(error, "velora", "SpotifyApi: Internal components not initialized");
    return MISSING_COMPONENT;
  }
  // The shared pointer keeps the track alive while its data is copied, even if the player moves on
  // meanwhile.
  auto track = player->getCurrentTrack();
  if (!track) {
    VELORA_LOG(error, "velora", "SpotifyApi: No track is currently queued");
    return NO_TRACK;
  }
  const TrackInfo trackInfo = track->getTrackInfo();
  const TrackQueue::ListPosition position = queue->listPosition();
  // The record's fields are 16 bits wide (the list holds at most 16384 entries); no current
  // entry reads as 0xFFFF.
  const uint16_t index = position.index ? static_cast<uint16_t>(*position.index) : uint16_t{0xFFFF};
  const uint16_t count = static_cast<uint16_t>(position.count);
  info.name = trackInfo.name;
  info.artist = trackInfo.artist;
  info.album = trackInfo.album;
  info.imageUrl = trackInfo.imageUrl;
  info.trackId = trackInfo.trackId;
  info.duration = trackInfo.duration;
  info.number = trackInfo.number;
  info.discNumber = trackInfo.discNumber;
  // The stream's own sample rate once the decoder has opened it (the device plays every
  // stream at the decoder's output rate).
  const int rate = ffmpeg_stream_sample_rate();
  // Zero or less means that no stream rate is known yet; the output rate stands in for it.
  info.sampleRate = rate > 0 ? rate : FFMPEG_OUTPUT_RATE;
  // The stream's own channel count once the decoder has opened it.
  const int channels = ffmpeg_stream_channels();
  info.channels = static_cast<uint8_t>(channels > 0 ? channels : 2);
  info.audioFormat = spircHandler->ctx ? spircHandler->ctx->audioFormat : OGG_VORBIS_160;
  info.currentIndex = index;
  info.trackCount = count;
  info.playStatus = static_cast<uint8_t>(state->getPlayStatus());
  return OK;
}

}  // namespace velora
