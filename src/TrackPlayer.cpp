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
#include "heartbeat.h"
#include "ogg_pages.h"
#include "ring_buff.h"
#include "spotify_data.h"

namespace {
// How far before a seek's target the byte estimate aims.
constexpr double kSeekLeadSeconds = 1.0;
constexpr long long kSeekLeadBytes = 8192;
// The longest the player waits for a track the queue is still preparing (its requests time
// out after 5 s and are retried three times).
constexpr int kPrepareWaitMs = 60000;
}  // namespace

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
  VELORA_DEBUG_PRINTF("[Player] -------------------------------------------->  offsettest [%d]\n", probe);
  if (vf->readyState < 2) vf->readyState = 2;
  return 0;
}

int ov_time_seek(VorbisFile* vf, double ms) {
  const double seconds = ms / 1000.0;
  // The estimate aims a little before the target: a file's bit rate varies along it, and an
  // offset past the target would lose what lies between (the decoder skips up to the target
  // by the pages' own times, so landing early only costs a few pages read).
  // The bytes of the Ogg page the offset falls in are lost (the demuxer finds the next page),
  // so the offset also goes back by more than a page.
  const double aim = std::max(0.0, seconds - kSeekLeadSeconds);
  const long long estimate = static_cast<long long>(static_cast<double>(rb_bit_rate(&rb)) / 8.0 * aim);
  const long long offset = std::max(0LL, estimate - kSeekLeadBytes);
  VELORA_INFO_PRINTF("[Vorbis Seek] 目标时间: %.2f秒 -> 估算字节偏移量: %lld\n", seconds, offset);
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
// The player's pauses between two looks at its state: each one that returns is progress.
void sleepMs(unsigned ms) {
  usleep(static_cast<useconds_t>(ms) * 1000);
  velora_heartbeat();
}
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
  MutexLock lock(callbackMutex);
  dataCallback = std::move(callback);
}

void TrackPlayer::setResumedCallback(ResumedCallback callback) {
  MutexLock lock(callbackMutex);
  resumedCallback = std::move(callback);
}

void TrackPlayer::start() {
  VELORA_LOG(info, "velora", "-----------------------------------------------> start");
  MutexLock lock(lifecycleMutex);
  // A stop in progress ends first: its body is gone before a new one starts.
  while (lifecycle == Lifecycle::STOPPING) lifecycleChanged.wait(lifecycleMutex);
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
    MutexLock lock(lifecycleMutex);
    if (lifecycle == Lifecycle::STOPPING) {
      // Another caller is stopping it: return once it has (a start may follow at once).
      while (lifecycle == Lifecycle::STOPPING) lifecycleChanged.wait(lifecycleMutex);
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
    MutexLock lock(lifecycleMutex);
    lifecycle = Lifecycle::STOPPED;
  }
  lifecycleChanged.notify_all();
}

void TrackPlayer::pause() {
  VELORA_LOG(info, "velora", "-----------------------------------------------> TrackPlayer: Pause requested");
  // The decoder holds its output now, wherever the body is (also while it waits for the
  // content server); the body's own turn only confirms it.
  std::lock_guard<std::mutex> lock(pauseMutex);
  isPaused = true;
  ffmpeg_pause();
}

void TrackPlayer::resume() {
  VELORA_LOG(info, "velora", "-----------------------------------------------> TrackPlayer: Resume requested");
  std::lock_guard<std::mutex> lock(pauseMutex);
  isPaused = false;
  ffmpeg_resume();
}

void TrackPlayer::resetState(bool paused) {
  {
    // A seek not applied yet (asked for while paused, or while the track was loading) belongs
    // to the track being abandoned: the next track starts where its command says.
    MutexLock lock(seekMutex);
    pendingSeek.reset();
  }
  pendingReset = true;
  const bool wasPlaying = currentSongPlaying.exchange(false);
  startPaused = paused;
  // The next track starts paused or playing as announced, whatever the last one did.
  isPaused = paused;
  // A read or an open of the track's content that waits for the server ends at once.
  abandonStream();
  if (wasPlaying) {
    // The abandoned track goes at once: its bytes leave the ring (a write waiting for room
    // gets through) and the decoder drops what the device still holds of it. A track that
    // has played out (not playing any more) keeps its tail.
    ffmpeg_next_stream(1, -1.0);
  }
  // A write of the abandoned track's bytes that was under way has ended once the lock is
  // free, and no later one starts (feedDecoder checks the flags cleared above under it).
  std::lock_guard<std::mutex> lock(dataOutMutex);
  VELORA_LOG(info, "velora", "-----------------------------------------------> Resetting state");
}

bool TrackPlayer::trackWanted() const { return isRunning && currentSongPlaying && !pendingReset; }

bool TrackPlayer::publishStream(std::shared_ptr<CDNAudioFile> file) {
  MutexLock lock(streamMutex);
  if (file && !trackWanted()) return false;
  readingStream = std::move(file);
  return true;
}

void TrackPlayer::abandonStream() {
  std::shared_ptr<CDNAudioFile> file;
  {
    MutexLock lock(streamMutex);
    file = readingStream;
  }
  if (file) file->abort();
}

bool TrackPlayer::feedDecoder(const uint8_t* data, size_t length) {
  // The decoder ran dry after it had played some of this stream: the read before this write
  // kept it waiting (the content server), and these bytes are the first it hears again.
  const uint64_t heard = ffmpeg_get_playback_time_ms();
  const bool resumed = decoderStarved() && heard > streamStartMs;
  {
    std::lock_guard<std::mutex> lock(dataOutMutex);
    if (!currentSongPlaying || pendingReset) return false;
    ffmpeg_read_data(data, 1, length);
  }
  if (resumed) {
    ResumedCallback callback;
    {
      MutexLock lock(callbackMutex);
      callback = resumedCallback;
    }
    if (callback) callback(static_cast<uint32_t>(std::min<uint64_t>(heard, UINT32_MAX)));
  }
  return true;
}

bool TrackPlayer::waitLoaded(const std::shared_ptr<QueuedTrack>& track, int ms) {
  // In short steps, so that a reset or a stop is not kept waiting by the queue's lookup.
  for (int waited = 0; waited < ms && isRunning && !pendingReset; waited += 100) {
    if (track->loadedSemaphore->twait(100) == 0) return true;
  }
  return false;
}

void TrackPlayer::seekMs(size_t ms) {
  VELORA_LOG(info, "velora", "-----------------------------------------------> Seeking... [%d]", static_cast<int>(ms));
  MutexLock lock(seekMutex);
  pendingSeek = static_cast<uint32_t>(std::min<size_t>(ms, UINT32_MAX));
}

std::optional<uint32_t> TrackPlayer::takePendingSeek() {
  MutexLock lock(seekMutex);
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
  // Under pauseMutex: a pause or resume of another thread is never undone by this turn.
  std::lock_guard<std::mutex> lock(pauseMutex);
  if (isPaused) {
    if (!pauseApplied) {
      ffmpeg_pause();
      VELORA_LOG(info, "velora", "music is paused");
      pauseApplied = true;
    }
    return true;
  }
  pauseApplied = false;
  ffmpeg_resume();  // no effect unless the decoder is paused
  return false;
}

void TrackPlayer::runTask() {
  HeartbeatScope heartbeat(VELORA_THREAD_PLAYER);
  lastDecoderStart = std::chrono::steady_clock::now();
  ffmpeg_start();
  bool endOfQueueReached = false;
  int offset = 0;
  while (true) {
    velora_heartbeat();
    if (!isRunning) {
      VELORA_LOG(info, "velora", "-------------------------------------> TrackPlayer runtask going to stop");
      ffmpeg_close();
      setCurrentTrack(nullptr);
      lastTaken.reset();
      return;
    }
    if (!decoderAlive()) {
      sleepMs(100);
      continue;
    }
    const bool hasTracks = trackQueue->hasTracks();
    const bool finished = trackQueue->isFinished();
    VELORA_LOG_REPEAT(info, "velora", "hasTracks: %d pendingReset: %d endOfQueueReached: %d isFinished: %d",
                      hasTracks ? 1 : 0, pendingReset ? 1 : 0, endOfQueueReached ? 1 : 0, finished ? 1 : 0);
    if (!hasTracks || (endOfQueueReached && !pendingReset && finished)) {
      trackQueue->playableSemaphore->twait(200);
      continue;
    }
    if (pendingReset) {
      setCurrentTrack(nullptr);
      lastTaken.reset();
      pendingReset = false;
    }
    sleepMs(50);
    if (pendingReset) {
      endOfQueueReached = false;
      continue;
    }
    std::shared_ptr<QueuedTrack> newTrack = trackQueue->consumeTrack(lastTaken, offset);
    // The stream a track that follows by itself will be written as (ov_clear of the one before
    // started it).
    const uint32_t followingEpoch = rb_epoch(&rb);
    followingCurrent = false;
    if (!newTrack) {
      sleepMs(1000);
      VELORA_LOG(info, "velora", "newTrack is null");
      endOfQueueReached = false;
      continue;
    }
    if (newTrack->getState() != QueuedTrack::State::READY) {
      // A track the queue is still preparing is waited for: a request that timed out is sent
      // again (a few times at most, then the track fails). Only a failed track, or one not
      // ready within kPrepareWaitMs, is given up and the list goes on without it.
      const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPrepareWaitMs);
      QueuedTrack::State state = newTrack->getState();
      while (isRunning && !pendingReset && state != QueuedTrack::State::READY &&
             state != QueuedTrack::State::FAILED && std::chrono::steady_clock::now() < giveUpAt) {
        // A track that follows by itself becomes the current entry once the end of the one
        // before has been heard, also while it is still being prepared (the listener hears
        // that one is over).
        const bool awaitingEnd = offset > 0 && !followingCurrent;
        (void)waitLoaded(newTrack, awaitingEnd ? 100 : 5000);
        if (awaitingEnd && ffmpeg_stream_heard(followingEpoch) && trackQueue->trackHeard(newTrack)) {
          setCurrentTrack(newTrack);
          followingCurrent = true;
        }
        velora_heartbeat();
        state = newTrack->getState();
      }
      if (!isRunning || pendingReset) continue;
      if (state != QueuedTrack::State::READY) {
        VELORA_LOG(info, "velora", "Track is in preparing, state: %d", static_cast<int>(state));
        giveUpFollowing(newTrack, offset);
        if (state == QueuedTrack::State::FAILED) {
          VELORA_LOG(error, "velora", "Failed to get cdnul too much times, newTrack->state %d, ship to next",
                     static_cast<int>(state));
          setCurrentTrack(newTrack);
          lastTaken = newTrack;
        }
        if (eofCallback) eofCallback();
        endOfQueueReached = false;
        continue;
      }
    }
    // Copied before the log calls: their arguments are evaluated under the logger's lock.
    const TrackInfo info = newTrack->getTrackInfo();
    const std::string id = newTrack->getIdentifier();
    VELORA_LOG(info, "velora", "Got track ID=%s", id.c_str());
    VELORA_LOG(info, "velora", "current track name: %s", logSafe(info.name).c_str());
    VELORA_LOG(info, "velora", "current duration: %d ms", info.duration);
    VELORA_LOG(info, "velora", "current number: %d", info.number);
    VELORA_LOG(info, "velora", "current discNumber: %d", info.discNumber);

    // A track started by a command is the one heard from now on (the device's output was
    // dropped); one that follows by itself only once its first sound is heard (playTrack).
    if (offset == 0) setCurrentTrack(newTrack);
    lastTaken = newTrack;
    currentSongPlaying = true;
    // The file is published before it is opened, so that a reset reaches the open too.
    currentTrackStream = newTrack->getAudioFile();
    if (!publishStream(currentTrackStream)) {
      currentTrackStream.reset();
      endOfQueueReached = false;
      continue;
    }
    if (!currentTrackStream || !currentTrackStream->openStream()) {
      const bool abandoned = currentTrackStream && currentTrackStream->aborted();
      (void)publishStream(nullptr);
      currentTrackStream.reset();
      endOfQueueReached = false;
      // A reset or a stop ended the open: the track did not fail.
      if (abandoned || !trackWanted()) continue;
      VELORA_LOG(error, "velora", "Failed to open CDN stream, marking track for CDN refresh");
      giveUpFollowing(newTrack, offset);
      if (newTrack->contentFailed()) {
        // Given up: the queue goes on with the entry after it, as for any failed track.
        if (eofCallback) eofCallback();
        continue;
      }
      setCurrentTrack(nullptr);
      lastTaken.reset();
      continue;
    }
    newTrack->contentOpened();
    trackQueue->entryOpened();
    if (pendingReset || !currentSongPlaying) {
      (void)publishStream(nullptr);
      currentTrackStream.reset();
      endOfQueueReached = false;
      continue;
    }
    playTrack(newTrack, offset, endOfQueueReached);
  }
}

bool TrackPlayer::reopenAt(const std::shared_ptr<QueuedTrack>& track, size_t position) {
  // Each file is published before it is opened, so that a reset reaches the open too; the
  // file read so far stays the track's until a new one is open.
  std::shared_ptr<CDNAudioFile> file = track->getAudioFile();
  if (!publishStream(file)) return false;
  if (!file || !file->openStream()) {
    if (!trackWanted()) return false;
    VELORA_LOG(error, "velora", "Reopening the CDN stream failed, refreshing the CDN URL");
    track->refreshCDNUrl();
    // The queue resolves the URL again; READY (or a failed lookup) gives loadedSemaphore,
    // which may also still hold counts of earlier outcomes.
    for (int i = 0; i < 12 && track->getState() != QueuedTrack::State::READY &&
                    track->getState() != QueuedTrack::State::FAILED && trackWanted();
         i++) {
      (void)waitLoaded(track, 5000);
    }
    file = track->getAudioFile();
    if (!publishStream(file)) return false;
    if (!file || !file->openStream()) {
      (void)publishStream(currentTrackStream);
      return false;
    }
  }
  file->seek(position);
  currentTrackStream = file;
  VELORA_LOG(info, "velora", "CDN stream reopened at %u", static_cast<unsigned>(position));
  return true;
}

bool TrackPlayer::decoderAlive() {
  if (ffmpeg_is_running()) return true;
  // Closed on purpose (the process is exiting and closed it before stopping this player):
  // only a decoder that ended by itself is started again.
  if (ffmpeg_was_closed()) return false;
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

void TrackPlayer::waitForOutputPlayed() {
  // Bounded by the device's buffer (about 0.5 s) and a margin.
  for (int turn = 0; turn < 40 && isRunning && !pendingReset; turn++) {
    const uint64_t left = ffmpeg_output_ends_in_ms();
    if (left == 0) break;
    sleepMs(static_cast<unsigned>(std::min<uint64_t>(left, 25)));
  }
}

bool TrackPlayer::decoderStarved() { return ffmpeg_is_running() && rb_count(&rb) == 0 && rb_reader_waiting(&rb); }

void TrackPlayer::seekTo(const std::shared_ptr<QueuedTrack>& track, uint32_t ms) {
  // The byte offset is estimated from the bit rate the ring holds: this file's own average
  // (size over duration), a sixteenth lower so that the estimate lands before the target
  // rather than after it; the decoder skips what lies before the target.
  const uint32_t duration = track->getTrackInfo().duration;
  if (currentTrackStream && duration > 0) {
    const uint64_t bits = static_cast<uint64_t>(currentTrackStream->getSize()) * 8;
    const uint64_t rate = bits * 1000 / duration;
    rb_set_bit_rate(&rb, static_cast<int64_t>(rate - rate / 16));
  }
  ov_time_seek(&vorbisFile, ms);
  streamStartMs = ms;
  if (!currentTrackStream) return;
  // The decoder opens the new stream afresh: it gets the track's head first, then the bytes
  // from the offset (it finds the next page by itself). Without a head the track is fed from
  // its start and the decoder skips up to the target.
  if (head.empty()) {
    currentTrackStream->seek(0);
    return;
  }
  if (currentTrackStream->getPosition() < head.size()) currentTrackStream->seek(head.size());
  (void)feedDecoder(head.data(), head.size());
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

void TrackPlayer::giveUpFollowing(const std::shared_ptr<QueuedTrack>& track, int offset) {
  // The queue's handling of a failed current track applies to it.
  if (offset > 0 && trackQueue->trackHeard(track)) setCurrentTrack(track);
}

bool TrackPlayer::startHeard(const std::shared_ptr<QueuedTrack>& track) {
  if (!trackQueue->trackHeard(track)) return false;
  setCurrentTrack(track);
  announceStart(track);
  return true;
}

void TrackPlayer::announceStart(const std::shared_ptr<QueuedTrack>& track) {
  VELORA_LOG(info, "velora", "Playing");
  std::string id = track->getIdentifier();
  MutexLock lock(callbackMutex);
  if (dataCallback) dataCallback(nullptr, 0, std::move(id));
}

void TrackPlayer::playTrack(const std::shared_ptr<QueuedTrack>& track, int offset, bool& endOfQueueReached) {
  // A track that follows the one before by itself is fed while the device still plays that
  // one's end: it becomes the current entry only when its first sound is heard, and until then
  // a seek is meant for the track heard.
  const bool following = offset > 0;
  // A seek that came in before a track started by a command is its start position.
  if (!following) {
    if (std::optional<uint32_t> seek = takePendingSeek()) track->setRequestedPosition(*seek);
  }
  const uint32_t startMs = track->getRequestedPosition();
  // Paused after a reset that asked for it, or by a pause that came between two tracks: the
  // track is announced as it will be.
  const bool paused = isPaused;
  if (offset == 0) {
    if (trackLoaded) trackLoaded(track, paused);
  }
  startPaused = false;
  streamStartMs = 0;
  ov_open_callbacks(this, &vorbisFile, nullptr, 0, vorbisCallbacks);
  // The stream this track is written as (ov_clear of the track before started it).
  const uint32_t streamEpoch = rb_epoch(&rb);
  const std::vector<uint8_t> start = readHead();

  // A track that starts paused is held before its first byte: the previous track's tail plays
  // out, the decoder waits for data.
  while (isPaused && currentSongPlaying && isRunning) sleepMs(100);

  // A track that starts at a later point is fed from there, so its first sound is at that
  // point; otherwise from its first byte.
  if (startMs != 0) {
    seekTo(track, startMs);
  } else if (!start.empty()) {
    (void)feedDecoder(start.data(), start.size());
  }
  // Twenty pieces of 1 KiB at once, enough for the decoder to open the stream. The ring holds
  // far more, so nothing is gained by pausing between them: the first sound of a track comes
  // as soon as the decoder has its head.
  for (int round = 0; round < 2; round++) {
    if (!currentSongPlaying) break;
    for (int i = 0; i < 10; i++) {
      size_t n = currentTrackStream->readBytes(pcmBuffer.data(), pcmBuffer.size());
      if (n == 0 || !feedDecoder(pcmBuffer.data(), n)) break;
    }
  }

  track->playing = true;
  // A track abandoned before it started (a reset ended a stalled pre-feed) is not announced.
  if (trackWanted() && !following) {
    trackQueue->NotifyNowPlaying();
    announceStart(track);
  }
  // A following track waits for its first sound to be heard; until then it is not the current
  // entry, unless it was made that while it was being prepared (followingCurrent).
  bool heardPending = following;
  bool notCurrent = following && !followingCurrent;
  // Left for another track of the queue (not by a reset): the device's output goes.
  bool requeue = false;

  bool endOfTrack = true;
  bool pauseApplied = false;
  int reopenTries = 0;
  // Every byte of the file is with the decoder: the loop waits for it to play them out (a
  // seek, a pause or a reset still acts meanwhile). playedOutTurns bounds that wait.
  bool dataEnded = false;
  int playedOutTurns = 0;
  while (true) {
    velora_heartbeat();
    if (!currentSongPlaying) {
      endOfTrack = false;
      break;
    }
    if (applyPause(pauseApplied)) {
      sleepMs(100);
      continue;
    }
    if (std::optional<uint32_t> seek = takePendingSeek()) {
      if (notCurrent) {
        // The listener still hears the track before this one: the seek is meant for it. The
        // queue puts it back in front from the position, and this track is left for it.
        if (trackQueue->seekHeardTrack(track, *seek)) {
          VELORA_LOG(info, "velora", "Seek to %u ms of the track still heard", static_cast<unsigned>(*seek));
          lastTaken.reset();
        } else {
          // A command has left this track: its reset, or the new list, follows.
          lastTaken = getCurrentTrack();
        }
        requeue = true;
        endOfTrack = false;
        break;
      }
      seekTo(track, *seek);
      VELORA_LOG(info, "velora", "-------------------------------------> seekPosition[%d]", static_cast<int>(*seek));
      // The ring is refilled from the new place.
      dataEnded = false;
      playedOutTurns = 0;
    }
    if (heardPending && ffmpeg_stream_heard(streamEpoch)) {
      heardPending = false;
      if (!trackWanted()) continue;
      if (!notCurrent) {
        // Current already: its position starts now.
        if (trackQueue->trackStarts(track)) announceStart(track);
        continue;
      }
      notCurrent = false;
      if (!startHeard(track)) {
        // A new list without this track came since it was handed out: the queue goes on
        // after the track heard before it.
        VELORA_LOG(info, "velora", "The track fed ahead is no longer the next one, leaving it");
        lastTaken = getCurrentTrack();
        requeue = true;
        endOfTrack = false;
        break;
      }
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
      // Short turns while the first sound is awaited: the start is announced when it is heard.
      sleepMs(heardPending ? 10 : 50);
      continue;
    }
    if (heardPending && rb_count(&rb) + pcmBuffer.size() > RB_SIZE) {
      // No room in the ring: a write would wait for the decoder, and the start be announced late.
      sleepMs(10);
      continue;
    }
    size_t n = currentTrackStream->readBytes(pcmBuffer.data(), pcmBuffer.size());
    // A reset or a stop abandoned the read: the loop's next turn leaves.
    if (!trackWanted()) continue;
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
    if (!feedDecoder(pcmBuffer.data(), n)) {
      VELORA_LOG(info, "velora", "-------------------------------------> pendingReset, skip write");
    }
  }

  // Played to its end unless a reset took it meanwhile. A seek that comes now is meant for
  // this track, which is still heard: the track that follows hands it back to the queue.
  const bool ended = endOfTrack && currentSongPlaying.exchange(false);
  ov_clear(&vorbisFile);
  if (requeue) {
    // What the device holds of this track goes (and what is left of the one before it).
    currentSongPlaying = false;
    ffmpeg_next_stream(1, -1.0);
  }
  VELORA_LOG(info, "velora", "-------------------------------------> Playing done");
  (void)publishStream(nullptr);
  currentTrackStream.reset();
  if (ended && notCurrent && isRunning && !pendingReset) {
    // Every byte of it was played out before its first sound counted as heard (a track shorter
    // than the device's buffer): it is the current entry now, before the one after it.
    (void)startHeard(track);
  }
  if (ended) {
    endOfQueueReached = trackQueue->isFinished();
    // The end of the list: what the device still holds of this track is heard before the
    // player goes idle (and the end is announced), unless a reset or a stop comes first. A
    // track that another follows stays the one playing until that one is heard
    // (TrackQueue::trackHeard).
    if (endOfQueueReached) {
      track->playing = false;
      waitForOutputPlayed();
      if (pendingReset) {
        // A load, skip or stop came while the tail played: the list this end belonged to is
        // gone, and announcing its end now would pause the new one.
        endOfQueueReached = false;
        return;
      }
    }
    if (eofCallback) eofCallback();
  } else {
    track->playing = false;
    endOfQueueReached = false;
  }
}

std::shared_ptr<QueuedTrack> TrackPlayer::getCurrentTrack() {
  MutexLock lock(currentTrackMutex);
  return currentTrack;
}

void TrackPlayer::setCurrentTrack(std::shared_ptr<QueuedTrack> track) {
  MutexLock lock(currentTrackMutex);
  currentTrack = std::move(track);
}

}  // namespace velora
