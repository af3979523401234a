#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AccessKeyFetcher.h"
#include "Context.h"
#include "PlaybackState.h"
#include "QueuedTrack.h"
#include "Task.h"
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
 * Locks: tracksMutex guards currentTracks, currentTracksIndex, preloadedTracks and the queued
 * tracks' answers; it is taken before PlaybackState::stateMutex and never held during a
 * loading step, a token fetch or a callback. runningMutex is held by the loop for its whole run.
 */
class TrackQueue : public Task {
 public:
  enum class SkipDirection { NEXT = 0, PREV = 1 };

  TrackQueue(std::shared_ptr<Context> ctx, std::shared_ptr<PlaybackState> playbackState);
  ~TrackQueue() override;

  void runTask() override;
  void stopTask();

  // Takes the received list and index from the playback state (initial: a load frame).
  bool updateTracks(uint32_t requestedPosition, bool initial);
  // Queues entry currentTracksIndex + offset; the caller holds tracksMutex.
  bool queueNextTrack(int offset, uint32_t positionMs);
  // The same, taking tracksMutex itself (for callers outside the queue).
  bool queueNextTrackLocked(int offset, uint32_t positionMs);
  bool skipTrack(SkipDirection dir, bool expectNotify);
  std::shared_ptr<QueuedTrack> consumeTrack(std::shared_ptr<QueuedTrack> previous, int& offset);
  // One loading step of a track; called without tracksMutex.
  void processTrack(std::shared_ptr<QueuedTrack> track);
  bool hasTracks();
  bool isFinished();
  void NotifyNowPlaying();
  // The device's outgoing frame, encoded under tracksMutex so that the list does not change
  // while it is written.
  std::vector<uint8_t> encodeCurrentFrame(MessageType typ);

  // A copy of the list and the index, read together.
  std::vector<TrackReference> getCurrentTracks(int16_t* index);
  // Where the track whose identifier hash (QueuedTrack::identifierHash) is given stands in
  // the preload list: 0 for the current track, -1 when it is not there.
  int preloadPosition(size_t identifierHash);
  size_t preloadedCount();

  std::shared_ptr<WrappedSemaphore> playableSemaphore;
  std::atomic<bool> notifyPending{false};
  std::shared_ptr<AccessKeyFetcher> accessKeyFetcher;
  std::shared_ptr<PlaybackState> playbackState;
  std::shared_ptr<Context> ctx;
  std::shared_ptr<WrappedSemaphore> processSemaphore;
  std::deque<std::shared_ptr<QueuedTrack>> preloadedTracks;
  std::vector<TrackReference> currentTracks;
  // Guards the lists, the index and the queued tracks' answers; before stateMutex.
  std::mutex tracksMutex;
  // Held by runTask for its whole run; stopTask waits on it.
  std::mutex runningMutex;
  Track pbTrack = Track_init_zero;
  Episode pbEpisode = Episode_init_zero;
  std::string accessKey;
  int16_t currentTracksIndex = -1;
  std::atomic<bool> isRunning{false};
  // Set by the Spirc handler before tracks are loaded.
  std::function<void()> notifyCallback;

 private:
  // Given by the loop once it holds runningMutex; the constructor waits for it.
  WrappedSemaphore bodyStarted{0};
  // Handles the first FAILED track of the preload list: a track prepared ahead is replaced by
  // the entry after it; a failed current track makes the entry after it current. True when
  // the current entry moved (the controller is to be told). Caller holds tracksMutex.
  bool replaceFailedTrack();
  // The entry that follows entry `index` when it ends: itself under repeat one (when
  // `repeatOne`), the next one, the first one under repeat all (or one), or none at the end
  // of a list that does not repeat. The one place that decides what comes next. Caller holds
  // tracksMutex.
  std::optional<size_t> entryAfter(size_t index, bool repeatOne) const;
  // True when a track for entry `index` is prepared. Caller holds tracksMutex.
  bool isQueued(size_t index) const;
  // Prepares the entry after the last prepared track when fewer than two are; caller holds
  // tracksMutex.
  bool queueEntryAfterLast();
  // A new queued track for entry `index` (from its start) at the back of the preload list;
  // caller holds tracksMutex.
  std::shared_ptr<QueuedTrack> appendEntry(size_t index);
  // The current entry, in the queue and in the outgoing state; caller holds tracksMutex.
  void setCurrentIndex(size_t index);
};

}  // namespace velora
