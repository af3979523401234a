#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Context.h"
#include "MercurySession.h"
#include "PlaybackState.h"
#include "QueuedTrack.h"
#include "SpircHandler.h"
#include "SpotifyApi.h"
#include "TrackQueue.h"
#include "testutil.h"

namespace velora {

// Set-up the queue's own operations do not offer: a list and an index given directly, the
// preload list rebuilt around the current entry, and identifiers as if the tracks' answers
// had come. Each under the lock that guards what it writes.
struct TrackQueueTestAccess {
  static void setList(TrackQueue& queue, std::vector<TrackReference> list, std::optional<size_t> index) {
    MutexLock lock(queue.tracksMutex);
    queue.currentTracks = std::move(list);
    queue.currentTracksIndex = index;
  }
  static void queueCurrentAndNext(TrackQueue& queue) {
    MutexLock lock(queue.tracksMutex);
    queue.preloadedTracks.clear();
    queue.queueOffset(0, 0);
    queue.queueOffset(1, 0);
  }
};

struct QueuedTrackTestAccess {
  static void setIdentifier(QueuedTrack& track, std::string identifier) {
    MutexLock lock(track.mutex);
    track.identifier = std::move(identifier);
  }
};

}  // namespace velora

using velora::CurrentTrackInfo;
using velora::PlaybackState;
using velora::SpircHandler;
using velora::SpotifyApi;
using velora::TrackReference;
using RepeatMode = PlaybackState::RepeatMode;
using ShuffleMode = PlaybackState::ShuffleMode;

namespace {

// Without a Spirc handler every guarded operation answers -1 and the observers answer "not
// playing" and "shuffle off".
TEST(SpotifyApiWithoutHandler, GuardedOperationsAnswerMinusOne) {
  SpotifyApi api;
  CurrentTrackInfo info;
  std::string log = testutil::captureLog([&] {
    EXPECT_EQ(api.togglePlayPause(), -1);
    EXPECT_EQ(api.playNext(), -1);
    EXPECT_EQ(api.playPrevious(), -1);
    EXPECT_EQ(api.setRepeatMode(RepeatMode::ALL), -1);
    EXPECT_EQ(api.setShuffleMode(ShuffleMode::ON), -1);
    EXPECT_EQ(api.getCurrentTrackInfo(info), -1);
    EXPECT_FALSE(api.isPlaying());
    EXPECT_EQ(api.getShuffleMode(), ShuffleMode::OFF);
  });
  size_t lines = 0;
  for (size_t at = log.find("SpotifyApi: SpircHandler not set, call setSpircHandler() first"); at != std::string::npos;
       at = log.find("SpotifyApi: SpircHandler not set", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 6u) << log;
}

// A real Spirc handler on a session that never connects: frames it sends are dropped by the
// session, the queue's tracks cannot load, so only the local state moves.
class SpotifyApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::ensureLogger();
    ctx = std::make_shared<velora::Context>();
    ctx->timeProvider = std::make_shared<velora::TimeProvider>();
    ctx->session = std::make_shared<velora::MercurySession>(ctx->timeProvider);
    ctx->deviceId = "0123456789012345678901234567890123456789";
    ctx->deviceName = "Test";
    ctx->username = "user";
    handler = std::make_shared<SpircHandler>(ctx);
    handler->setEventHandler([this](std::unique_ptr<SpircHandler::Event> event) {
      std::lock_guard<std::mutex> lock(eventsMutex);
      events.push_back(event->type);
    });
    api.setSpircHandler(handler);
  }
  void TearDown() override {
    api.setSpircHandler(nullptr);
    handler.reset();
  }

  // n entries in the queue's list, the current one at `index`.
  void setTracks(int n, std::optional<size_t> index) {
    std::vector<TrackReference> list;
    for (int i = 0; i < n; i++) {
      TrackReference ref;
      // Assigned as a vector: a braced list here trips GCC 12's -Wnonnull at -O3.
      ref.gid = std::vector<uint8_t>{0x10, static_cast<uint8_t>(i)};
      ref.uri = "spotify:track:entry" + std::to_string(i);
      list.push_back(ref);
    }
    velora::TrackQueueTestAccess::setList(*handler->trackQueue, std::move(list), index);
  }
  // The current entry, -1 for none.
  int index() {
    std::optional<size_t> i;
    handler->trackQueue->getCurrentTracks(&i);
    return i ? static_cast<int>(*i) : -1;
  }
  std::vector<SpircHandler::EventType> takeEvents() {
    std::lock_guard<std::mutex> lock(eventsMutex);
    return std::move(events);
  }

  std::shared_ptr<velora::Context> ctx;
  std::shared_ptr<SpircHandler> handler;
  SpotifyApi api;
  std::mutex eventsMutex;
  std::vector<SpircHandler::EventType> events;
};

TEST_F(SpotifyApiTest, TogglePlayPauseResumesFromTheInitialStateThenPauses) {
  ASSERT_EQ(handler->playbackState->getPlayStatus(), PlaybackState::PLAY_STATUS_NONE);
  std::string log = testutil::captureLog([&] { EXPECT_EQ(api.togglePlayPause(), 0); });
  EXPECT_NE(log.find("SpotifyApi: Toggling play/pause (PAUSED -> PLAYING)"), std::string::npos) << log;
  EXPECT_TRUE(api.isPlaying());
  EXPECT_EQ(api.togglePlayPause(), 0);
  EXPECT_FALSE(api.isPlaying());
  EXPECT_EQ(handler->playbackState->getPlayStatus(), PlaybackState::PLAY_STATUS_PAUSED);
  std::vector<SpircHandler::EventType> expected = {SpircHandler::PLAY_STATE, SpircHandler::PLAY_STATE};
  EXPECT_EQ(takeEvents(), expected);
}

TEST_F(SpotifyApiTest, ModesAreSetOnlyWhenValid) {
  struct Case {
    int mode;
    int8_t result;
    RepeatMode repeatAfter;
    const char* line;
  };
  const Case repeatCases[] = {
      {2, 0, RepeatMode::ONE, "SpotifyApi: Setting repeat mode to ONE (single loop)"},
      {3, -4, RepeatMode::ONE, "SpotifyApi: Invalid repeat mode"},
      {1, 0, RepeatMode::ALL, "SpotifyApi: Setting repeat mode to ALL (list loop)"},
      {-1, -4, RepeatMode::ALL, "SpotifyApi: Invalid repeat mode"},
      {0, 0, RepeatMode::OFF, "SpotifyApi: Setting repeat mode to OFF (no repeat)"},
  };
  for (const Case& c : repeatCases) {
    int8_t result = 0;
    std::string log = testutil::captureLog([&] { result = api.setRepeatMode(static_cast<RepeatMode>(c.mode)); });
    EXPECT_EQ(result, c.result) << c.mode;
    EXPECT_EQ(handler->playbackState->repeatMode.load(), c.repeatAfter) << c.mode;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.mode << log;
  }

  EXPECT_EQ(api.setShuffleMode(static_cast<ShuffleMode>(2)), -4);
  EXPECT_EQ(api.getShuffleMode(), ShuffleMode::OFF);
  EXPECT_EQ(api.setShuffleMode(ShuffleMode::ON), 0);
  EXPECT_EQ(api.getShuffleMode(), ShuffleMode::ON);
  EXPECT_EQ(api.setShuffleMode(ShuffleMode::OFF), 0);
  EXPECT_EQ(api.getShuffleMode(), ShuffleMode::OFF);
  // Mode changes are announced by frames, not by events.
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SpotifyApiTest, NextStopsAtTheLastTrackAndMovesOtherwise) {
  setTracks(5, 4);
  std::string log = testutil::captureLog([&] { EXPECT_EQ(api.playNext(), -3); });
  EXPECT_NE(log.find("SpotifyApi: Already at the last track, cannot play next"), std::string::npos) << log;
  EXPECT_EQ(index(), 4);

  setTracks(5, 1);
  log = testutil::captureLog([&] { EXPECT_EQ(api.playNext(), 0); });
  EXPECT_EQ(index(), 2);
  EXPECT_NE(log.find("SpotifyApi: Successfully switched to next song (index 1 -> 2)"), std::string::npos) << log;

  // An empty list is never "at the end": the skip is tried and fails.
  setTracks(0, std::nullopt);
  log = testutil::captureLog([&] { EXPECT_EQ(api.playNext(), -6); });
  EXPECT_NE(log.find("SpotifyApi: Failed to switch to next song"), std::string::npos) << log;
  // The facade's next sends no event of its own.
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SpotifyApiTest, PreviousAtTheFirstTrackRestartsItAndSendsOneSkipEvent) {
  std::string log = testutil::captureLog([&] { EXPECT_EQ(api.playPrevious(), -2); });
  EXPECT_NE(log.find("SpotifyApi: No tracks in queue or queue is empty"), std::string::npos) << log;

  setTracks(3, 0);
  log = testutil::captureLog([&] { EXPECT_EQ(api.playPrevious(), 0); });
  EXPECT_EQ(index(), 0);
  EXPECT_NE(log.find("SpotifyApi: Successfully switched to previous song (index 0 -> 0)"), std::string::npos) << log;
  std::vector<SpircHandler::EventType> expected = {SpircHandler::SKIP_PREV};
  EXPECT_EQ(takeEvents(), expected);

  setTracks(3, 2);
  EXPECT_EQ(api.playPrevious(), 0);
  EXPECT_EQ(index(), 1);
}

// The audio data player reports track starts once a second, so a start may be reported after
// a skip that has already left that track. Such a late report must not pass for the start of
// the skip's own track: that one would then count as the player going on by itself and move
// the queue a second time, ahead of what plays (and the list would end a track early).
TEST_F(SpotifyApiTest, AStartReportedAfterASkipDoesNotMoveTheQueueTwice) {
  struct Case {
    const char* command;
    size_t from;
    int to;
    const char* overtaken;  // the entry whose start is reported late
    const char* heard;      // the entry the command moved to
  };
  const Case cases[] = {{"next", 0, 1, "file0", "file1"}, {"previous", 1, 0, "file1", "file0"}};
  // Queued tracks get their identifier once loaded; here entry i is "file<i>", given by the
  // test while the queue's own loading steps are stopped.
  handler->trackQueue->stopTask();
  auto loadQueued = [this] {
    for (auto& t : handler->trackQueue->preloaded()) {
      velora::QueuedTrackTestAccess::setIdentifier(*t, "file" + std::to_string(t->ref.gid[1]));
    }
  };
  for (const Case& c : cases) {
    setTracks(3, c.from);
    // The current entry and the one after it are queued, as after a load, which waits for
    // the start of its track to be heard.
    velora::TrackQueueTestAccess::queueCurrentAndNext(*handler->trackQueue);
    handler->trackQueue->notifyPending = true;
    loadQueued();
    EXPECT_EQ(std::string(c.command) == "next" ? api.playNext() : api.playPrevious(), 0) << c.command;
    ASSERT_EQ(index(), c.to) << c.command;
    loadQueued();
    takeEvents();

    std::string log = testutil::captureLog(
        [&] { handler->notifyAudioReachedPlayback(velora::QueuedTrack::identifierHash(c.overtaken)); });
    EXPECT_NE(log.find("A track start from before the last command is not announced"), std::string::npos) << log;
    EXPECT_EQ(index(), c.to) << c.command;
    EXPECT_TRUE(handler->trackQueue->notifyPending) << c.command;
    EXPECT_TRUE(takeEvents().empty()) << c.command;

    // The start of the command's own track is the one announced; the queue stays where it is.
    handler->notifyAudioReachedPlayback(velora::QueuedTrack::identifierHash(c.heard));
    EXPECT_EQ(index(), c.to) << c.command;
    EXPECT_FALSE(handler->trackQueue->notifyPending) << c.command;
    std::vector<SpircHandler::EventType> expected = {SpircHandler::NOW_PLAYING};
    EXPECT_EQ(takeEvents(), expected) << c.command;
  }
}

TEST_F(SpotifyApiTest, NoCurrentTrackLeavesTheRecordAtItsDefaults) {
  setTracks(3, 1);
  CurrentTrackInfo info;
  std::string log = testutil::captureLog([&] { EXPECT_EQ(api.getCurrentTrackInfo(info), -2); });
  EXPECT_NE(log.find("SpotifyApi: No track is currently queued"), std::string::npos) << log;
  EXPECT_TRUE(info.name.empty());
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.audioFormat, OGG_VORBIS_160);
  EXPECT_EQ(info.trackCount, 0);
}

// The facade's callers (main thread, controller bridge) run beside the queue's users, which
// take tracksMutex alone. The facade takes apiMutex, then tracksMutex, never the other way:
// the ThreadSanitizer run reports any inversion, and neither thread may hang.
TEST_F(SpotifyApiTest, CallersOnSeveralThreadsKeepTheLockOrder) {
  setTracks(4, 0);
  std::atomic<bool> stop{false};
  std::thread queueUser([&] {
    for (int i = 0; i < 200 && !stop; i++) {
      std::optional<size_t> at;
      handler->trackQueue->getCurrentTracks(&at);
      (void)handler->trackQueue->hasTracks();
    }
  });
  std::thread bridge([&] {
    CurrentTrackInfo info;
    for (int i = 0; i < 20; i++) {
      (void)api.getCurrentTrackInfo(info);
      (void)api.setShuffleMode(i % 2 ? ShuffleMode::ON : ShuffleMode::OFF);
      (void)api.togglePlayPause();
    }
  });
  for (int i = 0; i < 20; i++) {
    (void)api.isPlaying();
    (void)api.playNext();
    (void)api.playPrevious();
  }
  bridge.join();
  stop = true;
  queueUser.join();
  int at = index();
  EXPECT_GE(at, 0);
  EXPECT_LE(at, 3);
}

}  // namespace
