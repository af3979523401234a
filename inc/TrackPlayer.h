#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CDNAudioFile.h"
#include "Context.h"
#include "QueuedTrack.h"
#include "Task.h"
#include "TrackQueue.h"

extern "C" {

// The record of the seek shim, shaped like the usual Ogg Vorbis file reader's.
struct ov_callbacks {
  size_t (*read_func)(void* ptr, size_t size, size_t nmemb, void* datasource);
  int (*seek_func)(void* datasource, int64_t offset, int whence);
  int (*close_func)(void* datasource);
  long (*tell_func)(void* datasource);
};

struct VorbisFile {
  void* datasource;
  int seekable;
  int readyState;
  ov_callbacks callbacks;
};

// Stores the data source and callbacks; probes seekability through the seek callback.
int ov_open_callbacks(void* datasource, VorbisFile* vf, const char* initial, long ibytes, ov_callbacks callbacks);
// Positions the stream at ms: a byte offset estimated from the stream's bit rate when the
// decoder runs (the ring is then refilled from there), and the decoder's own seek.
int ov_time_seek(VorbisFile* vf, double ms);
// Ends the current stream: decoder clock, byte ring and codec state start over.
int ov_clear(VorbisFile* vf);
}

namespace velora {

/**
 * The task "velora_player": takes the playable tracks from the queue one after the other,
 * opens their content files and writes the decrypted bytes into the decoder's ring, 1024 at
 * a time. Pause, resume, seek and reset requests arrive from other threads through atomic
 * flags; dataOutMutex is held while one track is opened and played, so that resetState can
 * wait for the track to wind down. start and stop are serialised by one lifecycle state, and
 * stop returns once the body has ended (joined).
 *
 * A content connection that fails in the middle of a track is reopened at the position
 * reached (with a fresh content URL when the open fails), up to 3 times in a row. A track
 * that ends normally is handed over only once the decoder has played every byte of it, so
 * its tail is neither cut by the ring reset nor played twice. Pause and resume act at once
 * wherever the body is, also after the last bytes were written.
 */
class TrackPlayer : public Task {
 public:
  using TrackLoadedCallback = std::function<void(std::shared_ptr<QueuedTrack>, bool paused)>;
  using DataCallback = std::function<size_t(uint8_t*, size_t, std::string)>;
  using EOFCallback = std::function<void()>;

  static constexpr int MAX_REOPEN_TRIES = 3;
  // 50-ms turns the player waits for the decoder to play a track's last bytes (pauses aside).
  static constexpr int PLAYED_OUT_TURNS = 1200;

  TrackPlayer(std::shared_ptr<Context> ctx, std::shared_ptr<TrackQueue> trackQueue, EOFCallback eofCallback,
              TrackLoadedCallback trackLoaded);
  ~TrackPlayer() override;

  void setDataCallback(DataCallback callback);
  void start();
  void stop();
  void pause();
  void resume();
  void resetState(bool paused = false);
  void seekMs(size_t ms);
  void runTask() override;
  // The track last taken from the queue (null between a reset and the next track).
  std::shared_ptr<QueuedTrack> getCurrentTrack() EXCLUDES(currentTrackMutex);

  static size_t vorbisReadCb(void* ptr, size_t size, size_t nmemb, void* datasource);
  static int vorbisSeekCb(void* datasource, int64_t offset, int whence);
  static int vorbisCloseCb(void* datasource);
  static long vorbisTellCb(void* datasource);

 private:
  void playTrack(const std::shared_ptr<QueuedTrack>& track, int offset, bool& endOfQueueReached);
  // Applies a pause or resume request to the decoder; true while paused.
  bool applyPause(bool& pauseApplied);
  // A new connection to the track's file at `position`; refreshes the content URL when the
  // open fails. False when no file could be opened.
  bool reopenAt(const std::shared_ptr<QueuedTrack>& track, size_t position);
  // True once the decoder has played everything written for the track.
  static bool playedOut();
  // True while the decoder runs; one that has ended is started again (once a second at most,
  // with one log line). Body thread only.
  bool decoderAlive();
  // When the body last started the decoder. Body thread only.
  std::optional<std::chrono::steady_clock::time_point> lastDecoderStart;
  // ov_time_seek with the byte estimate based on this track's own average bit rate; the new
  // stream gets the track's head first.
  void seekTo(const std::shared_ptr<QueuedTrack>& track, uint32_t ms);
  // Reads the track from its first byte until its head (the codec set-up pages) is known and
  // keeps it in `head`; returns every byte read (the head and what followed it).
  std::vector<uint8_t> readHead();
  // The seek asked for since the last call, if any.
  std::optional<uint32_t> takePendingSeek();

  std::shared_ptr<Context> ctx;
  std::shared_ptr<TrackQueue> trackQueue;
  std::shared_ptr<CDNAudioFile> currentTrackStream;
  TrackLoadedCallback trackLoaded;
  // Set before the first track plays; read by the body thread. Leaf lock.
  Mutex callbackMutex;
  DataCallback dataCallback GUARDED_BY(callbackMutex);
  EOFCallback eofCallback;
  std::atomic<bool> currentSongPlaying{false};
  // Held while one track is opened and played; resetState waits on it.
  std::mutex dataOutMutex;
  VorbisFile vorbisFile{};
  ov_callbacks vorbisCallbacks{};
  // Written only by the body thread, through setCurrentTrack; other threads read it with
  // getCurrentTrack. Guarded by currentTrackMutex, a leaf lock.
  Mutex currentTrackMutex;
  std::shared_ptr<QueuedTrack> currentTrack GUARDED_BY(currentTrackMutex);
  void setCurrentTrack(std::shared_ptr<QueuedTrack> track) EXCLUDES(currentTrackMutex);
  std::vector<uint8_t> pcmBuffer;
  std::atomic<bool> isRunning{false};
  std::atomic<bool> pendingReset{false};
  // A seek asked for by the handler (0 is a seek to the start), taken by the body thread.
  // Guarded by seekMutex, a leaf lock.
  Mutex seekMutex;
  std::optional<uint32_t> pendingSeek GUARDED_BY(seekMutex);
  // The head of the track being played (its codec set-up pages), written again before the
  // bytes of every seek; empty when the track has none. Body thread only.
  std::vector<uint8_t> head;
  std::atomic<bool> startPaused{false};
  std::atomic<bool> isPaused{false};
  // Start and stop of the body: one state under lifecycleMutex, the body a joinable thread.
  // A start waits while a stop is in progress; a stop waits for the body to end (joined with
  // the mutex released). lifecycleMutex is a leaf: nothing else is taken under it (logging
  // aside), and it is never held while a reset waits or the body is joined.
  enum class Lifecycle { STOPPED, RUNNING, STOPPING };
  Mutex lifecycleMutex;
  CondVar lifecycleChanged;
  Lifecycle lifecycle GUARDED_BY(lifecycleMutex) = Lifecycle::STOPPED;
  std::thread body GUARDED_BY(lifecycleMutex);
};

}  // namespace velora
