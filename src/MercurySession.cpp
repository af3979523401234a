/*
 * Runs the dispatcher thread of a Mercury session: it reads packets, answers pings, assembles
 * replies that span several packets and hands them to the callbacks of waiting requests. Requests
 * register a callback under callbacksMutex and then send; the dispatcher later finds it by
 * sequence number, or by URI for events. When the connection fails, isReconnecting turns new
 * requests away while the dispatcher fails the pending ones and logs in again. callbacksMutex
 * guards the callback maps and partial replies, lifecycleMutex the starting and stopping. The
 * session must be connected and logged in before startTask.
 */
#include "MercurySession.h"

#include <chrono>
#include <cstring>

#include "Logger.h"
#include "MercuryPacket.h"
#include "NanoPBHelper.h"
#include "Utils.h"
#include "heartbeat.h"

namespace velora {

// The header starts zeroed so that the destructor can release it even if nothing was ever decoded
// into it.
MercurySession::Response::Response() { mercuryHeader = Header_init_zero; }

MercurySession::Response::~Response() { pb_release(Header_fields, &mercuryHeader); }

MercurySession::Response::Response(Response&& other) noexcept
    : mercuryHeader(other.mercuryHeader), parts(std::move(other.parts)), fail(other.fail) {
  // The allocated user-field strings now belong to this response.
  other.mercuryHeader = Header_init_zero;
}

// Releases the header it holds before taking over the other's pointers, which would otherwise
// leak. The self-assignment test is needed because that release would free the very strings about
// to be taken.
MercurySession::Response& MercurySession::Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    pb_release(Header_fields, &mercuryHeader);
    mercuryHeader = other.mercuryHeader;
    other.mercuryHeader = Header_init_zero;
    parts = std::move(other.parts);
    fail = other.fail;
  }
  return *this;
}

MercurySession::MercurySession(std::shared_ptr<TimeProvider> timeProvider)
    : Task("mercury_dispatcher", 131072, 0, 0), Session(), timeProvider(std::move(timeProvider)) {
  requestTypeNames = {{RequestType::GET, "GET"},
                      {RequestType::SEND, "SEND"},
                      {RequestType::SUB, "SUB"},
                      {RequestType::UNSUB, "UNSUB"}};
  tempMercuryHeader = Header_init_zero;
}

MercurySession::~MercurySession() {
  bool wasRunning;
  {
    MutexLock lock(lifecycleMutex);
    // Set under lifecycleMutex, so a startTask that comes later sees it and starts no thread.
    stopRequested = true;
    // exchange tells whether the session was still running. After disconnect() it was not, so the
    // connection is not closed a second time.
    wasRunning = isRunning.exchange(false);
  }
  if (wasRunning && currentConn()) {
    VELORA_LOG(info, "velora", "Closing connection");
    close();
  }
  lifecycleCv.notify_all();
  lifecycle.stop(nullptr);
  // Comes after the thread was told to stop, as the header is shared by the requests of this
  // session.
  pb_release(Header_fields, &tempMercuryHeader);
}

// Starts the dispatcher at most once per session; later calls, and calls after a stop, do nothing.
// isRunning is set before the thread exists, because runTask leaves its loop as soon as it reads
// false.
void MercurySession::startTask() {
  MutexLock lock(lifecycleMutex);
  if (started || stopRequested) return;
  started = true;
  isRunning = true;
  if (!lifecycle.start([this] { Task::taskEntryFunc(this); })) {
    VELORA_LOG(error, "velora", "Failed to start the Mercury dispatcher thread");
    isRunning = false;
  }
}

void MercurySession::setReconnectBackoff(uint32_t firstMs, uint32_t maxMs) {
  reconnectPauseFirstMs = firstMs;
  // A maximum below the first pause is raised to it: (1000, 500) gives 1000 for both.
  reconnectPauseMaxMs = maxMs < firstMs ? firstMs : maxMs;
}

// Sleeps for ms unless the session is stopped meanwhile. The deadline is fixed up front, so an
// early wake-up only waits for the remainder. disconnect() clears isRunning under the same mutex,
// so its notification cannot fall between the test and the wait.
void MercurySession::pauseUnlessStopping(uint32_t ms) {
  {
    MutexLock lock(lifecycleMutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (isRunning && lifecycleCv.waitUntil(lifecycleMutex, until)) {
    }
  }
  velora_heartbeat();
}

void MercurySession::runTask() {
  HeartbeatScope heartbeat(VELORA_THREAD_MERCURY);
  connectedPending = true;
  // The silence allowed before a reconnection counts from the login that preceded the start.
  lastPingTimestamp = timeProvider->getSyncedTimestamp();

  while (isRunning) {
    // The shared pointer keeps this connection alive through the read and the answer, even if the
    // session lets go of it meanwhile.
    std::shared_ptr<ShannonConnection> encrypted = currentShanConn();
    // Waiting for the access point's next packet is where the dispatcher spends its life; the
    // read ends on the connection's own time-outs.
    velora_heartbeat_waiting();
    // Without a connection a failure packet takes the place of a read, so this case goes through
    // the same reconnection path as a broken read.
    Packet packet = encrypted ? encrypted->recvPacket() : Packet{kFailurePacketCommand, {}};
    velora_heartbeat();
    handlePacket(packet, encrypted);
    reconnect();
  }
}

void MercurySession::handlePacket(Packet& packet, const std::shared_ptr<ShannonConnection>& encrypted) {
  VELORA_LOG(debug, "velora", "Received packet, command: %d", packet.command);

  if (packet.command == PING) {
    // Only a ping that the time provider accepts counts as a sign of life and is answered with its
    // own data.
    if (timeProvider->syncWithPingPacket(packet.data)) {
      lastPingTimestamp = timeProvider->getSyncedTimestamp();
      if (!encrypted || !encrypted->sendPacket(PONG, packet.data)) {
        VELORA_LOG(info, "velora", "send ping packet failed");
        isReconnecting = true;
      }
    }
  } else if (packet.command == kFailurePacketCommand) {
    isReconnecting = true;
  } else {
    processPacket(packet);
    // Stale entries are swept by packet count, not by a timer; pings and failures do not count.
    if (++packetCounter >= kStaleCleanupInterval) {
      cleanupStaleCallbacks();
      packetCounter = 0;
    }
  }
}

// Repeats until a login succeeds or the session stops. isReconnecting stays set throughout, so a
// request issued from a failed callback is rejected rather than registered and then cleared below.
void MercurySession::reconnect() {
  uint32_t pause = reconnectPauseFirstMs;
  while (isReconnecting && isRunning) {
    failAllPending();
    VELORA_LOG(info, "velora", "start to reconnecting");
    releaseConnections();
    {
      RecursiveMutexLock lock(callbacksMutex);
      partials.clear();
      audioKeyCallbacks.clear();
      callbacks.clear();
    }
    reset();

    bool loggedIn = false;
    if (connectWithRandomAp() < 0) {
      VELORA_LOG(error, "velora", "Reconnection failed");
    } else if (authenticate(authBlob).empty()) {
      VELORA_LOG(error, "velora", "Authentication failed");
    } else {
      loggedIn = true;
    }
    if (!loggedIn) {
      // Failed cycles are spaced out so that an unreachable service is not hammered.
      VELORA_LOG(info, "velora", "Next reconnection attempt in %u ms", pause);
      pauseUnlessStopping(pause);
      // Doubles the pause up to the maximum: with 1000 and 30000 the pauses are 1000, 2000, 4000,
      // 8000, 16000 and then 30000. Comparing with half the maximum first keeps the doubling from
      // overflowing.
      pause = pause >= reconnectPauseMaxMs / 2 ? reconnectPauseMaxMs : pause * 2;
      continue;
    }

    VELORA_LOG(info, "velora", "Reconnection successful");
    pauseUnlessStopping(500);
    // Restarts the silence count before requests are admitted again; otherwise triggerTimeout
    // would count the time spent reconnecting.
    lastPingTimestamp = timeProvider->getSyncedTimestamp();
    isReconnecting = false;
    connectedPending = true;
  }
}

void MercurySession::processPacket(Packet& packet) {
  // What is to be called is taken out under callbacksMutex and called after it was released:
  // a callback may block on a send or wait for a thread that issues requests itself.
  std::function<void()> connected;
  {
    RecursiveMutexLock lock(callbacksMutex);
    // connectedPending stays set while no handler is installed, so one that is set later is still
    // called, at the next packet that gets here. Each successful login leads to one call.
    if (connectedPending && connectedHandler) {
      connectedPending = false;
      connected = connectedHandler;
    }
  }
  if (connected) connected();

  switch (packet.command) {
    case AUDIO_KEY:
    case AUDIO_KEY_ERROR: {
      if (packet.data.size() < 4) {
        VELORA_LOG(error, "velora", "Audio key answer too short (%zu bytes), ignored", packet.data.size());
        break;
      }
      // The answer starts with the big-endian sequence number that requestAudioKey sent: 00 00 01
      // 02 is request 258.
      uint32_t seq = (static_cast<uint32_t>(packet.data[0]) << 24) | (static_cast<uint32_t>(packet.data[1]) << 16) |
                     (static_cast<uint32_t>(packet.data[2]) << 8) | static_cast<uint32_t>(packet.data[3]);
      AudioKeyCallback callback;
      {
        RecursiveMutexLock lock(callbacksMutex);
        auto it = audioKeyCallbacks.find(seq);
        if (it != audioKeyCallbacks.end()) {
          // Taken out of the map before the call, so a repeated answer with the same number finds
          // nothing and is ignored.
          callback = std::move(it->second);
          audioKeyCallbacks.erase(it);
        }
      }
      if (callback) callback(packet.command == AUDIO_KEY, packet.data);
      break;
    }
    case COUNTRY_CODE: {
      // Takes two bytes at most; a shorter payload gives a shorter or empty code instead of
      // reading past the end.
      std::string code(packet.data.begin(), packet.data.begin() + static_cast<long>(std::min<size_t>(2, packet.data.size())));
      {
        MutexLock countryLock(countryCodeMutex);
        countryCode = code;
      }
      VELORA_LOG(debug, "velora", "Received country code %s", logSafe(code).c_str());
      break;
    }
    case MERCURY_REQUEST:
    case MERCURY_SUB:
    case MERCURY_UNSUB: {
      VELORA_LOG(debug, "velora", "Received mercury packet");
      auto [flags, seq] = decodeResponse(packet.data);
      // Earlier packets of a reply have only been added to its partial entry; the request is
      // answered when the final one arrives.
      if (flags != MercuryPacket::kFinalFlag) break;
      Response response;
      ResponseCallback callback;
      {
        RecursiveMutexLock lock(callbacksMutex);
        auto partial = partials.find(seq);
        if (partial == partials.end()) break;
        // A reply dropped for its size answers its request as failed.
        response = std::move(partial->second.response);
        response.fail = partial->second.dropped;
        partials.erase(partial);
        auto entry = callbacks.find(seq);
        if (entry != callbacks.end()) {
          callback = std::move(entry->second.callback);
          callbacks.erase(entry);
        }
      }
      if (callback) callback(response);
      break;
    }
    case MERCURY_EVENT: {
      auto [flags, seq] = decodeResponse(packet.data);
      if (flags != MercuryPacket::kFinalFlag) break;
      Response response;
      ResponseCallback callback;
      {
        RecursiveMutexLock lock(callbacksMutex);
        auto partial = partials.find(seq);
        if (partial == partials.end()) break;
        bool dropped = partial->second.dropped;
        response = std::move(partial->second.response);
        partials.erase(partial);
        // Events are matched by the URI in their header, not by sequence number, since no request
        // of ours is waiting for them.
        auto sub = subscriptions.find(std::string(response.mercuryHeader.uri));
        // A copy: the subscription stays registered.
        if (!dropped && sub != subscriptions.end()) callback = sub->second;
      }
      if (callback) callback(response);
      break;
    }
    default:
      break;
  }
}

// Frees what was collected but leaves the entry in place as a marker: decodeResponse then ignores
// the remaining packets, and processPacket can still answer the request as failed when the final
// one comes. The caller must hold callbacksMutex.
void MercurySession::dropPartialLocked(std::map<uint64_t, PartialReply>::iterator partial, const char* why) {
  VELORA_LOG(error, "velora", "Dropped partial Mercury reply, seq: %llu: %s",
             static_cast<unsigned long long>(partial->first), why);
  partial->second.response = Response();
  partial->second.bytes = 0;
  partial->second.dropped = true;
}

// Adds one packet to the reply with its sequence number and returns the flags and that number, so
// that the caller can tell whether the reply is complete. A payload that does not parse gives {0,
// 0} and changes nothing.
std::pair<uint8_t, uint64_t> MercurySession::decodeResponse(const std::vector<uint8_t>& data) {
  MercuryPacket packet;
  if (!MercuryPacket::parse(data, packet)) return {0, 0};

  RecursiveMutexLock lock(callbacksMutex);
  auto it = partials.find(packet.sequence);
  bool first = it == partials.end();
  if (!first) {
    VELORA_LOG(debug, "velora", "Adding to Mercury Response, seq: %llu, flags: %i, parts: %i",
               static_cast<unsigned long long>(packet.sequence), packet.flags, static_cast<int>(packet.parts.size()));
  } else {
    VELORA_LOG(debug, "velora", "Creating new Mercury Response, seq: %llu, flags: %i, parts: %i",
               static_cast<unsigned long long>(packet.sequence), packet.flags, static_cast<int>(packet.parts.size()));
    if (partials.size() >= kMaxOpenPartials) {
      // Replies that never end must not pile up: the one open longest goes.
      auto oldest = partials.begin();
      for (auto p = partials.begin(); p != partials.end(); ++p) {
        if (p->second.startedMs < oldest->second.startedMs) oldest = p;
      }
      VELORA_LOG(error, "velora", "Dropped partial Mercury reply, seq: %llu: more than %zu replies open",
                 static_cast<unsigned long long>(oldest->first), kMaxOpenPartials);
      // Done before the new entry is inserted, so the newcomer cannot be picked as the oldest.
      partials.erase(oldest);
    }
    it = partials.emplace(packet.sequence, PartialReply{}).first;
    // Set once, at the first packet. Later packets do not renew it, so a reply that merely
    // trickles in still ages and is swept by cleanupStaleCallbacks.
    it->second.startedMs = timeProvider->getSyncedTimestamp();
  }
  PartialReply& partial = it->second;
  if (partial.dropped) return {packet.flags, packet.sequence};  // the rest of a dropped reply
  Response& response = partial.response;

  size_t payloadIndex = 0;
  for (size_t i = 0; i < packet.parts.size(); i++) {
    // The first part of a reply's first packet is its header; everything else is payload.
    if (first && i == 0) {
      if (!pbDecode(Header_fields, &response.mercuryHeader, packet.parts[i])) {
        // The reply is still assembled: its request is answered, with an empty header.
        VELORA_LOG(error, "velora", "Mercury reply header did not decode, seq: %llu",
                   static_cast<unsigned long long>(packet.sequence));
      }
      continue;
    }
    // Payload parts are joined by position across packets. A first packet with header, A, B
    // followed by one with C, D ends as two parts, A+C and B+D.
    if (response.parts.size() <= payloadIndex) response.parts.emplace_back();
    auto& target = response.parts[payloadIndex];
    target.insert(target.end(), packet.parts[i].begin(), packet.parts[i].end());
    partial.bytes += packet.parts[i].size();
    payloadIndex++;
  }
  // The limits are tested after the whole packet was added, so a reply can exceed them by one
  // packet before it is dropped.
  if (response.parts.size() > kMaxPartialParts) {
    dropPartialLocked(it, "too many parts");
  } else if (partial.bytes > kMaxPartialBytes) {
    dropPartialLocked(it, "too many bytes");
  }
  return {packet.flags, packet.sequence};
}

// True asks for a reconnection: either the dispatcher is not running or no accepted ping came for
// longer than pingTimeoutMs. A silence of exactly that length is still tolerated.
bool MercurySession::triggerTimeout() {
  if (!isRunning) return true;
  int64_t silence = timeProvider->getSyncedTimestamp() - lastPingTimestamp.load();
  if (silence <= static_cast<int64_t>(pingTimeoutMs)) return false;
  VELORA_LOG(debug, "velora", "Reconnection required, no ping received");
  return true;
}

void MercurySession::setConnectedHandler(std::function<void()> handler) {
  // processPacket copies the handler under the same lock, so it may be replaced while the
  // dispatcher runs.
  RecursiveMutexLock lock(callbacksMutex);
  connectedHandler = std::move(handler);
}

std::string MercurySession::getCountryCode() {
  MutexLock lock(countryCodeMutex);
  return countryCode;
}

// Ends the session for good, since stopRequested also blocks a later startTask. isRunning is
// cleared before close(), so a read that fails because of the closing does not make the dispatcher
// reconnect.
void MercurySession::disconnect() {
  VELORA_LOG(info, "velora", "Disconnecting mercury session");
  {
    MutexLock lock(lifecycleMutex);
    stopRequested = true;
    isRunning = false;
  }
  lifecycleCv.notify_all();
  close();
  lifecycle.stop(nullptr);
}

// Answers every pending request and every subscription with fail set. Both maps are swapped out
// first, so the callbacks run without the lock and none of them can be called twice.
void MercurySession::failAllPending() {
  std::map<uint64_t, CallbackEntry> pending;
  std::map<std::string, ResponseCallback> subs;
  {
    RecursiveMutexLock lock(callbacksMutex);
    pending.swap(callbacks);
    // Subscriptions do not survive a reconnection: after the failed call the subscriber has to
    // subscribe again.
    subs.swap(subscriptions);
  }
  for (auto& entry : pending) {
    Response failed;
    failed.fail = true;
    if (entry.second.callback) entry.second.callback(failed);
  }
  for (auto& entry : subs) {
    Response failed;
    failed.fail = true;
    if (entry.second) entry.second(failed);
  }
}

// Drops entries strictly older than kStaleCallbackAgeMs, for partial replies counted from their
// first packet, for callbacks from the time of the request.
void MercurySession::cleanupStaleCallbacks() {
  RecursiveMutexLock lock(callbacksMutex);
  int64_t now = timeProvider->getSyncedTimestamp();
  for (auto it = partials.begin(); it != partials.end();) {
    if (it->second.startedMs < now - kStaleCallbackAgeMs) {
      // A reply or event whose last packet never came would otherwise be kept until the next
      // reconnection: the access point could grow the session's memory without bound.
      VELORA_LOG(info, "velora", "Dropping unfinished Mercury reply, seq: %llu (no final part within %lld ms)",
                 static_cast<unsigned long long>(it->first), static_cast<long long>(kStaleCallbackAgeMs));
      // erase returns the next entry; advancing the erased iterator would be undefined.
      it = partials.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = callbacks.begin(); it != callbacks.end();) {
    if (static_cast<int64_t>(it->second.timestamp) < now - kStaleCallbackAgeMs) {
      VELORA_LOG(info, "velora", "Cleanup callback as timeout %llu",
                 static_cast<unsigned long long>(it->second.timestamp));
      it = callbacks.erase(it);
    } else {
      ++it;
    }
  }
}

// Sends a request and returns its sequence number, or kRequestFailed. responseCallback gets the
// one reply; subscriptionCallback is used for SUB and gets the later events of that URI. Callbacks
// run on the dispatcher thread, so a caller that waits for a reply must not do so there.
uint64_t MercurySession::executeSubscription(RequestType type, const std::string& uri,
                                             ResponseCallback responseCallback,
                                             ResponseCallback subscriptionCallback,
                                             const std::vector<std::vector<uint8_t>>& payload) {
  auto name = requestTypeNames.find(type);
  const std::string method = name != requestTypeNames.end() ? name->second : "UNKNOWN";
  VELORA_LOG(debug, "velora", "Executing Mercury Request, type %s", method.c_str());
  // The test uses >= because the last byte of the array is needed for the terminating zero.
  if (uri.size() >= sizeof(tempMercuryHeader.uri)) {
    // A cut URI would address another resource.
    VELORA_LOG(error, "velora", "Mercury URI longer than %zu bytes, request not sent",
               sizeof(tempMercuryHeader.uri) - 1);
    return kRequestFailed;
  }
  // GET travels under MERCURY_REQUEST; the other types use their own enum value as the command
  // byte.
  uint8_t command = type == RequestType::GET ? static_cast<uint8_t>(MERCURY_REQUEST) : static_cast<uint8_t>(type);

  std::vector<std::vector<uint8_t>> parts;
  parts.reserve(payload.size() + 1);
  uint64_t seq;
  {
    RecursiveMutexLock lock(callbacksMutex);
    // Checked under the lock: a reconnection sets the flag before it fails what is pending
    // under the same lock, so nothing registered here can be missed by it.
    if (isReconnecting || !isRunning) {
      VELORA_LOG(info, "velora", "Rejecting request during reconnect, type %s", method.c_str());
      return kRequestFailed;
    }
    // This header is one scratch object for all requests, so it is filled and encoded under the
    // lock; two threads would otherwise mix their URIs.
    tempMercuryHeader = Header_init_zero;
    tempMercuryHeader.has_uri = true;
    pbPutString(uri, tempMercuryHeader.uri);
    tempMercuryHeader.has_method = true;
    pbPutString(method, tempMercuryHeader.method);
    parts.push_back(pbEncode(Header_fields, &tempMercuryHeader));

    // emplace keeps an existing entry, so a second SUB for the same URI leaves the first handler
    // in place.
    if (type == RequestType::SUB) subscriptions.emplace(uri, std::move(subscriptionCallback));

    seq = sequenceId++;
    // Registered before the packet is sent, because the reply may reach the dispatcher before
    // sendPacket returns here.
    callbacks[seq] = CallbackEntry{std::move(responseCallback), static_cast<uint64_t>(timeProvider->getSyncedTimestamp())};
  }
  parts.insert(parts.end(), payload.begin(), payload.end());

  // Built and sent without callbacksMutex, so a slow send does not hold up the dispatcher. The
  // result is empty when a part or the part count exceeds 65535, and that is handled like a failed
  // send.
  std::vector<uint8_t> packet = MercuryPacket::buildRequest(seq, parts);
  std::shared_ptr<ShannonConnection> encrypted = currentShanConn();
  if (packet.empty() || !encrypted || !encrypted->sendPacket(command, packet)) {
    VELORA_LOG(info, "velora", "sendPacket failed in executeSubscription, type %s", method.c_str());
    RecursiveMutexLock lock(callbacksMutex);
    // When the connection broke meanwhile, the callback was already failed by the dispatcher:
    // the caller then keeps the sequence number, so that -1 always means "never called".
    if (callbacks.erase(seq) == 1) return kRequestFailed;
  }
  return seq;
}

// Asks for the key of a file and returns the sequence number, or kAudioKeyRequestFailed. The
// callback gets true for a key and false for an error answer, each time with the whole packet
// data, the four sequence bytes included.
uint32_t MercurySession::requestAudioKey(const std::vector<uint8_t>& trackId, const std::vector<uint8_t>& fileId,
                                         AudioKeyCallback callback) {
  uint32_t seq;
  {
    RecursiveMutexLock lock(callbacksMutex);
    if (isReconnecting || !isRunning) {
      VELORA_LOG(info, "velora", "Rejecting audio key request during reconnect");
      return kAudioKeyRequestFailed;
    }
    seq = audioKeySequence++;
    // As with Mercury requests, the callback is in place before sending so that a quick answer
    // finds it.
    audioKeyCallbacks.emplace(seq, std::move(callback));
  }
  // The request is file id, track id, big-endian sequence number and two zero bytes; ids of 20 and
  // 16 bytes make 42 bytes. The file id comes first although it is the second parameter.
  std::vector<uint8_t> request(fileId);
  request.insert(request.end(), trackId.begin(), trackId.end());
  request.push_back(static_cast<uint8_t>(seq >> 24));
  request.push_back(static_cast<uint8_t>(seq >> 16));
  request.push_back(static_cast<uint8_t>(seq >> 8));
  request.push_back(static_cast<uint8_t>(seq));
  request.push_back(0x00);
  request.push_back(0x00);

  std::shared_ptr<ShannonConnection> encrypted = currentShanConn();
  if (!encrypted || !encrypted->sendPacket(AUDIO_KEY_REQUEST, request)) {
    VELORA_LOG(info, "velora", "sendPacket failed in requestAudioKey");
    RecursiveMutexLock lock(callbacksMutex);
    audioKeyCallbacks.erase(seq);
    return kAudioKeyRequestFailed;
  }
  return seq;
}

}  // namespace velora
