#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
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
    std::vector<int> ids;
    for (int i = 0; i < n; i++) ids.push_back(i);
    return loadIds(ids, index, position, initial);
  }
  // The same with the entries' ids given (a list may hold a track twice).
  bool loadIds(const std::vector<int>& ids, uint32_t index, uint32_t position = 0, bool initial = true) {
    {
      std::lock_guard<std::mutex> lock(state->stateMutex);
      state->remoteTracks.clear();
      for (int i : ids) state->remoteTracks.push_back(entry(i));
    }
    state->setPlayingTrackIndex(index);
    return queue->updateTracks(position, initial);
  }

  // Entries the preload list stands for, front first.
  std::vector<int> preloaded() {
    std::vector<int> out;
    for (auto& t : queue->preloaded()) out.push_back(t->ref.gid.size() == 2 ? t->ref.gid[1] : -1);
    return out;
  }
  // The current entry, -1 for none.
  int index() {
    std::optional<size_t> i;
    queue->getCurrentTracks(&i);
    return i ? static_cast<int>(*i) : -1;
  }
  std::shared_ptr<QueuedTrack> at(size_t i) { return queue->preloaded().at(i); }
  // Fails `failing` and waits until the queue's thread has removed it, on one of its next
  // turns. That thread may be loading the track at the same moment (its metadata request
  // fails here, without a session, and puts it back to QUEUED), so the failure is set again
  // on every turn. False if it was never removed.
  bool failAndWaitGone(const std::shared_ptr<QueuedTrack>& failing) {
    bool gone = false;
    for (int turn = 0; turn < 200 && !gone; turn++) {
      if (failing->getState() != QueuedTrack::State::FAILED) failing->setState(QueuedTrack::State::FAILED);
      const auto list = queue->preloaded();
      gone = std::find(list.begin(), list.end(), failing) == list.end();
      queue->processSemaphore->give();
      if (!gone) velora::WrappedSemaphore(0).twait(20);
    }
    return gone;
  }
  // The position of the outgoing state.
  uint32_t position() {
    std::lock_guard<std::mutex> lock(state->stateMutex);
    return state->innerFrame.state.position_ms;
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
  EXPECT_EQ(at(0)->getRequestedPosition(), 1234u);
  EXPECT_TRUE(queue->notifyPending);
  EXPECT_TRUE(queue->hasTracks());
  EXPECT_FALSE(queue->isFinished());
  EXPECT_EQ(queue->consumeTrack(nullptr, offset), at(0));
  EXPECT_EQ(offset, 0);

  // An index outside the list leaves no current track, also one beyond 16 bits.
  load(5, 5);
  EXPECT_EQ(index(), -1);
  EXPECT_EQ(preloaded(), std::vector<int>{});
  load(5, 70000);
  EXPECT_EQ(index(), -1);
  EXPECT_EQ(preloaded(), std::vector<int>{});
}

TEST_F(TrackQueueTest, SkipsAtBothEndsAndRepeatRules) {
  load(5, 2);
  ASSERT_TRUE(queue->queueNextTrack(1, 0));  // the next entry, as when entry 2 became READY
  queue->notifyPending = false;
  EXPECT_TRUE(queue->skipTrack(Skip::NEXT, true));
  EXPECT_EQ(preloaded(), (std::vector<int>{3, 4}));
  EXPECT_EQ(index(), 3);
  EXPECT_EQ(state->getPlayingTrackIndex(), 3u);
  EXPECT_TRUE(queue->notifyPending);

  EXPECT_TRUE(queue->skipTrack(Skip::PREV, false));
  EXPECT_EQ(preloaded(), (std::vector<int>{2, 3}));
  EXPECT_EQ(index(), 2);

  // Loaded at a position, left with a previous, come back to with a next: from its start.
  load(5, 3, 1086);
  EXPECT_TRUE(queue->skipTrack(Skip::PREV, false));
  EXPECT_EQ(preloaded(), (std::vector<int>{2, 3}));
  EXPECT_TRUE(queue->skipTrack(Skip::NEXT, false));
  EXPECT_EQ(index(), 3);
  EXPECT_EQ(at(0)->ref, entry(3));
  EXPECT_EQ(at(0)->getRequestedPosition(), 0u);

  // Next on the last entry without repeat: the list has ended, its last entry waits at its
  // start (not at a position a seek asked for before, nor the one the list was loaded at).
  load(5, 4, 2500);
  at(0)->setRequestedPosition(7000);
  EXPECT_TRUE(queue->isFinished());
  EXPECT_FALSE(queue->skipTrack(Skip::NEXT, false));
  EXPECT_EQ(index(), 4);
  EXPECT_EQ(preloaded(), std::vector<int>{4});
  EXPECT_EQ(at(0)->getRequestedPosition(), 0u);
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
  // while a next track is queued, and its first sound heard announces it from its start.
  state->setRepeatMode(PlaybackState::RepeatMode::ONE);
  load(5, 1);
  queue->queueNextTrack(1, 0);
  auto current = at(0);
  EXPECT_TRUE(queue->skipTrack(Skip::NEXT, false));
  EXPECT_EQ(index(), 1);
  EXPECT_EQ(preloaded(), (std::vector<int>{1, 2}));
  EXPECT_NE(at(0), current);
  int notified = 0;
  queue->setNotifyCallback([&] { notified++; });
  state->updatePositionMs(5000);
  int offset = 0;
  auto playing = at(0);
  EXPECT_EQ(queue->consumeTrack(playing, offset), playing);
  EXPECT_EQ(offset, 1);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(queue->trackHeard(playing));
  EXPECT_EQ(notified, 1);
  EXPECT_LT(position(), 5000u);
  EXPECT_EQ(index(), 1);
  // Without repeat the track after it follows, and becomes the current entry once heard.
  state->setRepeatMode(PlaybackState::RepeatMode::OFF);
  auto next = at(1);
  EXPECT_EQ(queue->consumeTrack(playing, offset), next);
  EXPECT_EQ(index(), 1);
  EXPECT_TRUE(queue->trackHeard(next));
  EXPECT_EQ(index(), 2);
  EXPECT_EQ(state->getPlayingTrackIndex(), 2u);
  EXPECT_EQ(preloaded(), std::vector<int>{2});
  EXPECT_FALSE(queue->trackHeard(next)) << "heard once";
}

// What follows a track that ended by itself at the end of the list, in every mode, also on a
// list of one entry: repeat one plays the same entry again, repeat all the first one, and
// only without repeat does the list end (so the player does not idle while a repeat is due).
TEST_F(TrackQueueTest, TheEndOfTheListInEveryRepeatMode) {
  using Mode = PlaybackState::RepeatMode;
  struct Case {
    int entries;
    Mode mode;
    int next;  // entry that follows the last one, -1: none
    bool sameTrack;
  };
  for (const Case& c : {Case{1, Mode::ONE, 0, true}, Case{1, Mode::ALL, 0, false}, Case{1, Mode::OFF, -1, false},
                        Case{3, Mode::ONE, 2, true}, Case{3, Mode::ALL, 0, false}, Case{3, Mode::OFF, -1, false}}) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, mode " + std::to_string(static_cast<int>(c.mode)));
    state->setRepeatMode(c.mode);
    load(c.entries, static_cast<uint32_t>(c.entries - 1));
    EXPECT_EQ(queue->isFinished(), c.next < 0);
    int offset = 0;
    auto last = queue->consumeTrack(nullptr, offset);
    ASSERT_NE(last, nullptr);
    auto following = queue->consumeTrack(last, offset);
    if (c.next < 0) {
      EXPECT_EQ(following, nullptr);
      continue;
    }
    ASSERT_NE(following, nullptr);
    EXPECT_EQ(following == last, c.sameTrack);
    EXPECT_EQ(following->ref, entry(c.next));
    EXPECT_EQ(index(), c.entries - 1) << "the last entry is heard until the following one is";
    EXPECT_TRUE(queue->trackHeard(following));
    EXPECT_EQ(index(), c.next);
    EXPECT_EQ(state->getPlayingTrackIndex(), static_cast<uint32_t>(c.next));
    EXPECT_NE(offset, 0) << "a track that follows by itself is not a new load";
  }
  state->setRepeatMode(PlaybackState::RepeatMode::OFF);
}

TEST_F(TrackQueueTest, ReplaceKeepsAPlayingTrackOrReloads) {
  load(5, 1);
  at(0)->setState(QueuedTrack::State::READY);
  at(0)->playing = true;  // the player is playing it
  queue->queueNextTrack(1, 0);
  auto playing = at(0);
  EXPECT_FALSE(load(5, 3, 0, false));
  EXPECT_EQ(at(0), playing);
  EXPECT_EQ(preloaded(), (std::vector<int>{1, 4}));

  // The kept track stands for entry 3 of the new list now: when it ends, entry 4 follows (not
  // entry 2, the one after its place in the old list).
  int offset = 0;
  auto next = queue->consumeTrack(playing, offset);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ref, entry(4));
  EXPECT_TRUE(queue->trackHeard(next));
  EXPECT_EQ(index(), 4);
  load(5, 1);
  at(0)->playing = true;
  playing = at(0);

  // Not played, only its metadata request out: the new list's current entry is loaded.
  playing->playing = false;
  playing->loading = true;
  EXPECT_TRUE(load(5, 3, 777, false));
  EXPECT_EQ(preloaded(), std::vector<int>{3});
  EXPECT_EQ(at(0)->getRequestedPosition(), 777u);
}

// A track that follows the one before by itself is fed while the device still plays that one's
// end (up to its buffer, half a second and more): until its first sound is heard the current
// entry, the announced index and what a command acts on stay the track heard. A next then goes
// to the track fed ahead (which starts afresh), a previous to the entry before the one heard, a
// seek to the one heard (its track queued again from the position); a new list that keeps the
// playing track keeps the track fed ahead only when it is the new next entry.
TEST_F(TrackQueueTest, ATrackFedAheadBecomesCurrentWhenItIsHeard) {
  enum class Command { NONE, NEXT, PREV, SEEK, REPLACE_SAME_NEXT, REPLACE_OTHER_NEXT };
  struct Case {
    const char* name;
    Command command;
    std::vector<int> preloadedAfter;
    int indexAfter;
    bool heardAccepted;
  };
  for (const Case& c : {Case{"heard", Command::NONE, {3}, 3, true},
                        Case{"next", Command::NEXT, {3, 4}, 3, false},
                        Case{"previous", Command::PREV, {1, 2}, 1, false},
                        Case{"seek", Command::SEEK, {2, 3}, 2, false},
                        Case{"replace, same next entry", Command::REPLACE_SAME_NEXT, {3}, 2, true},
                        Case{"replace, another next entry", Command::REPLACE_OTHER_NEXT, {2, 4}, 0, false}}) {
    SCOPED_TRACE(c.name);
    load(5, 2);
    auto playing = at(0);
    playing->playing = true;
    int notified = 0;
    queue->setNotifyCallback([&] { notified++; });
    state->updatePositionMs(4000);
    int offset = 0;
    auto ahead = queue->consumeTrack(playing, offset);
    ASSERT_NE(ahead, nullptr);
    EXPECT_EQ(ahead->ref, entry(3));
    EXPECT_EQ(offset, 1);
    // Fed ahead, not heard: nothing moved, nothing announced.
    EXPECT_EQ(index(), 2);
    EXPECT_EQ(state->getPlayingTrackIndex(), 2u);
    EXPECT_EQ(preloaded(), (std::vector<int>{2, 3}));
    EXPECT_EQ(notified, 0);
    switch (c.command) {
      case Command::NONE:
        break;
      case Command::NEXT:
        EXPECT_TRUE(queue->skipTrack(Skip::NEXT, true));
        break;
      case Command::PREV:
        EXPECT_TRUE(queue->skipTrack(Skip::PREV, true));
        break;
      case Command::SEEK:
        EXPECT_TRUE(queue->seekHeardTrack(ahead, 1500));
        EXPECT_NE(at(0), playing);
        EXPECT_EQ(at(0)->getRequestedPosition(), 1500u);
        EXPECT_FALSE(queue->seekHeardTrack(ahead, 1500)) << "the track fed ahead was left";
        break;
      case Command::REPLACE_SAME_NEXT:
        EXPECT_FALSE(loadIds({9, 2, 3}, 1, 0, false));
        break;
      case Command::REPLACE_OTHER_NEXT:
        EXPECT_FALSE(loadIds({2, 4}, 0, 0, false));
        break;
    }
    EXPECT_EQ(queue->trackHeard(ahead), c.heardAccepted);
    EXPECT_EQ(preloaded(), c.preloadedAfter);
    EXPECT_EQ(index(), c.indexAfter);
    EXPECT_EQ(state->getPlayingTrackIndex(), static_cast<uint32_t>(c.indexAfter));
    if (c.heardAccepted) {
      EXPECT_EQ(notified, 1);
      EXPECT_LT(position(), 1000u) << "announced from its start";
      EXPECT_FALSE(playing->playing) << "the track before it has ended";
      // Made current while it was still being prepared, it starts later: announced again.
      state->updatePositionMs(3000);
      EXPECT_TRUE(queue->trackStarts(ahead));
      EXPECT_EQ(notified, 2);
      EXPECT_LT(position(), 1000u);
      EXPECT_FALSE(queue->trackStarts(playing)) << "not the current entry's track";
    }
    queue->setNotifyCallback(nullptr);
  }
}

// Found by the soak sessions (seed 90867392): a seek that arrived as the list ended was taken as
// the start of the last track; a previous kept that track queued after the entry before it, and
// when that entry had played, the track was reached with the old start (past its end).
TEST_F(TrackQueueTest, AnEntryReachedByPlayingOnStartsAtItsBeginning) {
  load(2, 1);
  at(0)->setRequestedPosition(10000);
  ASSERT_TRUE(queue->skipTrack(Skip::PREV, true));
  EXPECT_EQ(preloaded(), (std::vector<int>{0, 1}));
  int offset = 0;
  auto previous = at(0);
  auto next = queue->consumeTrack(previous, offset);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ref, entry(1));
  EXPECT_EQ(next->getRequestedPosition(), 0u);
}

// A failed track is replaced by its place in the list, never by its id: the entry after a
// failed next track is queued (also when the list holds the failed track twice, or the track
// being played again later), and a failed current track makes the entry after it current.
TEST_F(TrackQueueTest, AFailedTrackIsReplacedByTheEntryAfterItsPlace) {
  struct Case {
    const char* name;
    std::vector<int> ids;
    size_t failing;  // in the preload list
    std::vector<int> preloadedAfter;
    int indexAfter;
  };
  for (const Case& c : {Case{"next fails", {0, 1, 2, 3, 4}, 1, {2, 4}, 2},
                        Case{"next fails, its track is in the list before", {0, 1, 2, 1, 4}, 1, {2, 4}, 2},
                        Case{"next fails, the current track follows it", {0, 1, 2, 3, 2}, 1, {2, 2}, 2},
                        Case{"current fails", {0, 1, 2, 3, 4}, 0, {3}, 3}}) {
    SCOPED_TRACE(c.name);
    loadIds(c.ids, 2);
    queue->queueNextTrack(1, 0);
    ASSERT_TRUE(failAndWaitGone(at(c.failing)));
    // The entry after the replaced one may be queued by the queue's thread once the new one is
    // ready; here nothing gets ready, so the list is exactly this.
    EXPECT_EQ(preloaded(), c.preloadedAfter);
    EXPECT_EQ(index(), c.indexAfter);
    EXPECT_EQ(state->getPlayingTrackIndex(), static_cast<uint32_t>(c.indexAfter));
    const auto list = queue->preloaded();
    for (size_t i = 1; i < list.size(); i++) {
      EXPECT_NE(list[i]->listIndex, list[0]->listIndex) << "queued twice";
    }
  }
}

TEST_F(TrackQueueTest, UnderRepeatAListWhoseEveryEntryFailsIsGivenUpAfterOneRound) {
  state->repeatMode = PlaybackState::RepeatMode::ALL;
  std::atomic<int> ends{0};
  queue->setListEndCallback([&ends] { ends++; });
  auto failCurrent = [this] { return failAndWaitGone(at(0)); };
  load(3, 1);
  ASSERT_TRUE(failCurrent());
  ASSERT_TRUE(failCurrent());
  EXPECT_EQ(index(), 0);
  // An entry whose content opened starts the count again: two more failures are not a round.
  queue->entryOpened();
  ASSERT_TRUE(failCurrent());
  ASSERT_TRUE(failCurrent());
  EXPECT_FALSE(queue->givenUp());
  EXPECT_EQ(index(), 2);
  ASSERT_TRUE(failCurrent());
  // Three in a row: the list is given up on the last entry tried, nothing queued, the end
  // reported once.
  EXPECT_TRUE(queue->givenUp());
  EXPECT_EQ(index(), 2);
  EXPECT_EQ(state->getPlayingTrackIndex(), 2u);
  EXPECT_TRUE(preloaded().empty());
  EXPECT_EQ(ends.load(), 1);
  // A play tries that entry again, a new round.
  EXPECT_TRUE(queue->queueCurrentIfNothingQueued());
  EXPECT_FALSE(queue->givenUp());
  EXPECT_EQ(preloaded(), std::vector<int>({2}));
  queue->setListEndCallback(nullptr);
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
