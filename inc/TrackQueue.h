#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AccessKeyFetcher.h"
#include "Context.h"
#include "PlaybackState.h"
#include "QueuedTrack.h"
#include "Task.h"
#include "ThreadAnnotations.h"
#include "TrackReference.h"
#include "WrappedSemaphore.h"
#include "metadata.pb.h"

namespace velora {

/**
 * The session's copy of the remote-control track list and the tracks being prepared around
 * the current position: the current track at the front of preloadedTracks and at most one
 * after it. Its thread "VeloraTrackQueue" drives every queued track through its loading steps;
 * the Spirc handler moves the position; the track player takes tracks from it.
 *
 * Locks: tracksMutex guards currentTracks, currentTracksIndex, preloadedTracks and
 * notifyCallback (checked by clang's thread-safety analysis); it is taken before
 * PlaybackState::stateMutex and before each QueuedTrack's own mutex, and never held during a
 * loading step, a token fetch or a callback. The body's start and stop are one TaskLifecycle.
 */
class TrackQueue : public Task {
 public:
  enum class SkipDirection { NEXT = 0, PREV = 1 };

  TrackQueue(std::shared_ptr<Context> ctx, std::shared_ptr<PlaybackState> playbackState);
  ~TrackQueue() override;

  void runTask() override;
  // Ends the body; returns once it has ended. The queue's operations keep working without it
  // (nothing is loaded any more).
  void stopTask() EXCLUDES(tracksMutex);

  // Takes the received list and index from the playback state (initial: a load frame).
  bool updateTracks(uint32_t requestedPosition, bool initial) EXCLUDES(tracksMutex);
  // Queues entry currentTracksIndex + offset (in front for offset <= 0, replacing the current
  // entry's track for 0; at the back otherwise).
  bool queueNextTrack(int offset, uint32_t positionMs) EXCLUDES(tracksMutex);
  // Queues the current entry from its start when nothing is queued, which is the case once
  // the last entry of a list failed to open. Returns whether it did.
  bool queueCurrentIfNothingQueued() EXCLUDES(tracksMutex);
  bool skipTrack(SkipDirection dir, bool expectNotify) EXCLUDES(tracksMutex);
  // The track the player is to play after `previous` (null: the current entry's), with its
  // place in the preload list (`offset`, 0 for the current entry's track). A track that
  // follows `previous` by itself (offset > 0) is only fed ahead: the current entry stays the
  // one heard until trackHeard moves it.
  std::shared_ptr<QueuedTrack> consumeTrack(std::shared_ptr<QueuedTrack> previous, int& offset)
      EXCLUDES(tracksMutex);
  // The first sound of `track`, which consumeTrack handed out to follow the current entry's
  // track, is heard (or the player gives it up before that): it becomes the current entry,
  // announced from its start. False (nothing changed) when a command has left it since (a
  // skip, a load, a seek of the track heard, a new list without it).
  bool trackHeard(const std::shared_ptr<QueuedTrack>& track) EXCLUDES(tracksMutex);
  // The first sound of `track`, made the current entry before (by trackHeard, when the track
  // before it had been heard to its end while this one was still being prepared), is heard
  // now: its position starts again from 0 and is announced. False when it is no longer the
  // current entry's track.
  bool trackStarts(const std::shared_ptr<QueuedTrack>& track) EXCLUDES(tracksMutex);
  // A seek that reached the player while a track fed ahead was not heard yet: the current
  // entry's track (the one heard) is queued again from `positionMs` in its place, and the
  // track fed ahead is left. False when nothing is fed ahead any more (the seek is then the
  // player's own).
  bool seekHeardTrack(const std::shared_ptr<QueuedTrack>& track, uint32_t positionMs) EXCLUDES(tracksMutex);
  // One loading step of a track; called without tracksMutex.
  void processTrack(std::shared_ptr<QueuedTrack> track) EXCLUDES(tracksMutex);
  bool hasTracks() EXCLUDES(tracksMutex);
  bool isFinished() EXCLUDES(tracksMutex);
  void NotifyNowPlaying() EXCLUDES(tracksMutex);
  // The device's outgoing frame, encoded under tracksMutex so that the list does not change
  // while it is written.
  std::vector<uint8_t> encodeCurrentFrame(MessageType typ) EXCLUDES(tracksMutex);

  // A copy of the list and the current index (none before a list with a valid index came),
  // read together.
  std::vector<TrackReference> getCurrentTracks(std::optional<size_t>* index) EXCLUDES(tracksMutex);
  // The current index and the length of the list, read together.
  struct ListPosition {
    std::optional<size_t> index;
    size_t count = 0;
  };
  ListPosition listPosition() EXCLUDES(tracksMutex);
  // A copy of the preload list, current track first.
  std::deque<std::shared_ptr<QueuedTrack>> preloaded() EXCLUDES(tracksMutex);
  // Where the track whose identifier hash (QueuedTrack::identifierHash) is given stands in
  // the preload list: 0 for the current track, -1 when it is not there.
  int preloadPosition(size_t identifierHash) EXCLUDES(tracksMutex);
  size_t preloadedCount() EXCLUDES(tracksMutex);
  // Called (without any queue lock) when the controller is to be told about a change the
  // queue made by itself; set by the Spirc handler, cleared before it goes.
  void setNotifyCallback(std::function<void()> callback) EXCLUDES(tracksMutex);
  // Called (without any queue lock) when the queue gives the list up because every entry of
  // it failed in a row (see entryOpened); set by the Spirc handler, cleared before it goes.
  void setListEndCallback(std::function<void()> callback) EXCLUDES(tracksMutex);
  // The content of an entry's track opened: the count of entries failed in a row starts
  // again. Under repeat a list whose every entry fails would otherwise be tried round after
  // round, silent and announced as playing; once as many entries failed in a row as the list
  // holds, the queue gives it up and the list ends as one without repeat does.
  void entryOpened() EXCLUDES(tracksMutex);
  // The list was given up (above) and nothing was queued since.
  bool givenUp() EXCLUDES(tracksMutex);

  std::shared_ptr<WrappedSemaphore> playableSemaphore;
  // Set by a load or a skip (Spirc handler, facade), read and cleared by the handler when the
  // audio data player reports a start.
  std::atomic<bool> notifyPending{false};
  std::shared_ptr<AccessKeyFetcher> accessKeyFetcher;
  std::shared_ptr<PlaybackState> playbackState;
  std::shared_ptr<Context> ctx;
  // Wakes the body for its next turn (an answer came, a track was consumed, a stop).
  std::shared_ptr<WrappedSemaphore> processSemaphore;

 private:
  friend struct TrackQueueTestAccess;

  // Guards the lists, the index and notifyCallback; before PlaybackState::stateMutex and the
  // queued tracks' own mutexes.
  Mutex tracksMutex;
  std::deque<std::shared_ptr<QueuedTrack>> preloadedTracks GUARDED_BY(tracksMutex);
  // The outgoing frame's encoder reads it in place (under tracksMutex and stateMutex).
  std::vector<TrackReference> currentTracks GUARDED_BY(tracksMutex);
  // The current entry of currentTracks; none before a list with a valid index came.
  std::optional<size_t> currentTracksIndex GUARDED_BY(tracksMutex);
  // The track the player feeds after the current entry's track (handed out by consumeTrack)
  // while its first sound is not heard yet; null otherwise. A command that moves the current
  // entry or replaces its track clears it.
  std::shared_ptr<QueuedTrack> fedAhead GUARDED_BY(tracksMutex);
  std::function<void()> notifyCallback GUARDED_BY(tracksMutex);
  std::function<void()> listEndCallback GUARDED_BY(tracksMutex);
  // Current entries given up in a row since an entry's content last opened or an entry was
  // queued by a command (queueOffset).
  size_t failedInARow GUARDED_BY(tracksMutex) = 0;
  // Set when failedInARow reached the size of the list; cleared by queueOffset.
  bool listGivenUp GUARDED_BY(tracksMutex) = false;
  // The token of the current turn; body thread only.
  std::string accessKey;
  TaskLifecycle lifecycle;

  // Queues entry currentTracksIndex + offset, see queueNextTrack.
  bool queueOffset(long long offset, uint32_t positionMs) REQUIRES(tracksMutex);
  // Handles the first FAILED track of the preload list: a track prepared ahead is replaced by
  // the entry after it; a failed current track makes the entry after it current, or gives the
  // list up (listGivenUp) when it was the last of a whole round of failures. True when the
  // current entry moved (the controller is to be told).
  bool replaceFailedTrack() REQUIRES(tracksMutex);
  // The entry that follows entry `index` when it ends: itself under repeat one (when
  // `repeatOne`), the next one, the first one under repeat all (or one), or none at the end
  // of a list that does not repeat. The one place that decides what comes next.
  std::optional<size_t> entryAfter(size_t index, bool repeatOne) const REQUIRES(tracksMutex);
  // True when a track for entry `index` is prepared.
  bool isQueued(size_t index) const REQUIRES(tracksMutex);
  // Prepares the entry after the last prepared track when fewer than two are.
  bool queueEntryAfterLast() REQUIRES(tracksMutex);
  // A new queued track for entry `index` (from its start) at the back of the preload list.
  std::shared_ptr<QueuedTrack> appendEntry(size_t index) REQUIRES(tracksMutex);
  // The current entry, in the queue and in the outgoing state.
  void setCurrentIndex(size_t index) REQUIRES(tracksMutex);
};

}  // namespace velora
