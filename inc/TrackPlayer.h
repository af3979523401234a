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
 * a time. Seek and reset requests arrive from other threads through atomic flags; a pause
 * or resume reaches the decoder at once from the caller's thread. No lock that another thread
 * takes is held while the body waits for the content server: resetState (and so stop)
 * aborts the file being opened or read (CDNAudioFile::abort), which ends that wait at once,
 * and then waits on dataOutMutex only for a write into the decoder's ring that is under way
 * (emptying the ring lets such a write through). start and stop are serialised by one
 * lifecycle state, and stop returns once the body has ended (joined).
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
  // Called with the playback time heard (ms into the track) when bytes reach the decoder again
  // after it ran dry in the middle of a track.
  using ResumedCallback = std::function<void(uint32_t heardMs)>;

  static constexpr int MAX_REOPEN_TRIES = 3;
  // 50-ms turns the player waits for the decoder to play a track's last bytes (pauses aside).
  static constexpr int PLAYED_OUT_TURNS = 1200;

  TrackPlayer(std::shared_ptr<Context> ctx, std::shared_ptr<TrackQueue> trackQueue, EOFCallback eofCallback,
              TrackLoadedCallback trackLoaded);
  ~TrackPlayer() override;

  void setDataCallback(DataCallback callback);
  // Set before the first track plays (under callbackMutex, a leaf: the callback is copied
  // out and called without it).
  void setResumedCallback(ResumedCallback callback);
  void start();
  void stop();
  void pause();
  void resume();
  void resetState(bool paused = false);
  void seekMs(size_t ms);
  void runTask() override;
  // The track the listener hears: the one last taken from the queue, except that a track that
  // follows the one before by itself counts from its first sound on (null between a reset and
  // the next track).
  std::shared_ptr<QueuedTrack> getCurrentTrack() EXCLUDES(currentTrackMutex);

  static size_t vorbisReadCb(void* ptr, size_t size, size_t nmemb, void* datasource);
  static int vorbisSeekCb(void* datasource, int64_t offset, int whence);
  static int vorbisCloseCb(void* datasource);
  static long vorbisTellCb(void* datasource);

 private:
  void playTrack(const std::shared_ptr<QueuedTrack>& track, int offset, bool& endOfQueueReached);
  // Body thread: the first sound of a track that follows the one before by itself is heard;
  // the queue makes it the current entry, and it is announced. False when the queue no longer
  // has it after the current entry's track (a command left it).
  bool startHeard(const std::shared_ptr<QueuedTrack>& track);
  // Body thread: a track that was to follow by itself (offset > 0) cannot start (not loaded,
  // failed, its content not opened): it is made the current entry at once.
  void giveUpFollowing(const std::shared_ptr<QueuedTrack>& track, int offset);
  // Body thread: tells the audio data player that a track started (its data callback).
  void announceStart(const std::shared_ptr<QueuedTrack>& track) EXCLUDES(callbackMutex);
  // Applies a pause or resume request to the decoder; true while paused.
  bool applyPause(bool& pauseApplied);
  // Body thread: true while the track being played is still wanted (no reset, no stop).
  bool trackWanted() const;
  // Body thread: publishes the content file it is about to open or read (null: none) for
  // resetState to abort; false (nothing changed) when the track is no longer wanted.
  [[nodiscard]] bool publishStream(std::shared_ptr<CDNAudioFile> file);
  // Any thread: aborts the published content file, ending a read or an open that waits for
  // the server.
  void abandonStream();
  // Body thread: writes bytes of the track into the decoder's ring (blocks while it is full)
  // under dataOutMutex, unless the track was abandoned; false then. When the decoder had run
  // dry in the middle of the stream, the resumed callback gets the time heard.
  bool feedDecoder(const uint8_t* data, size_t length);
  // Where the stream being written starts (ms into the track: 0, or a seek's target). Body
  // thread only.
  uint64_t streamStartMs = 0;
  // Body thread: waits up to ms for the track's loadedSemaphore, in short steps that end on a
  // reset or a stop; true when it was given.
  bool waitLoaded(const std::shared_ptr<QueuedTrack>& track, int ms);
  // A new connection to the track's file at `position`; refreshes the content URL when the
  // open fails. False when no file could be opened.
  bool reopenAt(const std::shared_ptr<QueuedTrack>& track, size_t position);
  // True once the decoder has played everything written for the track.
  static bool playedOut();
  // True while the decoder runs and waits for bytes with an empty ring: nothing reaches the
  // sound device.
  static bool decoderStarved();
  // At the end of a list: waits (bounded, ended by a reset or a stop) until the device has
  // played what it holds. Body thread only.
  void waitForOutputPlayed();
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
  ResumedCallback resumedCallback GUARDED_BY(callbackMutex);
  EOFCallback eofCallback;
  std::atomic<bool> currentSongPlaying{false};
  // Held by the body around one write of track bytes into the decoder's ring (with the check
  // that the track is still wanted); never while the content server is waited for. resetState
  // takes it after clearing the flags and emptying the ring, so that once it returns no byte
  // of the abandoned track is written. Lock order: after SpotifyApi::apiMutex and the Spirc
  // handler's CallbackGuard mutex, before the decoder's locks.
  std::mutex dataOutMutex;
  // The content file the body opens or reads (currentTrackStream, which only the body
  // touches, or a new file being opened to replace it), for resetState to abort. Guarded by streamMutex, a leaf: held only to
  // publish or copy the pointer, never while the file is read or aborted.
  Mutex streamMutex;
  std::shared_ptr<CDNAudioFile> readingStream GUARDED_BY(streamMutex);
  // Makes a pause or resume of a control thread and the body's own turn (applyPause) one
  // step each, so that neither undoes the other. Guards no data of its own (isPaused is
  // atomic); held around ffmpeg_pause / ffmpeg_resume, which take the decoder's pause lock
  // briefly and never block. Taken alone (before the decoder's locks).
  std::mutex pauseMutex;
  VorbisFile vorbisFile{};
  ov_callbacks vorbisCallbacks{};
  // The track last taken from the queue, which the next one follows (null after a reset, or
  // when the queue's current entry is to be played afresh). Body thread only.
  std::shared_ptr<QueuedTrack> lastTaken;
  // The track last taken follows the one before by itself and was made the current entry
  // while it was still being prepared (the one before had been heard to its end). Body only.
  bool followingCurrent = false;
  // The track heard: written only by the body thread, through setCurrentTrack (a track started
  // by a command when it is taken, one that follows the one before by itself when its first
  // sound is heard); other threads read it with getCurrentTrack. Guarded by
  // currentTrackMutex, a leaf lock.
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
