#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FennSession.h"
#include "Packet.h"
#include "Task.h"
#include "TimeProvider.h"
#include "mercury.pb.h"

namespace velora {

/**
 * The logged-in access-point connection for the rest of the process: the dispatcher task
 * "mercury_dispatcher" reads every packet, answers pings, keeps the server time and the
 * country code, and hands Mercury replies, subscription events and audio keys to the
 * callbacks registered by executeSubscription and requestAudioKey. When the connection
 * breaks it fails everything pending, reconnects and logs in again with the same
 * credentials; failed cycles are spaced by a growing pause.
 *
 * Callbacks run on the dispatcher thread, never with a session lock held: they may issue
 * requests, send, or wait for threads that do. They should not block for long all the same,
 * as no packet is read meanwhile.
 *
 * Lock order (outermost first): lifecycleMutex -> the dispatcher's TaskLifecycle;
 * callbacksMutex -> countryCodeMutex (checked by clang's thread-safety analysis as far as it
 * reaches). callbacksMutex and the connection locks (Session::connMutex,
 * ShannonConnection's readMutex/writeMutex) are never held together, and no session lock is
 * held while a callback runs or while a packet is sent or received by a requester. Locks of
 * the callers (the facade's apiMutex, the track queue's tracksMutex) may be held around
 * requests: they come before every lock here. The logger's mutex is innermost.
 */
class MercurySession : public Task, public Session {
 public:
  enum class RequestType : uint8_t { GET = 0xFF, SEND = 0xB2, SUB = 0xB3, UNSUB = 0xB4 };

  // Access-point packet commands handled here.
  enum Command : uint8_t {
    PING = 0x04,
    AUDIO_KEY_REQUEST = 0x0C,
    AUDIO_KEY = 0x0D,
    AUDIO_KEY_ERROR = 0x0E,
    COUNTRY_CODE = 0x1B,
    PONG = 0x49,
    MERCURY_REQUEST = 0xB2,
    MERCURY_SUB = 0xB3,
    MERCURY_UNSUB = 0xB4,
    MERCURY_EVENT = 0xB5,
  };

  // A Mercury reply or event: the decoded header, the payload parts and whether the request
  // ended without an answer. Owns the allocated members of its header.
  struct Response {
    Header mercuryHeader;
    std::vector<std::vector<uint8_t>> parts;
    bool fail = false;

    Response();
    ~Response();
    Response(Response&& other) noexcept;
    Response& operator=(Response&& other) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
  };

  using ResponseCallback = std::function<void(Response&)>;
  using AudioKeyCallback = std::function<void(bool success, const std::vector<uint8_t>& payload)>;

  struct CallbackEntry {
    ResponseCallback callback;
    uint64_t timestamp;  // synced time of the request, ms
  };

  static constexpr uint64_t kRequestFailed = ~0ULL;
  static constexpr uint32_t kAudioKeyRequestFailed = 0xFFFFFFFFU;
  static constexpr int kStaleCleanupInterval = 120;       // dispatched packets between cleanups
  static constexpr int64_t kStaleCallbackAgeMs = 60000;  // requests older than this are dropped
  // Bounds of replies being assembled: beyond them a reply is dropped with one log line (its
  // request is then answered as failed when the final part comes).
  static constexpr size_t kMaxOpenPartials = 32;
  static constexpr size_t kMaxPartialParts = 64;
  static constexpr size_t kMaxPartialBytes = 1 << 20;
  // Largest single payload part a request can carry: a packet's payload has a 16-bit length,
  // and holds the request framing (sequence length 2, sequence 8, flags 1, part count 2), two
  // part lengths and the header, whose uri (at most 255 bytes) and method (at most 63) are
  // each written with a one-byte tag and a length of at most two bytes.
  static constexpr size_t kMaxRequestPartBytes =
      0xFFFF - (2 + 8 + 1 + 2) - 2 * 2 - (1 + 2 + (sizeof(Header::uri) - 1)) - (1 + 1 + (sizeof(Header::method) - 1));

  // A reply being assembled: started at `startedMs` (synced time); `dropped` keeps the
  // place of a reply that outgrew the bounds until its final part, holding no data.
  struct PartialReply {
    Response response;
    int64_t startedMs = 0;
    size_t bytes = 0;
    bool dropped = false;
  };

  explicit MercurySession(std::shared_ptr<TimeProvider> timeProvider);
  ~MercurySession() override;

  // Starts the dispatcher thread (once; not after disconnect()).
  void startTask() override;
  void runTask() override;

  // One packet as the dispatcher received it on `encrypted`: a ping is answered and moves the
  // clock, the failure packet marks the session for reconnection, everything else goes to
  // processPacket (with the periodic stale-callback cleanup).
  void handlePacket(Packet& packet, const std::shared_ptr<ShannonConnection>& encrypted);
  // Dispatch of one packet other than ping and failure.
  void processPacket(Packet& packet);
  bool triggerTimeout() override;

  void setConnectedHandler(std::function<void()> handler) EXCLUDES(callbacksMutex);
  std::string getCountryCode() EXCLUDES(countryCodeMutex);

  // Stops the dispatcher: returns once its body has ended. The session stays down.
  void disconnect();

  // Calls every pending request callback and every subscription once with a failed,
  // empty response; both registries are left empty.
  void failAllPending();
  // Drops, without calling them, request callbacks older than 60 s of synced time, and the
  // replies being assembled that started longer ago than that.
  void cleanupStaleCallbacks();

  // Sends a Mercury request. The sequence number, or kRequestFailed (nothing registered)
  // when the session is not running, reconnecting, the URI does not fit or the send failed.
  // responseCallback is called once on the dispatcher thread (unless the request goes
  // stale); subscriptionCallback (SUB only) receives the events whose URI equals `uri`.
  [[nodiscard]] uint64_t executeSubscription(RequestType type, const std::string& uri, ResponseCallback responseCallback,
                               ResponseCallback subscriptionCallback = nullptr,
                               const std::vector<std::vector<uint8_t>>& payload = {});

  // Asks for the key of one file of one track. The 32-bit sequence number, or
  // kAudioKeyRequestFailed when refused or not sent. The callback gets (true, payload) for a
  // key answer and (false, payload) for an error answer; the payload starts with the 4-byte
  // sequence number, the key is the 16 bytes after it.
  [[nodiscard]] uint32_t requestAudioKey(const std::vector<uint8_t>& trackId, const std::vector<uint8_t>& fileId,
                           AudioKeyCallback callback);

  // Assembles one Mercury packet payload into `partials` (within the bounds above); returns
  // its flags byte and sequence number ({0, 0} for a payload that does not parse).
  std::pair<uint8_t, uint64_t> decodeResponse(const std::vector<uint8_t>& data);

  // Pause before the next reconnection cycle after a failed one: starts at firstMs and doubles
  // up to maxMs; back to firstMs after a success. Defaults 1000 and 30000.
  void setReconnectBackoff(uint32_t firstMs, uint32_t maxMs);

  bool isReconnectingNow() const { return isReconnecting.load(); }

 protected:
  // Waits up to ms, returning early when the session is being stopped.
  void pauseUnlessStopping(uint32_t ms);
  void reconnect();

  // Read-only after construction.
  std::map<RequestType, std::string> requestTypeNames;
  uint32_t pingTimeoutMs = 125000;
  std::shared_ptr<TimeProvider> timeProvider;

  // Guards the registries below (protected for the test and fuzz subclasses, which fill them
  // under it). Never held while a callback runs, while sending or together with a connection
  // lock; taken before countryCodeMutex. Recursive so that a holder that issues a request of
  // its own cannot deadlock; the session never re-enters it.
  RecursiveMutex callbacksMutex;
  Header tempMercuryHeader GUARDED_BY(callbacksMutex);
  std::function<void()> connectedHandler GUARDED_BY(callbacksMutex);
  std::map<uint64_t, CallbackEntry> callbacks GUARDED_BY(callbacksMutex);
  std::map<uint64_t, PartialReply> partials GUARDED_BY(callbacksMutex);
  std::map<std::string, ResponseCallback> subscriptions GUARDED_BY(callbacksMutex);
  std::map<uint32_t, AudioKeyCallback> audioKeyCallbacks GUARDED_BY(callbacksMutex);
  uint64_t sequenceId GUARDED_BY(callbacksMutex) = 1;
  uint32_t audioKeySequence GUARDED_BY(callbacksMutex) = 1;

  // Synced time of the last ping or login; written by the dispatcher, read by triggerTimeout
  // on whichever thread a socket time-out expires.
  std::atomic<int64_t> lastPingTimestamp{-1};
  // Requests are taken and the body goes on while set: set by startTask, cleared by
  // disconnect() and the destructor (under lifecycleMutex, so that the reconnection pause
  // cannot miss it).
  std::atomic<bool> isRunning{false};
  // Set by the dispatcher when the connection must be rebuilt; requests are refused meanwhile
  // (checked under callbacksMutex, so that failAllPending misses no request).
  std::atomic<bool> isReconnecting{false};
  // Set at start and after each reconnection; the next dispatched packet calls connectedHandler.
  // Read and cleared under callbacksMutex.
  std::atomic<bool> connectedPending{false};
  // Dispatcher thread only.
  int packetCounter = 0;

 private:
  // Marks a partial reply dropped (callbacksMutex held) with one log line.
  void dropPartialLocked(std::map<uint64_t, PartialReply>::iterator partial, const char* why)
      REQUIRES(callbacksMutex);

  // Guards `started` and stopRequested; lifecycleCv ends the reconnection pause on a stop.
  // Only the body's own TaskLifecycle (thread start) is taken under it.
  Mutex lifecycleMutex;
  CondVar lifecycleCv;
  // The body was started once (it is never started again, nor after a stop).
  bool started GUARDED_BY(lifecycleMutex) = false;
  bool stopRequested GUARDED_BY(lifecycleMutex) = false;
  // The dispatcher's start and stop: one state and a joinable thread.
  TaskLifecycle lifecycle;
  // Guards countryCode. Innermost (logging aside).
  Mutex countryCodeMutex;
  std::string countryCode GUARDED_BY(countryCodeMutex);
  // Set before the body starts (tests and the probe), read by the dispatcher.
  uint32_t reconnectPauseFirstMs = 1000;
  uint32_t reconnectPauseMaxMs = 30000;
};

}  // namespace velora
