#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CDNAudioFile.h"
#include "Context.h"
#include "ThreadAnnotations.h"
#include "TrackInfo.h"
#include "TrackReference.h"
#include "WrappedSemaphore.h"
#include "metadata.pb.h"

namespace velora {

/**
 * One entry of the track list on its way to being playable: metadata over Mercury, choice of
 * a playable version and an audio file, the file's key, the content URL. Each is one step of
 * a state machine driven by the track queue's thread; the asynchronous answers arrive on the
 * Mercury thread. The track player waits on loadedSemaphore and then looks at the state.
 *
 * Locks: the track's own `mutex` guards what the answers write (metadata, identifier, file,
 * key, URL, the request number and the counters) and the requested position; it comes after
 * the queue's tracksMutex and is a leaf (logging aside). Every reader outside the class goes
 * through the getters, which copy under it. Answer callbacks hold the track only weakly: an
 * answer for a track that no one holds any more is dropped.
 */
class QueuedTrack : public std::enable_shared_from_this<QueuedTrack> {
 public:
  enum class State : int {
    QUEUED = 0,
    METADATA_PENDING = 1,
    KEY_NEEDED = 2,
    KEY_PENDING = 3,
    URL_NEEDED = 4,
    READY = 5,
    FAILED = 6,
  };

  static constexpr uint64_t STATE_TIMEOUT_MS = 5000;
  static constexpr uint8_t MAX_RETRIES = 3;
  static constexpr uint8_t MAX_CDN_URL_FAILURES = 10;
  static constexpr uint8_t MAX_CONTENT_FAILURES = 3;

  QueuedTrack(const TrackReference& ref, std::shared_ptr<Context> ctx, uint32_t requestedPosition,
              size_t listIndex = 0);
  ~QueuedTrack();
  QueuedTrack(const QueuedTrack&) = delete;
  QueuedTrack& operator=(const QueuedTrack&) = delete;

  void setState(State s) EXCLUDES(mutex);
  State getState() const { return state.load(); }
  uint64_t getStateTimestamp() const { return stateTimestamp.load(); }
  uint8_t getRetries() EXCLUDES(mutex);
  uint8_t getCdnUrlFailedCnt() EXCLUDES(mutex);

  // Copies of what the answers wrote (empty until they came).
  TrackInfo getTrackInfo() EXCLUDES(mutex);
  std::string getIdentifier() EXCLUDES(mutex);
  std::vector<uint8_t> getTrackId() EXCLUDES(mutex);
  std::vector<uint8_t> getFileId() EXCLUDES(mutex);
  std::vector<uint8_t> getAudioKey() EXCLUDES(mutex);
  std::string getCdnUrl() EXCLUDES(mutex);

  // Where the track is to start (ms): set by a load or a seek, taken (and reset to 0) by the
  // handler when it announces the track.
  uint32_t getRequestedPosition() EXCLUDES(mutex);
  void setRequestedPosition(uint32_t ms) EXCLUDES(mutex);
  uint32_t takeRequestedPosition() EXCLUDES(mutex);

  // Handles a wait of more than 5000 ms in METADATA_PENDING or KEY_PENDING; true if it did.
  [[nodiscard]] bool checkStateTimeout(uint64_t now) EXCLUDES(mutex);

  void stepLoadMetadata(std::shared_ptr<WrappedSemaphore> processSemaphore) EXCLUDES(mutex);
  // The start of a metadata request (stepLoadMetadata) and of a key request
  // (stepLoadAudioFile): the track waits (METADATA_PENDING, KEY_PENDING) for a request with a
  // new number, and the handler of that request's answer is returned. The handler takes the
  // track's mutex and acts only while the track still waits for that very request: an answer
  // that comes after its request timed out (and another was sent, or the track moved on) or
  // a second answer to one request is dropped.
  MercurySession::ResponseCallback beginMetadataRequest(std::shared_ptr<WrappedSemaphore> processSemaphore)
      EXCLUDES(mutex);
  MercurySession::AudioKeyCallback beginKeyRequest(std::shared_ptr<WrappedSemaphore> processSemaphore)
      EXCLUDES(mutex);
  // Chooses the version and the file from decoded metadata.
  void stepParseMetadata(Track* pbTrack, Episode* pbEpisode) EXCLUDES(mutex);
  void stepLoadAudioFile(std::shared_ptr<WrappedSemaphore> processSemaphore) EXCLUDES(mutex);
  // Resolves the content URL; blocks for the HTTP exchange. Does nothing without a token.
  void stepLoadCDNUrl(const std::string& accessKey) EXCLUDES(mutex);

  // A new content file when READY, else nullptr.
  std::shared_ptr<CDNAudioFile> getAudioFile() EXCLUDES(mutex);
  // Forgets the content URL so that it is resolved again.
  void refreshCDNUrl() EXCLUDES(mutex);
  // The track's content could not be opened (or failed again right after opening). After
  // MAX_CONTENT_FAILURES in a row, fresh URLs included, the track is FAILED and true is
  // returned; otherwise its URL is resolved again. Track player thread.
  [[nodiscard]] bool contentFailed();
  // The content opened and played: the count of failures in a row starts again.
  void contentOpened() { contentFailures = 0; }

  // The first URL of a storage-resolve answer. False, with the reason, for anything else.
  [[nodiscard]] static bool parseCdnUrl(const std::string& body, std::string* url, std::string* error);

  // What the track player's announcement of a track start comes down to in the audio data
  // player: the standard string hash of the track's identifier.
  static size_t identifierHash(const std::string& identifier) { return std::hash<std::string>{}(identifier); }

  std::shared_ptr<WrappedSemaphore> loadedSemaphore;
  // Written by the queue's thread and by the current request's answer (under `mutex`), read
  // by every thread.
  std::atomic<State> state{State::QUEUED};
  // Fixed at creation.
  const TrackReference ref;
  // A request of this track is out (queue thread, answers).
  std::atomic<bool> loading{false};
  // The player is playing the track (player thread); read by the queue under tracksMutex when
  // a new list arrives. Kept apart from `loading`: a front track whose metadata request is in
  // flight is not being played, and a replace must not keep it in place of the new entry.
  std::atomic<bool> playing{false};
  std::atomic<uint64_t> stateTimestamp{0};
  const std::shared_ptr<Context> ctx;
  // The entry of the queue's list this track stands for: set at creation, moved only when a new
  // list keeps this track playing at another place. Guarded by the queue's tracksMutex (another
  // class's lock: the analysis cannot name it here).
  size_t listIndex;

 private:
  friend struct QueuedTrackTestAccess;

  // Guards the members below it; after the queue's tracksMutex, a leaf (logging aside).
  Mutex mutex;
  TrackInfo trackInfo GUARDED_BY(mutex);
  uint32_t requestedPosition GUARDED_BY(mutex);
  std::string identifier GUARDED_BY(mutex);
  uint8_t retries GUARDED_BY(mutex) = 0;
  // The number of the latest metadata or key request.
  uint32_t requestNumber GUARDED_BY(mutex) = 0;
  std::vector<uint8_t> trackId GUARDED_BY(mutex);
  std::vector<uint8_t> fileId GUARDED_BY(mutex);
  std::vector<uint8_t> audioKey GUARDED_BY(mutex);
  std::string cdnUrl GUARDED_BY(mutex);
  uint8_t cdnUrlFailedCnt GUARDED_BY(mutex) = 0;
  // Content opens that failed in a row; track player thread only.
  uint8_t contentFailures = 0;

  uint64_t now() const;
  void setStateLocked(State s) REQUIRES(mutex);
  void parseMetadataLocked(Track* pbTrack, Episode* pbEpisode) REQUIRES(mutex);
  // Whether an answer to request `number` is the one the track waits for in `waiting`;
  // logs the drop otherwise.
  bool takesAnswer(uint32_t number, State waiting, const char* what) REQUIRES(mutex);
  void handleMetadataAnswer(MercurySession::Response& response, WrappedSemaphore& processSemaphore)
      REQUIRES(mutex);
  void handleKeyAnswer(bool success, const std::vector<uint8_t>& payload) REQUIRES(mutex);
};

}  // namespace velora
