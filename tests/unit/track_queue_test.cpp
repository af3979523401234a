#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Context.h"
#include "PlaybackState.h"
#include "TrackQueue.h"
#include "testutil.h"

using velora::PlaybackState;
using velora::QueuedTrack;
using velora::TrackQueue;
using velora::TrackReference;
using Skip = TrackQueue::SkipDirection;

namespace {

TrackReference entry(int i) {
  TrackReference ref;
  ref.gid = {0x10, static_cast<uint8_t>(i)};
  ref.uri = "spotify:track:entry" + std::to_string(i);
  return ref;
}

// A session without a connection: queued tracks stay QUEUED (their requests cannot be sent)
// and no token is fetched (no client id), so only the queue's own rules act.
class TrackQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::ensureLogger();
    ctx = std::make_shared<velora::Context>();
    ctx->timeProvider = std::make_shared<velora::TimeProvider>();
    ctx->deviceId = "0123456789012345678901234567890123456789";
    ctx->deviceName = "Test";
    state = std::make_shared<PlaybackState>(ctx);
    queue = std::make_shared<TrackQueue>(ctx, state);
  }
  void TearDown() override { queue->stopTask(); }

  // A received list of n entries with the current index, then the queue takes it.
  bool load(int n, uint32_t index, uint32_t position = 0, bool initial = true) {
    {
      std::lock_guard<std::mutex> lock(state->stateMutex);
      state->remoteTracks.clear();
      for (int i = 0; i < n; i++) state->remoteTracks.push_back(entry(i));
    }
    state->setPlayingTrackIndex(index);
    return queue->updateTracks(position, initial);
  }

  // Entries the preload list stands for, front first.
  std::vector<int> preloaded() {
    std::lock_guard<std::mutex> lock(queue->tracksMutex);
    std::vector<int> out;
    for (auto& t : queue->preloadedTracks) out.push_back(t->ref.gid.size() == 2 ? t->ref.gid[1] : -1);
    return out;
  }
  int index() {
    int16_t i = 0;
    queue->getCurrentTracks(&i);
    return i;
  }
  std::shared_ptr<QueuedTrack> at(size_t i) {
    std::lock_guard<std::mutex> lock(queue->tracksMutex);
    return queue->preloadedTracks.at(i);
  }

  std::shared_ptr<velora::Context> ctx;
  std::shared_ptr<PlaybackState> state;
  std::shared_ptr<TrackQueue> queue;
};

}  // namespace

TEST_F(TrackQueueTest, LoadQueuesTheCurrentEntryAtTheFramePosition) {
  EXPECT_FALSE(queue->hasTracks());
  EXPECT_TRUE(queue->isFinished());
  int offset = 7;
  EXPECT_EQ(queue->consumeTrack(nullptr, offset), nullptr);

  EXPECT_TRUE(load(5, 2, 1234));
  EXPECT_EQ(index(), 2);
  EXPECT_EQ(preloaded(), std::vector<int>{2});
  EXPECT_EQ(at(0)->requestedPosition, 1234u);
  EXPECT_TRUE(queue->notifyPending);
  EXPECT_TRUE(queue->hasTracks());
  EXPECT_FALSE(queue->isFinished());
  EXPECT_EQ(queue->consumeTrack(nullptr, offset), at(0));
  EXPECT_EQ(offset, 0);

  // An index that does not fit the 16-bit queue index leaves no current track.
  load(5, 40000);
  EXPECT_EQ(index(), -1);
  EXPECT_EQ(preloaded(), std::vector<int>{});
}

TEST_F(TrackQueueTest, SkipsAtBothEndsAndRepeatRules) {
  load(5, 2);
  ASSERT_TRUE(queue->queueNextTrackLocked(1, 0));  // the next entry, as when entry 2 became READY
  queue->notifyPending = false;
  EXPECT_TRUE(queue->skipTrack(Skip::NEXT, true));
  EXPECT_EQ(preloaded(), (std::vector<int>{3, 4}));
  EXPECT_EQ(index(), 3);
  EXPECT_EQ(state->getPlayingTrackIndex(), 3u);
  EXPECT_TRUE(queue->notifyPending);

  EXPECT_TRUE(queue->skipTrack(Skip::PREV, false));
  EXPECT_EQ(preloaded(), (std::vector<int>{2, 3}));
  EXPECT_EQ(index(), 2);

  load(5, 4);
  EXPECT_TRUE(queue->isFinished());
  EXPECT_FALSE(queue->skipTrack(Skip::NEXT, false));
  EXPECT_EQ(index(), 4);
  state->setRepeatMode(PlaybackState::RepeatMode::ALL);
  EXPECT_TRUE(queue->skipTrack(Skip::NEXT, false));
  EXPECT_EQ(index(), 0);
  // Only the first entry: the old last track must not be taken as the one after it.
  EXPECT_EQ(preloaded(), std::vector<int>{0});

  // Previous on the first entry restarts it with a new queued track.
  auto before = at(0);
  EXPECT_TRUE(queue->skipTrack(Skip::PREV, false));
  EXPECT_EQ(index(), 0);
  EXPECT_EQ(preloaded(), std::vector<int>{0});
  EXPECT_NE(at(0), before);

  // Repeat one: next re-queues the current entry; consuming after a track returns it again
  // (with the position reset and a notify) while a next track is queued.
  state->setRepeatMode(PlaybackState::RepeatMode::ONE);
  load(5, 1);
  queue->queueNextTrackLocked(1, 0);
  auto current = at(0);
  EXPECT_TRUE(queue->skipTrack(Skip::NEXT, false));
  EXPECT_EQ(index(), 1);
  EXPECT_EQ(preloaded(), (std::vector<int>{1, 2}));
  EXPECT_NE(at(0), current);
  int notified = 0;
  {
    std::lock_guard<std::mutex> lock(queue->tracksMutex);
    queue->notifyCallback = [&] { notified++; };
  }
  state->updatePositionMs(5000);
  int offset = 0;
  auto playing = at(0);
  EXPECT_EQ(queue->consumeTrack(playing, offset), playing);
  EXPECT_EQ(offset, 1);
  EXPECT_EQ(notified, 1);
  state->setRepeatMode(PlaybackState::RepeatMode::OFF);
  EXPECT_EQ(queue->consumeTrack(playing, offset), at(1));
  EXPECT_EQ(queue->consumeTrack(at(1), offset), nullptr);
}

TEST_F(TrackQueueTest, ReplaceKeepsAPlayingTrackOrReloads) {
  load(5, 1);
  at(0)->setState(QueuedTrack::State::READY);
  at(0)->loading = true;  // the player is playing it
  queue->queueNextTrackLocked(1, 0);
  auto playing = at(0);
  EXPECT_FALSE(load(5, 3, 0, false));
  EXPECT_EQ(at(0), playing);
  EXPECT_EQ(preloaded(), (std::vector<int>{1, 4}));

  playing->loading = false;
  EXPECT_TRUE(load(5, 3, 777, false));
  EXPECT_EQ(preloaded(), std::vector<int>{3});
  EXPECT_EQ(at(0)->requestedPosition, 777u);
}

TEST_F(TrackQueueTest, FailedNextTrackIsReplacedByTheEntryAfterIt) {
  load(5, 2);
  queue->queueNextTrackLocked(1, 0);
  at(0)->setState(QueuedTrack::State::READY);
  std::shared_ptr<QueuedTrack> failing = at(1);
  // The queue's thread removes it on one of its next turns. That thread may be loading the
  // track at the same moment (its metadata request fails here, without a session, and puts it
  // back to QUEUED), so the failure is set again, under the queue's lock, on every turn.
  bool replaced = false;
  for (int turn = 0; turn < 200 && !replaced; turn++) {
    {
      std::lock_guard<std::mutex> lock(queue->tracksMutex);
      failing->setState(QueuedTrack::State::FAILED);
    }
    queue->processSemaphore->give();
    replaced = preloaded() == std::vector<int>{2, 4};
    if (!replaced) velora::WrappedSemaphore(0).twait(20);
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(index(), 3);
}

TEST_F(TrackQueueTest, OutgoingFrameCarriesTheQueueList) {
  load(3, 1);
  std::vector<uint8_t> frame = queue->encodeCurrentFrame(MessageType_kMessageTypeNotify);
  PlaybackState other(ctx);
  ASSERT_TRUE(other.decodeRemoteFrame(frame));
  std::lock_guard<std::mutex> lock(other.stateMutex);
  ASSERT_EQ(other.remoteTracks.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(other.remoteTracks[static_cast<size_t>(i)] == entry(i)) << i;
}
