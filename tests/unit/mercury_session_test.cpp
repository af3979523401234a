// Packet dispatch of the Mercury session without a connection: replies are fed to
// processPacket directly and callbacks are registered through the session's registries.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "Context.h"
#include "Logger.h"
#include "MercurySession.h"
#include "NanoPBHelper.h"
#include "Settings.h"
#include "testutil.h"

using velora::MercurySession;
using velora::Packet;
using Bytes = std::vector<uint8_t>;
using Response = MercurySession::Response;

namespace {

// Opens the session's protected state to the tests, so that they can register callbacks without
// sending requests and count what is still open. The helpers that touch the callback tables take
// callbacksMutex, as the tables are shared with the session's own threads.
class TestSession : public MercurySession {
 public:
  TestSession() : MercurySession(std::make_shared<velora::TimeProvider>()) {}
  // Registers a callback as if a request with this sequence number had been sent ageMs ago.
  // Back-dating the timestamp lets the stale cleanup be tested without waiting.
  void expectReply(uint64_t seq, ResponseCallback cb, int64_t ageMs = 0) {
    velora::RecursiveMutexLock lock(callbacksMutex);
    callbacks[seq] = CallbackEntry{std::move(cb), static_cast<uint64_t>(timeProvider->getSyncedTimestamp() - ageMs)};
  }
  void subscribe(const std::string& uri, ResponseCallback cb) {
    velora::RecursiveMutexLock lock(callbacksMutex);
    subscriptions.emplace(uri, std::move(cb));
  }
  size_t pendingCount() {
    velora::RecursiveMutexLock lock(callbacksMutex);
    return callbacks.size();
  }
  // Pretends the dispatcher runs and the last ping was `ageMs` ago.
  void runningWithLastPing(int64_t ageMs) {
    // Only the flag and the timestamp change; no thread is started.
    isRunning = true;
    lastPingTimestamp = timeProvider->getSyncedTimestamp() - ageMs;
  }
  // Moves the synced clock ahead, as a ping with a later server time does.
  void clockAhead(int64_t ms) {
    // The ping carries whole seconds, so the division drops the milliseconds and the clock can
    // land up to 999 ms short of the requested time. Tests should keep their ages well away from a
    // limit.
    uint32_t seconds = static_cast<uint32_t>((timeProvider->getSyncedTimestamp() + ms) / 1000);
    // The four bytes are the seconds with the most significant byte first. The check fails the
    // test if the clock refuses the ping.
    EXPECT_TRUE(timeProvider->syncWithPingPacket({static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16),
                                                  static_cast<uint8_t>(seconds >> 8), static_cast<uint8_t>(seconds)}));
  }
  size_t partialCount() {
    velora::RecursiveMutexLock lock(callbacksMutex);
    return partials.size();
  }
  // Whether another thread could take the session lock right now.
  bool sessionLockFree() {
    bool free = false;
    // The attempt comes from a second thread because a recursive mutex would let the thread that
    // already holds it in again. Joining before the return makes the result ready to read.
    std::thread other([&] {
      free = callbacksMutex.try_lock();
      if (free) callbacksMutex.unlock();
    });
    other.join();
    return free;
  }
  bool running() const { return isRunning; }
  void connectedDue() { connectedPending = true; }
  // Takes the packet by value so that a test can pass a temporary, while processPacket gets a
  // named object.
  void feed(Packet p) { processPacket(p); }
  void expectAudioKey(uint32_t seq, AudioKeyCallback cb) {
    velora::RecursiveMutexLock lock(callbacksMutex);
    audioKeyCallbacks[seq] = std::move(cb);
  }
};

// Encodes the protobuf header that travels as the first part of a reply or event. An optional
// field is written only if its has_ flag is set, so an empty uri yields a header with no URI field
// at all rather than an empty one.
Bytes headerPart(const std::string& uri, int status) {
  Header h = Header_init_zero;
  h.has_uri = !uri.empty();
  pbPutString(uri, h.uri);
  h.has_status_code = true;
  h.status_code = status;
  return pbEncode(Header_fields, &h);
}

// Builds a Mercury payload: two-byte sequence length, sequence, flags, part count, then each part
// behind its two-byte length. Flags 1 marks the last packet of a message and 0 one that will be
// continued. Counts and lengths come from the parts themselves, so a test that needs a wrong
// length has to damage the data afterwards. seqLength must not exceed 8, or the shift would be
// undefined, and a part must stay below 65536 bytes.
Packet mercury(uint8_t command, size_t seqLength, uint64_t seq, uint8_t flags, const std::vector<Bytes>& parts) {
  Packet p;
  p.command = command;
  p.data = {0x00, static_cast<uint8_t>(seqLength)};
  for (size_t i = seqLength; i > 0; i--) p.data.push_back(static_cast<uint8_t>(seq >> (8 * (i - 1))));
  p.data.push_back(flags);
  p.data.push_back(static_cast<uint8_t>(parts.size() >> 8));
  p.data.push_back(static_cast<uint8_t>(parts.size()));
  for (const Bytes& part : parts) {
    p.data.push_back(static_cast<uint8_t>(part.size() >> 8));
    p.data.push_back(static_cast<uint8_t>(part.size()));
    p.data.insert(p.data.end(), part.begin(), part.end());
  }
  return p;
}

// SetUp runs after the session member is built and before the test body, so the logger is ready
// when the first packet is fed. Every test starts with a new session and therefore with empty
// tables.
class MercuryDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::ensureLogger();
  }
  TestSession session;
};

}  // namespace

// The header is taken from the first packet only. After that, part i of a later packet is appended
// to payload part i, and a part with no counterpart yet starts a new one.
TEST_F(MercuryDispatch, ReplySpreadOverPacketsIsAssembledPerPartForEachSequenceLength) {
  for (size_t seqLength : {2u, 4u, 8u}) {
    // Each value fills its whole width, so a sequence read with the wrong length or byte order
    // would not find the callback.
    uint64_t seq = seqLength == 2 ? 0x0102 : seqLength == 4 ? 0x01020304 : 0x0102030405060708ULL;
    int calls = 0;
    std::string uri;
    int status = 0;
    std::vector<Bytes> parts;
    // The values are copied out because they are checked after the callback has returned.
    session.expectReply(seq, [&](Response& r) {
      calls++;
      uri = r.mercuryHeader.uri;
      status = r.mercuryHeader.status_code;
      parts = r.parts;
      EXPECT_FALSE(r.fail);
    });
    Packet first = mercury(0xB2, seqLength, seq, 0, {headerPart("hm://metadata/3/track/ab", 200), {'a', 'b'}, {'X'}});
    Packet second = mercury(0xB2, seqLength, seq, 0, {{'c'}});
    Packet last = mercury(0xB2, seqLength, seq, 1, {{'d', 'e'}, {'Y'}, {'Z'}});
    session.processPacket(first);
    session.processPacket(second);
    EXPECT_EQ(calls, 0);
    session.processPacket(last);
    ASSERT_EQ(calls, 1) << seqLength;
    EXPECT_EQ(uri, "hm://metadata/3/track/ab");
    EXPECT_EQ(status, 200);
    // Payload part 0 grows as "ab", "c", "de"; part 1 gets "X" and "Y", as the second packet has
    // nothing for it; "Z" first appears in the last packet.
    EXPECT_EQ(parts, (std::vector<Bytes>{{'a', 'b', 'c', 'd', 'e'}, {'X', 'Y'}, {'Z'}}));
    EXPECT_EQ(session.pendingCount(), 0u);
    EXPECT_EQ(session.partialCount(), 0u);
  }
}

// A damaged last part does not fail the whole reply: the callback still runs, with the complete
// parts that came before it.
TEST_F(MercuryDispatch, PartRunningPastTheEndKeepsWhatCameBefore) {
  int calls = 0;
  std::vector<Bytes> parts;
  session.expectReply(9, [&](Response& r) {
    calls++;
    parts = r.parts;
  });
  Packet p = mercury(0xB2, 4, 9, 1, {headerPart("hm://x", 200), {'o', 'k'}, {'l', 'o', 's', 't'}});
  p.data.resize(p.data.size() - 2);  // the last part now claims 4 bytes with 2 left
  session.processPacket(p);
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(parts, (std::vector<Bytes>{{'o', 'k'}}));
}

// Whether the header has been read cannot be decided by looking for a URI. If it were, the second
// packet's 'p' would be taken for the header and be missing from the payload.
TEST_F(MercuryDispatch, HeaderWithoutUriDoesNotSwallowPayloadParts) {
  std::vector<Bytes> parts;
  session.expectReply(3, [&](Response& r) { parts = r.parts; });
  Packet first = mercury(0xB2, 8, 3, 0, {headerPart("", 404)});
  Packet last = mercury(0xB2, 8, 3, 1, {{'p'}});
  session.processPacket(first);
  session.processPacket(last);
  EXPECT_EQ(parts, (std::vector<Bytes>{{'p'}}));
}

// The first packet is a complete reply that nobody asked for, and the second has a sequence length
// the parser rejects. Neither may leave an open entry behind.
TEST_F(MercuryDispatch, ReplyWithoutCallbackAndBadSequenceLengthAreDropped) {
  Packet orphan = mercury(0xB2, 8, 77, 1, {headerPart("hm://y", 200), {'z'}});
  session.processPacket(orphan);
  Packet bad = mercury(0xB2, 3, 1, 1, {headerPart("hm://y", 200)});
  session.processPacket(bad);
  EXPECT_EQ(session.partialCount(), 0u);
}

TEST_F(MercuryDispatch, RepliesThatNeverEndAreBoundedInCountPartsAndBytes) {
  // (Their age is bounded by the stale cleanup, below.) One reply stays open throughout.
  session.feed(mercury(0xB2, 8, 2, 0, {headerPart("hm://open", 200), {'b'}}));
  std::string out;

  // Too many parts or bytes: dropped with one line; the final part answers the request as failed.
  struct Case {
    uint64_t seq;
    std::vector<Packet> packets;
    const char* why;
  };
  std::vector<Packet> bigPackets;
  // Twenty packets of 60000 bytes make 1,200,000 bytes for one reply. No single part breaks the
  // two-byte length limit, so it is the running total that has to be bounded.
  for (int i = 0; i < 20; i++) bigPackets.push_back(mercury(0xB2, 8, 11, 0, {{}, Bytes(60000, 'x')}));
  // The first packet needs a real header. In the others the first part is empty and adds nothing
  // to payload part 0, so their bytes all gather in part 1.
  bigPackets[0] = mercury(0xB2, 8, 11, 0, {headerPart("hm://big", 200), Bytes(60000, 'x')});
  // Seventy one-byte parts and the header stay tiny in bytes, so only the limit on the number of
  // parts can stop them.
  std::vector<Bytes> manyParts(70, Bytes{'p'});
  manyParts.insert(manyParts.begin(), headerPart("hm://many", 200));
  for (const Case& c : {Case{10, {mercury(0xB2, 8, 10, 0, manyParts)}, "too many parts"},
                        Case{11, bigPackets, "too many bytes"}}) {
    int calls = 0;
    bool failed = false;
    session.expectReply(c.seq, [&](Response& r) {
      calls++;
      failed = r.fail && r.parts.empty();
    });
    out = testutil::captureLog([&] {
      // Each packet is copied because the cases are const and processPacket takes a modifiable
      // packet.
      for (Packet p : c.packets) session.processPacket(p);
      // The final packet arrives after the drop. It must not pass for a fresh reply holding 'z':
      // the request is answered once, as failed and without parts.
      Packet last = mercury(0xB2, 8, c.seq, 1, {{'z'}});
      session.processPacket(last);
    });
    EXPECT_EQ(calls, 1) << c.why;
    EXPECT_TRUE(failed) << c.why;
    const std::string line = "Dropped partial Mercury reply, seq: " + std::to_string(c.seq) + ": " + c.why;
    size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    // A second search from just behind the first hit shows that the line is logged once, even
    // though more packets may follow the drop.
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  }
  // What remains is the reply with sequence 2 from the start of the test; both oversized ones are
  // gone.
  EXPECT_EQ(session.partialCount(), 1u);

  // A flood of new sequence numbers: the ones open longest give way.
  out = testutil::captureLog([&] {
    // Forty new replies and the one still open make 41. With room for 32, nine have to give way,
    // and sequence 2, which has been open longest, must be among them.
    for (uint64_t seq = 100; seq < 140; seq++) {
      Packet p = mercury(0xB2, 8, seq, 0, {headerPart("hm://flood", 200), {'f'}});
      session.processPacket(p);
    }
  });
  EXPECT_EQ(session.partialCount(), MercurySession::kMaxOpenPartials);
  EXPECT_NE(out.find("Dropped partial Mercury reply, seq: 2: more than 32 replies open"), std::string::npos) << out;
}

TEST_F(MercuryDispatch, CallbacksRunWithoutTheSessionLock) {
  // A callback may wait for a thread that needs the session (a control thread that holds its
  // own lock and issues a request): the session lock must be free while any callback runs.
  std::vector<std::string> lockedIn;
  // Collects names instead of failing on the spot, so that the final comparison lists each
  // callback that ran under the lock.
  auto check = [&](const char* which) {
    if (!session.sessionLockFree()) lockedIn.push_back(which);
  };
  session.setConnectedHandler([&] { check("connected handler"); });
  session.connectedDue();  // as after a login
  session.feed(Packet{0x1B, {'S', 'E'}});
  session.expectReply(5, [&](Response&) { check("reply"); });
  session.feed(mercury(0xB2, 8, 5, 1, {headerPart("hm://r", 200)}));
  // Events are matched by URI, so the event's sequence number 6 needs no registered request.
  session.subscribe("hm://e", [&](Response&) { check("event"); });
  session.feed(mercury(0xB5, 8, 6, 1, {headerPart("hm://e", 0)}));
  session.expectAudioKey(9, [&](bool, const Bytes&) { check("audio key"); });
  // An audio key answer starts with its sequence number in four bytes, most significant first,
  // here 9; the bytes after it are the key.
  session.feed(Packet{0x0D, {0, 0, 0, 9, 1, 2}});
  EXPECT_EQ(lockedIn, std::vector<std::string>{});
}

// Starts the session through a reference to its base class, as code that knows only tasks would.
// The running flag must be set by the time startTask returns, and disconnect must clear it again.
TEST(MercuryLifecycle, StartingThroughTheTaskBaseStartsTheDispatcher) {
  testutil::ensureLogger();
  // A reconnection attempt of the body can only reach a loopback port nobody listens on.
  std::string refused;
  {
    // The listener supplies a real port number. It is destroyed at the end of this block, so later
    // connections to that address are refused.
    testutil::Listener gone;
    refused = "https://" + gone.address();
  }
  // The address has to be stored before the task starts. If that fails, the test stops here rather
  // than let the body try some other address.
  ASSERT_TRUE(velora::Settings::global().set("ap_resolver_url", refused));
  TestSession session;
  session.setReconnectBackoff(60000, 60000);
  session.setConnectRetryPauseMs(10);
  velora::Task& base = session;
  testutil::captureLog([&] {
    base.startTask();
    EXPECT_TRUE(session.running());
    session.disconnect();
  });
  EXPECT_FALSE(session.running());
}

// The subscription has to match the whole URI. A longer URI that begins with it, a shorter one
// that it begins with and an empty one must all be passed over.
TEST_F(MercuryDispatch, EventsReachOnlyTheSubscriptionWithTheExactUri) {
  std::vector<std::string> seen;
  session.subscribe("hm://remote/user/a/", [&](Response& r) { seen.push_back(std::string("a:") + r.mercuryHeader.uri); });
  for (const char* uri : {"hm://remote/user/a/", "hm://remote/user/a/more", "hm://remote/user/", ""}) {
    Packet event = mercury(0xB5, 8, 500, 1, {headerPart(uri, 0), {'f'}});
    session.processPacket(event);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a:hm://remote/user/a/"}));
  EXPECT_EQ(session.partialCount(), 0u);
}

// Each callback adds 1 when it is called as expected and 100 when it is not, so the totals reveal
// both a wrong flag and a repeated call.
TEST_F(MercuryDispatch, FailAllPendingCallsEachRequestAndSubscriptionOnceWithFail) {
  int failedRequests = 0, failedSubs = 0;
  session.expectReply(1, [&](Response& r) { failedRequests += r.fail && r.parts.empty() ? 1 : 100; });
  session.expectReply(2, [&](Response& r) { failedRequests += r.fail ? 1 : 100; });
  session.subscribe("hm://s", [&](Response& r) { failedSubs += r.fail ? 1 : 100; });
  session.failAllPending();
  // The second call must find nothing left, since the first one empties both registries.
  session.failAllPending();
  EXPECT_EQ(failedRequests, 2);
  EXPECT_EQ(failedSubs, 1);
  EXPECT_EQ(session.pendingCount(), 0u);
  // The subscription is gone: an event for its URI goes nowhere.
  Packet event = mercury(0xB5, 8, 1, 1, {headerPart("hm://s", 0)});
  session.processPacket(event);
  EXPECT_EQ(failedSubs, 1);
}

// One request is 61 seconds old and the other one second, on either side of the age limit. The old
// one is removed with a log line, but its callback is not run.
TEST_F(MercuryDispatch, StaleCleanupDropsOnlyOldRequestsWithoutCallingThem) {
  int called = 0;
  session.expectReply(1, [&](Response&) { called++; }, 61000);
  session.expectReply(2, [&](Response&) { called++; }, 1000);
  std::string out = testutil::captureLog([&] { session.cleanupStaleCallbacks(); });
  EXPECT_NE(out.find("Cleanup callback as timeout"), std::string::npos);
  EXPECT_EQ(called, 0);
  EXPECT_EQ(session.pendingCount(), 1u);
}

TEST_F(MercuryDispatch, UnfinishedRepliesAndEventsAreDroppedByTheStaleCleanupAfterAMinute) {
  // First packets whose last packet never comes: a reply nobody waits for and an event.
  Packet reply = mercury(0xB2, 8, 7, 0, {headerPart("hm://x", 200), {'a'}});
  Packet event = mercury(0xB5, 8, 9, 0, {headerPart("hm://s", 0), {'b'}});
  session.processPacket(reply);
  session.processPacket(event);
  // Both entries are new at this point, so a cleanup must leave them alone.
  session.cleanupStaleCallbacks();
  EXPECT_EQ(session.partialCount(), 2u);

  // Moving the synced clock ages the open entries without any waiting. The later reply is opened
  // between the two jumps and therefore stays below the limit.
  session.clockAhead(30000);
  Packet laterReply = mercury(0xB2, 8, 8, 0, {headerPart("hm://y", 200)});
  session.processPacket(laterReply);
  session.clockAhead(45000);  // the first two are 75 s old, the later one 45 s
  testing::internal::CaptureStdout();
  session.cleanupStaleCallbacks();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Dropping unfinished Mercury reply, seq: 7"), std::string::npos);
  // Only the reply with sequence 8 is left; the event is dropped along with the older reply.
  EXPECT_EQ(session.partialCount(), 1u);

  // A packet for a dropped sequence starts a new reply, header included.
  int calls = 0;
  std::string uri;
  session.expectReply(7, [&](Response& r) {
    calls++;
    uri = r.mercuryHeader.uri;
  });
  Packet again = mercury(0xB2, 8, 7, 1, {headerPart("hm://z", 200)});
  session.processPacket(again);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(uri, "hm://z");
}

// A session that was never started refuses both kinds of request with their own failure values and
// registers no callback, so nothing is left waiting for an answer that cannot come.
TEST_F(MercuryDispatch, NotRunningSessionRefusesRequestsAndGivesUpOnTimeouts) {
  std::string out = testutil::captureLog([&] {
    EXPECT_EQ(session.executeSubscription(MercurySession::RequestType::GET, "hm://x", [](Response&) {}),
              MercurySession::kRequestFailed);
    EXPECT_EQ(session.requestAudioKey({1}, {2}, [](bool, const Bytes&) {}), MercurySession::kAudioKeyRequestFailed);
  });
  EXPECT_NE(out.find("Rejecting request during reconnect, type GET"), std::string::npos);
  EXPECT_NE(out.find("Rejecting audio key request during reconnect"), std::string::npos);
  EXPECT_TRUE(session.triggerTimeout());
  EXPECT_EQ(session.pendingCount(), 0u);
}

// The audio key answer is too short for its four-byte sequence number. A country code is cut to
// two letters when more arrive and taken as it is when there are fewer.
TEST_F(MercuryDispatch, ShortAudioKeyAnswerAndCountryCodeAreReadWithinTheirPayload) {
  Packet shortKey{0x0D, {0, 0, 1}};
  session.processPacket(shortKey);  // ignored, nothing read past the 3 bytes
  Packet country{0x1B, {'S', 'E', 'x'}};
  session.processPacket(country);
  EXPECT_EQ(session.getCountryCode(), "SE");
  Packet oneLetter{0x1B, {'D'}};
  session.processPacket(oneLetter);
  EXPECT_EQ(session.getCountryCode(), "D");
}

// The tested silences of 124 and 126 seconds enclose the limit. A true result tells the caller to
// give up on the connection.
TEST_F(MercuryDispatch, SilenceUpToTheTimeoutIsToleratedLongerSilenceGivesUp) {
  session.runningWithLastPing(1000);
  EXPECT_FALSE(session.triggerTimeout());
  session.runningWithLastPing(124000);
  EXPECT_FALSE(session.triggerTimeout());
  session.runningWithLastPing(126000);
  std::string out = testutil::captureLog([&] { EXPECT_TRUE(session.triggerTimeout()); });
  EXPECT_NE(out.find("Reconnection required, no ping received"), std::string::npos);
  // The last ping is brand new here, so a true result after disconnect can come only from the
  // cleared running flag.
  session.runningWithLastPing(0);
  session.disconnect();  // clears the running flag; the body never ran
  EXPECT_TRUE(session.triggerTimeout());
}

// Building a context copies the name, id, user and login data out of the blob and creates a
// session without starting it.
TEST(ContextTest, CreateFromBlobCopiesIdentityAndLeavesTheSessionDown) {
  auto blob = std::make_shared<velora::LoginBlob>("Kitchen");
  blob->setCredentials({"alice", 1, {1, 2, 3}});
  auto ctx = velora::Context::createFromBlob(blob);
  EXPECT_EQ(ctx->deviceId, blob->getDeviceId());
  EXPECT_EQ(ctx->deviceName, "Kitchen");
  EXPECT_EQ(ctx->username, "alice");
  EXPECT_EQ(ctx->authData, Bytes({1, 2, 3}));
  EXPECT_EQ(ctx->volume, 0);
  EXPECT_EQ(ctx->audioFormat, OGG_VORBIS_160);
  EXPECT_TRUE(ctx->getCountryCode().empty());
  // Stops the test before the lines below dereference a null session.
  ASSERT_TRUE(ctx->timeProvider && ctx->session);
  EXPECT_FALSE(ctx->session->isReconnectingNow());
  EXPECT_TRUE(ctx->session->triggerTimeout());  // not running

  // A blob without credentials still gives a usable identity.
  auto empty = velora::Context::createFromBlob(std::make_shared<velora::LoginBlob>("Hall"));
  EXPECT_TRUE(empty->authData.empty());
  EXPECT_TRUE(empty->username.empty());
  // The id is derived from the device name, so it has its full length even when nobody has logged
  // in.
  EXPECT_EQ(empty->deviceId.size(), 40u);
}
