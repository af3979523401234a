#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
 * Callbacks run on the dispatcher thread (reply and event callbacks with callbacksMutex
 * held, which is recursive so that they may issue requests) and must not block for long.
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

  explicit MercurySession(std::shared_ptr<TimeProvider> timeProvider);
  ~MercurySession() override;

  // Starts the dispatcher thread (once; not after disconnect()).
  void startTask();
  void runTask() override;

  // One packet as the dispatcher received it on `encrypted`: a ping is answered and moves the
  // clock, the failure packet marks the session for reconnection, everything else goes to
  // processPacket (with the periodic stale-callback cleanup).
  void handlePacket(Packet& packet, const std::shared_ptr<ShannonConnection>& encrypted);
  // Dispatch of one packet other than ping and failure.
  void processPacket(Packet& packet);
  bool triggerTimeout() override;

  void setConnectedHandler(std::function<void()> handler);
  std::string getCountryCode();

  // Stops the dispatcher: returns once its body has ended. The session stays down.
  void disconnect();

  // Calls every pending request callback and every subscription once with a failed,
  // empty response; both registries are left empty.
  void failAllPending();
  // Drops, without calling them, request callbacks older than 60 s of synced time, and the
  // replies and events still being assembled whose first packet came more than 60 s ago.
  void cleanupStaleCallbacks();

  // Sends a Mercury request. The sequence number, or kRequestFailed (nothing registered)
  // when the session is not running, reconnecting, the URI does not fit or the send failed.
  // responseCallback is called once on the dispatcher thread (unless the request goes
  // stale); subscriptionCallback (SUB only) receives the events whose URI equals `uri`.
  uint64_t executeSubscription(RequestType type, const std::string& uri, ResponseCallback responseCallback,
                               ResponseCallback subscriptionCallback = nullptr,
                               const std::vector<std::vector<uint8_t>>& payload = {});

  // Asks for the key of one file of one track. The 32-bit sequence number, or
  // kAudioKeyRequestFailed when refused or not sent. The callback gets (true, payload) for a
  // key answer and (false, payload) for an error answer; the payload starts with the 4-byte
  // sequence number, the key is the 16 bytes after it.
  uint32_t requestAudioKey(const std::vector<uint8_t>& trackId, const std::vector<uint8_t>& fileId,
                           AudioKeyCallback callback);

  // Assembles one Mercury packet payload into `partials`; returns its flags byte and
  // sequence number ({0, 0} for a payload that does not parse).
  std::pair<uint8_t, uint64_t> decodeResponse(const std::vector<uint8_t>& data);

  // Pause before the next reconnection cycle after a failed one: starts at firstMs and doubles
  // up to maxMs; back to firstMs after a success. Defaults 1000 and 30000.
  void setReconnectBackoff(uint32_t firstMs, uint32_t maxMs);

  bool isReconnectingNow() const { return isReconnecting.load(); }

 protected:
  // Waits up to ms, returning early when the session is being stopped.
  void pauseUnlessStopping(uint32_t ms);
  void reconnect();

  std::map<RequestType, std::string> requestTypeNames;
  uint32_t pingTimeoutMs = 125000;
  std::shared_ptr<TimeProvider> timeProvider;
  Header tempMercuryHeader;
  std::function<void()> connectedHandler;
  std::map<uint64_t, CallbackEntry> callbacks;
  std::map<uint64_t, Response> partials;
  std::map<uint64_t, int64_t> partialStarted;  // synced time of each partial's first packet, ms
  std::map<std::string, ResponseCallback> subscriptions;
  std::map<uint32_t, AudioKeyCallback> audioKeyCallbacks;
  uint64_t sequenceId = 1;
  uint32_t audioKeySequence = 1;
  std::atomic<int64_t> lastPingTimestamp{-1};
  std::string countryCode;
  std::mutex isRunningMutex;
  std::recursive_mutex callbacksMutex;
  std::atomic<bool> isRunning{false};
  std::atomic<bool> isReconnecting{false};
  std::atomic<bool> connectedPending{false};
  int packetCounter = 0;

 private:
  enum class BodyState { NotStarted, Running, Ended };
  std::mutex lifecycleMutex;
  std::condition_variable lifecycleCv;
  BodyState bodyState = BodyState::NotStarted;
  bool stopRequested = false;
  std::mutex countryCodeMutex;
  uint32_t reconnectPauseFirstMs = 1000;
  uint32_t reconnectPauseMaxMs = 30000;
};

}  // namespace velora
