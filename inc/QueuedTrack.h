#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CDNAudioFile.h"
#include "Context.h"
#include "TrackInfo.h"
#include "TrackReference.h"
#include "WrappedSemaphore.h"
#include "metadata.pb.h"

namespace velora {

/**
 * One entry of the track list on its way to being playable: metadata over Mercury, choice of
 * a playable version and an audio file, the file's key, the content URL. Each is one step of
 * a state machine driven by the track queue's thread; the asynchronous answers arrive on the
 * Mercury thread and take the queue's tracksMutex. The track player waits on
 * loadedSemaphore and then looks at the state.
 *
 * Answer callbacks hold the track only weakly: an answer for a track that no one holds any
 * more is dropped. They also use the queue's tracksMutex and processSemaphore, so the queue
 * must outlive the session's pending requests (the session fails them when it stops).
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

  void setState(State s);
  State getState() const { return state.load(); }
  uint64_t getStateTimestamp() const { return stateTimestamp.load(); }
  uint8_t getRetries() const { return retries; }
  uint8_t getCdnUrlFailedCnt() const { return cdnUrlFailedCnt; }

  // Handles a wait of more than 5000 ms in METADATA_PENDING or KEY_PENDING; true if it did.
  [[nodiscard]] bool checkStateTimeout(uint64_t now);

  void stepLoadMetadata(Track* pbTrack, Episode* pbEpisode, std::mutex& tracksMutex,
                        std::shared_ptr<WrappedSemaphore> processSemaphore);
  // The start of a metadata request (stepLoadMetadata) and of a key request
  // (stepLoadAudioFile): the track waits (METADATA_PENDING, KEY_PENDING) for a request with a
  // new number, and the handler of that request's answer is returned. The handler takes
  // tracksMutex and acts only while the track still waits for that very request: an answer
  // that comes after its request timed out (and another was sent, or the track moved on) or
  // a second answer to one request is dropped. Caller holds tracksMutex.
  MercurySession::ResponseCallback beginMetadataRequest(Track* pbTrack, Episode* pbEpisode, std::mutex& tracksMutex,
                                                        std::shared_ptr<WrappedSemaphore> processSemaphore);
  MercurySession::AudioKeyCallback beginKeyRequest(std::mutex& tracksMutex,
                                                   std::shared_ptr<WrappedSemaphore> processSemaphore);
  // Chooses the version and the file from decoded metadata (caller holds tracksMutex).
  void stepParseMetadata(Track* pbTrack, Episode* pbEpisode);
  void stepLoadAudioFile(std::mutex& tracksMutex, std::shared_ptr<WrappedSemaphore> processSemaphore);
  // Resolves the content URL; blocks for the HTTP exchange. Does nothing without a token.
  void stepLoadCDNUrl(const std::string& accessKey);

  // A new content file when READY, else nullptr.
  std::shared_ptr<CDNAudioFile> getAudioFile();
  // Forgets the content URL so that it is resolved again.
  void refreshCDNUrl();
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
  // Written by the queue's thread and by the current request's answer (under tracksMutex),
  // read by every thread.
  std::atomic<State> state{State::QUEUED};
  TrackReference ref;
  // trackInfo, identifier, trackId, fileId and audioKey are written only by the answer to the
  // request the track waits for (under tracksMutex), so never again once the track has gone
  // past KEY_PENDING: the track player reads them without the lock after it saw READY; every
  // other reader copies them under tracksMutex.
  TrackInfo trackInfo;
  uint32_t requestedPosition;
  std::string identifier;
  std::atomic<bool> loading{false};
  std::atomic<uint64_t> stateTimestamp{0};
  // Written by the queue's thread and by answers under tracksMutex.
  uint8_t retries = 0;
  // The number of the latest metadata or key request; guarded by the queue's tracksMutex.
  uint32_t requestNumber = 0;
  std::shared_ptr<Context> ctx;
  std::vector<uint8_t> trackId;
  std::vector<uint8_t> fileId;
  std::vector<uint8_t> audioKey;
  std::string cdnUrl;
  uint8_t cdnUrlFailedCnt = 0;
  // The entry of the queue's list this track stands for: set at creation, moved only when a new
  // list keeps this track playing at another place; guarded by the queue's tracksMutex.
  size_t listIndex;
  // Content opens that failed in a row; track player thread only.
  uint8_t contentFailures = 0;

 private:
  uint64_t now() const;
  // Whether an answer to request `number` is the one the track waits for in `waiting`;
  // logs the drop otherwise. Caller holds tracksMutex.
  bool takesAnswer(uint32_t number, State waiting, const char* what);
  void handleMetadataAnswer(MercurySession::Response& response, Track* pbTrack, Episode* pbEpisode,
                            WrappedSemaphore& processSemaphore);
  void handleKeyAnswer(bool success, const std::vector<uint8_t>& payload);
};

}  // namespace velora
