#include "TrackPlayer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "Logger.h"
#include "WrappedSemaphore.h"
#include "ffmpeg_player.h"
#include "ogg_pages.h"
#include "ring_buff.h"
#include "spotify_data.h"

extern "C" {

int ov_open_callbacks(void* datasource, VorbisFile* vf, const char* /*initial*/, long /*ibytes*/,
                      ov_callbacks callbacks) {
  std::memset(vf, 0, sizeof(*vf));
  vf->datasource = datasource;
  vf->callbacks = callbacks;
  int probe = -1;
  if (datasource != nullptr && callbacks.seek_func != nullptr) {
    probe = callbacks.seek_func(datasource, 0, 1);
    if (probe != -1) vf->seekable = 1;
  }
  printf("[Player] -------------------------------------------->  offsettest [%d]\n", probe);
  if (vf->readyState < 2) vf->readyState = 2;
  return 0;
}

int ov_time_seek(VorbisFile* vf, double ms) {
  const double seconds = ms / 1000.0;
  const long long offset = static_cast<long long>(static_cast<double>(rb_bit_rate(&rb)) / 8.0 * seconds);
  printf("[Vorbis Seek] 目标时间: %.2f秒 -> 估算字节偏移量: %lld\n", seconds, offset);
  if (vf != nullptr && vf->datasource != nullptr && vf->callbacks.seek_func != nullptr) {
    vf->callbacks.seek_func(vf->datasource, offset, 0);
  }
  // What the decoder plays of the track now goes at once; the stream starts again (the
  // caller writes the track's head, then the bytes from the offset) and the decoder skips
  // what lies before the target.
  ffmpeg_next_stream(1, seconds);
  return 0;
}

int ov_clear(VorbisFile* vf) {
  spotify_c_data_set_play_status(&g_spotify_c_data, SPOTIFY_PLAY_STATUS_STOPPED);
  if (vf == nullptr) return 0;
  // The next track is a stream of its own; what the device holds of this one plays out.
  ffmpeg_next_stream(0, -1.0);
  if (vf->datasource != nullptr && vf->callbacks.close_func != nullptr) vf->callbacks.close_func(vf->datasource);
  std::memset(vf, 0, sizeof(*vf));
  return 0;
}
}

namespace velora {

namespace {
void sleepMs(unsigned ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
}  // namespace

TrackPlayer::TrackPlayer(std::shared_ptr<Context> ctx, std::shared_ptr<TrackQueue> trackQueue, EOFCallback eofCallback,
                         TrackLoadedCallback trackLoaded)
    : Task("velora_player", 65536, 1, 5),
      ctx(std::move(ctx)),
      trackQueue(std::move(trackQueue)),
      trackLoaded(std::move(trackLoaded)),
      eofCallback(std::move(eofCallback)),
      pcmBuffer(1024) {
  vorbisCallbacks.read_func = &TrackPlayer::vorbisReadCb;
  vorbisCallbacks.seek_func = &TrackPlayer::vorbisSeekCb;
  vorbisCallbacks.close_func = &TrackPlayer::vorbisCloseCb;
  vorbisCallbacks.tell_func = &TrackPlayer::vorbisTellCb;
}

TrackPlayer::~TrackPlayer() { stop(); }

void TrackPlayer::setDataCallback(DataCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  dataCallback = std::move(callback);
}

void TrackPlayer::start() {
  VELORA_LOG(info, "velora", "-----------------------------------------------> start");
  std::unique_lock<std::mutex> lock(lifecycleMutex);
  // A stop in progress ends first: its body is gone before a new one starts.
  lifecycleChanged.wait(lock, [this] { return lifecycle != Lifecycle::STOPPING; });
  if (lifecycle == Lifecycle::RUNNING) return;
  VELORA_LOG(debug, "velora", "Starting TrackPlayer");
  isRunning = true;
  try {
    body = std::thread([this] { Task::taskEntryFunc(this); });
  } catch (const std::system_error&) {
    VELORA_LOG(error, "velora", "Failed to start the track player thread");
    isRunning = false;
    return;
  }
  lifecycle = Lifecycle::RUNNING;
}

void TrackPlayer::stop() {
  VELORA_LOG(info, "velora", "-----------------------------------------------> stop");
  std::thread running;
  {
    std::unique_lock<std::mutex> lock(lifecycleMutex);
    if (lifecycle == Lifecycle::STOPPING) {
      // Another caller is stopping it: return once it has (a start may follow at once).
      lifecycleChanged.wait(lock, [this] { return lifecycle != Lifecycle::STOPPING; });
      return;
    }
    if (lifecycle == Lifecycle::STOPPED) return;
    lifecycle = Lifecycle::STOPPING;
    isRunning = false;
    running = std::move(body);
  }
  // The body notices at its next turn; a track being played is wound down first.
  resetState(false);
  if (running.get_id() == std::this_thread::get_id()) {
    running.detach();  // stopped from its own callbacks: it returns right after
  } else if (running.joinable()) {
    running.join();
  }
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    lifecycle = Lifecycle::STOPPED;
  }
  lifecycleChanged.notify_all();
}

void TrackPlayer::pause() {
  VELORA_LOG(info, "velora", "-----------------------------------------------> TrackPlayer: Pause requested");
  isPaused = true;
}

void TrackPlayer::resume() {
  VELORA_LOG(info, "velora", "-----------------------------------------------> TrackPlayer: Resume requested");
  isPaused = false;
}

void TrackPlayer::resetState(bool paused) {
  {
    // A seek not applied yet (asked for while paused, or while the track was loading) belongs
    // to the track being abandoned: the next track starts where its command says.
    std::lock_guard<std::mutex> lock(seekMutex);
    pendingSeek.reset();
  }
  pendingReset = true;
  const bool wasPlaying = currentSongPlaying.exchange(false);
  startPaused = paused;
  // The next track starts paused or playing as announced, whatever the last one did.
  isPaused = paused;
  if (wasPlaying) {
    // The abandoned track goes at once: its bytes leave the ring (a write waiting for room
    // gets through) and the decoder drops what the device still holds of it. A track that
    // has played out (not playing any more) keeps its tail.
    ffmpeg_next_stream(1, -1.0);
  }
  std::lock_guard<std::mutex> lock(dataOutMutex);
  VELORA_LOG(info, "velora", "-----------------------------------------------> Resetting state");
}

void TrackPlayer::seekMs(size_t ms) {
  VELORA_LOG(info, "velora", "-----------------------------------------------> Seeking... [%d]", static_cast<int>(ms));
  std::lock_guard<std::mutex> lock(seekMutex);
  pendingSeek = static_cast<uint32_t>(std::min<size_t>(ms, UINT32_MAX));
}

std::optional<uint32_t> TrackPlayer::takePendingSeek() {
  std::lock_guard<std::mutex> lock(seekMutex);
  std::optional<uint32_t> seek = pendingSeek;
  pendingSeek.reset();
  return seek;
}

size_t TrackPlayer::vorbisReadCb(void* ptr, size_t size, size_t nmemb, void* datasource) {
  auto* self = static_cast<TrackPlayer*>(datasource);
  if (!self->currentTrackStream) return 0;
  return self->currentTrackStream->readBytes(static_cast<uint8_t*>(ptr), size * nmemb);
}

int TrackPlayer::vorbisSeekCb(void* datasource, int64_t offset, int whence) {
  auto* self = static_cast<TrackPlayer*>(datasource);
  auto& stream = self->currentTrackStream;
  if (!stream) return 0;
  switch (whence) {
    case 0:
      stream->seek(static_cast<size_t>(offset < 0 ? 0 : offset));
      break;
    case 1:
      stream->seek(static_cast<size_t>(static_cast<int64_t>(stream->getPosition()) + offset));
      break;
    case 2:
      stream->seek(static_cast<size_t>(static_cast<int64_t>(stream->getSize()) + offset));
      break;
    default:
      break;
  }
  return 0;
}

int TrackPlayer::vorbisCloseCb(void* /*datasource*/) { return 0; }

long TrackPlayer::vorbisTellCb(void* datasource) {
  auto* self = static_cast<TrackPlayer*>(datasource);
  if (!self->currentTrackStream) return 0;
  return static_cast<long>(self->currentTrackStream->getPosition());
}

bool TrackPlayer::applyPause(bool& pauseApplied) {
  if (isPaused) {
    if (!pauseApplied) {
      ffmpeg_pause();
      VELORA_LOG(info, "velora", "music is paused");
      pauseApplied = true;
    }
    return true;
  }
  if (pauseApplied) {
    ffmpeg_resume();
    pauseApplied = false;
  }
  return false;
}

void TrackPlayer::runTask() {
  lastDecoderStart = std::chrono::steady_clock::now();
  ffmpeg_start();
  bool endOfQueueReached = false;
  int offset = 0;
  while (true) {
    if (!isRunning) {
      VELORA_LOG(info, "velora", "-------------------------------------> TrackPlayer runtask going to stop");
      ffmpeg_close();
      setCurrentTrack(nullptr);
      return;
    }
    if (!decoderAlive()) {
      sleepMs(100);
      continue;
    }
    const bool hasTracks = trackQueue->hasTracks();
    const bool finished = trackQueue->isFinished();
    VELORA_LOG(info, "velora", "hasTracks: %d pendingReset: %d endOfQueueReached: %d isFinished: %d", hasTracks ? 1 : 0,
               pendingReset ? 1 : 0, endOfQueueReached ? 1 : 0, finished ? 1 : 0);
    if (!hasTracks || (endOfQueueReached && !pendingReset && finished)) {
      trackQueue->playableSemaphore->twait(200);
      continue;
    }
    if (pendingReset) {
      setCurrentTrack(nullptr);
      pendingReset = false;
    }
    sleepMs(50);
    if (pendingReset) {
      endOfQueueReached = false;
      continue;
    }
    std::shared_ptr<QueuedTrack> newTrack = trackQueue->consumeTrack(currentTrack, offset);
    if (!newTrack) {
      sleepMs(1000);
      VELORA_LOG(info, "velora", "newTrack is null");
      endOfQueueReached = false;
      continue;
    }
    if (newTrack->getState() != QueuedTrack::State::READY) {
      newTrack->loadedSemaphore->twait(5000);
      QueuedTrack::State state = newTrack->getState();
      if (state != QueuedTrack::State::READY) {
        VELORA_LOG(info, "velora", "Track is in preparing, state: %d", static_cast<int>(state));
        if (state == QueuedTrack::State::FAILED) {
          VELORA_LOG(error, "velora", "Failed to get cdnul too much times, newTrack->state %d, ship to next",
                     static_cast<int>(state));
          setCurrentTrack(newTrack);
        }
        if (eofCallback) eofCallback();
        endOfQueueReached = false;
        continue;
      }
    }
    VELORA_LOG(info, "velora", "Got track ID=%s", newTrack->identifier.c_str());
    VELORA_LOG(info, "velora", "current track name: %s", logSafe(newTrack->trackInfo.name).c_str());
    VELORA_LOG(info, "velora", "current duration: %d ms", newTrack->trackInfo.duration);
    VELORA_LOG(info, "velora", "current number: %d", newTrack->trackInfo.number);
    VELORA_LOG(info, "velora", "current discNumber: %d", newTrack->trackInfo.discNumber);

    setCurrentTrack(newTrack);
    currentSongPlaying = true;
    std::lock_guard<std::mutex> dataOut(dataOutMutex);
    currentTrackStream = newTrack->getAudioFile();
    if (!currentTrackStream || !currentTrackStream->openStream()) {
      VELORA_LOG(error, "velora", "Failed to open CDN stream, marking track for CDN refresh");
      currentTrackStream.reset();
      endOfQueueReached = false;
      if (newTrack->contentFailed()) {
        // Given up: the queue goes on with the entry after it, as for any failed track.
        if (eofCallback) eofCallback();
        continue;
      }
      setCurrentTrack(nullptr);
      continue;
    }
    newTrack->contentOpened();
    if (pendingReset || !currentSongPlaying) {
      currentTrackStream.reset();
      endOfQueueReached = false;
      continue;
    }
    playTrack(newTrack, offset, endOfQueueReached);
  }
}

bool TrackPlayer::reopenAt(const std::shared_ptr<QueuedTrack>& track, size_t position) {
  std::shared_ptr<CDNAudioFile> file = track->getAudioFile();
  if (!file || !file->openStream()) {
    VELORA_LOG(error, "velora", "Reopening the CDN stream failed, refreshing the CDN URL");
    track->refreshCDNUrl();
    // The queue resolves the URL again; READY (or a failed lookup) gives loadedSemaphore,
    // which may also still hold counts of earlier outcomes.
    for (int i = 0; i < 12 && track->getState() != QueuedTrack::State::READY &&
                    track->getState() != QueuedTrack::State::FAILED && currentSongPlaying;
         i++) {
      track->loadedSemaphore->twait(5000);
    }
    file = track->getAudioFile();
    if (!file || !file->openStream()) return false;
  }
  file->seek(position);
  currentTrackStream = file;
  VELORA_LOG(info, "velora", "CDN stream reopened at %u", static_cast<unsigned>(position));
  return true;
}

bool TrackPlayer::decoderAlive() {
  if (ffmpeg_is_running()) return true;
  const auto now = std::chrono::steady_clock::now();
  // A decoder that cannot run (no sound device) is not started in a tight loop.
  if (lastDecoderStart && now - *lastDecoderStart < std::chrono::seconds(1)) return false;
  VELORA_LOG(error, "velora", "The decoder has ended, starting it again");
  lastDecoderStart = now;
  ffmpeg_start();
  return true;
}

bool TrackPlayer::playedOut() {
  // The decoder has played everything it was given once it waits for more with an empty ring.
  return !ffmpeg_is_running() || (rb_count(&rb) == 0 && rb_reader_waiting(&rb));
}

void TrackPlayer::seekTo(const std::shared_ptr<QueuedTrack>& track, uint32_t ms) {
  // The byte offset is estimated from the bit rate the ring holds: this file's own average
  // (size over duration), a sixteenth lower so that the estimate lands before the target
  // rather than after it; the decoder skips what lies before the target.
  const uint32_t duration = track->trackInfo.duration;
  if (currentTrackStream && duration > 0) {
    const uint64_t bits = static_cast<uint64_t>(currentTrackStream->getSize()) * 8;
    const uint64_t rate = bits * 1000 / duration;
    rb_set_bit_rate(&rb, static_cast<int64_t>(rate - rate / 16));
  }
  ov_time_seek(&vorbisFile, ms);
  if (!currentTrackStream) return;
  // The decoder opens the new stream afresh: it gets the track's head first, then the bytes
  // from the offset (it finds the next page by itself). Without a head the track is fed from
  // its start and the decoder skips up to the target.
  if (head.empty()) {
    currentTrackStream->seek(0);
    return;
  }
  if (currentTrackStream->getPosition() < head.size()) currentTrackStream->seek(head.size());
  ffmpeg_read_data(head.data(), 1, head.size());
}

std::vector<uint8_t> TrackPlayer::readHead() {
  head.clear();
  std::vector<uint8_t> bytes;
  while (bytes.size() < OGG_HEAD_MAX) {
    const size_t n = currentTrackStream->readBytes(pcmBuffer.data(), pcmBuffer.size());
    if (n == 0) break;
    bytes.insert(bytes.end(), pcmBuffer.begin(), pcmBuffer.begin() + static_cast<std::ptrdiff_t>(n));
    const size_t length = ogg_head_length(bytes.data(), bytes.size());
    if (length > 0) {
      head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
      return bytes;
    }
  }
  VELORA_LOG(error, "velora", "No stream head in the first %u bytes of the track: a seek plays it from its start",
             static_cast<unsigned>(bytes.size()));
  return bytes;
}

void TrackPlayer::playTrack(const std::shared_ptr<QueuedTrack>& track, int offset, bool& endOfQueueReached) {
  // A seek that came in before the track started is its start position.
  if (std::optional<uint32_t> seek = takePendingSeek()) track->requestedPosition = *seek;
  const uint32_t startMs = track->requestedPosition;
  // Paused after a reset that asked for it, or by a pause that came between two tracks: the
  // track is announced as it will be.
  const bool paused = isPaused;
  if (offset == 0) {
    if (trackLoaded) trackLoaded(track, paused);
  }
  startPaused = false;
  ov_open_callbacks(this, &vorbisFile, nullptr, 0, vorbisCallbacks);
  const std::vector<uint8_t> start = readHead();

  // A track that starts paused is held before its first byte: the previous track's tail plays
  // out, the decoder waits for data.
  while (isPaused && currentSongPlaying && isRunning) sleepMs(100);

  // A track that starts at a later point is fed from there, so its first sound is at that
  // point; otherwise from its first byte.
  if (startMs != 0) {
    seekTo(track, startMs);
  } else if (currentSongPlaying && !start.empty()) {
    ffmpeg_read_data(start.data(), 1, start.size());
  }
  for (int round = 0; round < 2; round++) {
    sleepMs(100);
    if (!currentSongPlaying) break;
    for (int i = 0; i < 10; i++) {
      size_t n = currentTrackStream->readBytes(pcmBuffer.data(), pcmBuffer.size());
      if (n == 0) break;
      ffmpeg_read_data(pcmBuffer.data(), 1, n);
    }
  }

  track->loading = true;
  trackQueue->NotifyNowPlaying();
  VELORA_LOG(info, "velora", "Playing");
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (dataCallback) dataCallback(nullptr, 0, track->identifier);
  }

  bool endOfTrack = true;
  bool pauseApplied = false;
  int reopenTries = 0;
  // Every byte of the file is with the decoder: the loop waits for it to play them out (a
  // seek, a pause or a reset still acts meanwhile). playedOutTurns bounds that wait.
  bool dataEnded = false;
  int playedOutTurns = 0;
  while (true) {
    if (!currentSongPlaying) {
      endOfTrack = false;
      break;
    }
    if (applyPause(pauseApplied)) {
      sleepMs(100);
      continue;
    }
    ffmpeg_resume();
    if (std::optional<uint32_t> seek = takePendingSeek()) {
      seekTo(track, *seek);
      VELORA_LOG(info, "velora", "-------------------------------------> seekPosition[%d]", static_cast<int>(*seek));
      // The ring is refilled from the new place.
      dataEnded = false;
      playedOutTurns = 0;
    }
    if (ffmpeg_stream_failed()) {
      VELORA_LOG(error, "velora", "The decoder cannot play this track, giving it up");
      break;
    }
    if (!ffmpeg_is_running()) {
      // The decoder ended under the track: it starts again, the track goes on from where it
      // was heard.
      const uint64_t heard = ffmpeg_get_playback_time_ms();
      if (!decoderAlive()) {
        sleepMs(100);
        continue;
      }
      seekTo(track, static_cast<uint32_t>(std::min<uint64_t>(heard, UINT32_MAX)));
      dataEnded = false;
      playedOutTurns = 0;
    }
    if (dataEnded) {
      if (playedOut() || ++playedOutTurns > PLAYED_OUT_TURNS) break;
      sleepMs(50);
      continue;
    }
    size_t n = currentTrackStream->readBytes(pcmBuffer.data(), pcmBuffer.size());
    if (n == 0) {
      const size_t reached = currentTrackStream->getPosition();
      if (reached >= currentTrackStream->getSize()) {
        VELORA_LOG(info, "velora", "EOF");
        dataEnded = true;
        continue;
      }
      // A failed request in the middle of the file: a new connection carries on from here.
      if (reopenTries >= MAX_REOPEN_TRIES) {
        VELORA_LOG(error, "velora", "CDN stream failed %d times in a row at %u, giving the track up", reopenTries,
                   static_cast<unsigned>(reached));
        break;
      }
      reopenTries++;
      if (!reopenAt(track, reached)) {
        VELORA_LOG(error, "velora", "Reopen %d/%d failed", reopenTries, MAX_REOPEN_TRIES);
      }
      continue;
    }
    reopenTries = 0;
    if (!currentSongPlaying || pendingReset) {
      VELORA_LOG(info, "velora", "-------------------------------------> pendingReset, skip write");
    } else {
      ffmpeg_read_data(pcmBuffer.data(), 1, n);
    }
  }
  if (pauseApplied && !isPaused) ffmpeg_resume();

  // Played to its end unless a reset took it meanwhile. A seek that comes now was meant for
  // this track: it goes with it.
  const bool ended = endOfTrack && currentSongPlaying.exchange(false);
  if (ended) (void)takePendingSeek();
  ov_clear(&vorbisFile);
  VELORA_LOG(info, "velora", "-------------------------------------> Playing done");
  currentTrackStream.reset();
  track->loading = false;
  if (ended) {
    endOfQueueReached = trackQueue->isFinished();
    if (eofCallback) eofCallback();
  } else {
    endOfQueueReached = false;
  }
}

std::shared_ptr<QueuedTrack> TrackPlayer::getCurrentTrack() {
  std::lock_guard<std::mutex> lock(currentTrackMutex);
  return currentTrack;
}

void TrackPlayer::setCurrentTrack(std::shared_ptr<QueuedTrack> track) {
  std::lock_guard<std::mutex> lock(currentTrackMutex);
  currentTrack = std::move(track);
}

}  // namespace velora
