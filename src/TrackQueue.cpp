#include "TrackQueue.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "Logger.h"

namespace velora {

TrackQueue::TrackQueue(std::shared_ptr<Context> ctx, std::shared_ptr<PlaybackState> playbackState)
    : Task("VeloraTrackQueue", 32768, 1, 0),
      playableSemaphore(std::make_shared<WrappedSemaphore>(200)),
      accessKeyFetcher(std::make_shared<AccessKeyFetcher>(ctx)),
      playbackState(std::move(playbackState)),
      ctx(std::move(ctx)),
      processSemaphore(std::make_shared<WrappedSemaphore>(200)) {
  {
    std::lock_guard<std::mutex> lock(this->playbackState->stateMutex);
    this->playbackState->innerFrame.state.track.funcs.encode = &TrackReference::pbEncodeTrackList;
    this->playbackState->innerFrame.state.track.arg = &currentTracks;
  }
  if (!lifecycle.start([this] { Task::taskEntryFunc(this); })) {
    VELORA_LOG(error, "velora", "Failed to start the track queue thread");
  }
}

TrackQueue::~TrackQueue() {
  stopTask();
  {
    std::lock_guard<std::mutex> lock(playbackState->stateMutex);
    if (playbackState->innerFrame.state.track.arg == &currentTracks) {
      playbackState->innerFrame.state.track.funcs.encode = nullptr;
      playbackState->innerFrame.state.track.arg = nullptr;
    }
  }
}

void TrackQueue::stopTask() {
  lifecycle.stop([this] { processSemaphore->give(); });
}

void TrackQueue::runTask() {
  while (lifecycle.keepRunning()) {
    processSemaphore->twait(500);
    if (!lifecycle.keepRunning()) break;
    accessKey = accessKeyFetcher->getAccessKey();

    std::deque<std::shared_ptr<QueuedTrack>> snapshot;
    {
      MutexLock lock(tracksMutex);
      if (!currentTracksIndex) continue;
      snapshot = preloadedTracks;
    }
    for (auto& track : snapshot) {
      if (track) processTrack(track);
    }
    std::function<void()> callback;
    std::function<void()> endCallback;
    {
      MutexLock lock(tracksMutex);
      const bool givenUpBefore = listGivenUp;
      if (replaceFailedTrack()) callback = notifyCallback;
      if (listGivenUp && !givenUpBefore) endCallback = listEndCallback;
    }
    // The controller learns that the current entry moved past the failed one.
    if (callback) callback();
    if (endCallback) endCallback();
  }
}

std::optional<size_t> TrackQueue::entryAfter(size_t index, bool repeatOne) const {
  if (currentTracks.empty()) return std::nullopt;
  if (repeatOne && playbackState->repeatMode == PlaybackState::RepeatMode::ONE) return index;
  if (index + 1 < currentTracks.size()) return index + 1;
  if (playbackState->repeatMode != PlaybackState::RepeatMode::OFF) return size_t{0};
  return std::nullopt;
}

bool TrackQueue::isQueued(size_t index) const {
  return std::any_of(preloadedTracks.begin(), preloadedTracks.end(),
                     [index](const std::shared_ptr<QueuedTrack>& t) { return t && t->listIndex == index; });
}

bool TrackQueue::queueEntryAfterLast() {
  if (preloadedTracks.empty() || preloadedTracks.size() >= 2) return false;
  // Repeat one plays the same queued track again (consumeTrack): nothing to prepare.
  std::optional<size_t> next = entryAfter(preloadedTracks.back()->listIndex, true);
  if (!next || *next == preloadedTracks.back()->listIndex || isQueued(*next)) return false;
  appendEntry(*next);
  return true;
}

std::shared_ptr<QueuedTrack> TrackQueue::appendEntry(size_t index) {
  auto track = std::make_shared<QueuedTrack>(currentTracks[index], ctx, 0, index);
  preloadedTracks.push_back(track);
  return track;
}

void TrackQueue::setCurrentIndex(size_t index) {
  currentTracksIndex = index;
  playbackState->setPlayingTrackIndex(static_cast<uint32_t>(index));
}

bool TrackQueue::replaceFailedTrack() {
  auto failed = std::find_if(preloadedTracks.begin(), preloadedTracks.end(), [](const std::shared_ptr<QueuedTrack>& t) {
    return t && t->getState() == QueuedTrack::State::FAILED;
  });
  if (failed == preloadedTracks.end()) return false;
  VELORA_LOG(error, "velora", "Removing FAILED track from preload queue");
  // A track the player feeds after the current one is as good as current: the one before it
  // has been played out.
  const bool wasCurrent = failed == preloadedTracks.begin() || *failed == fedAhead;
  const size_t failedIndex = (*failed)->listIndex;
  if (*failed == fedAhead) {
    fedAhead.reset();
    for (auto t = preloadedTracks.begin(); t != failed; ++t) (*t)->playing = false;
    preloadedTracks.erase(preloadedTracks.begin(), std::next(failed));
  } else {
    preloadedTracks.erase(failed);
  }
  if (!wasCurrent) {
    // A track prepared ahead failed: the entry after it (by its place in the list) takes its
    // place, unless it is queued already.
    std::optional<size_t> next = entryAfter(failedIndex, false);
    if (next && preloadedTracks.size() < 2 && !isQueued(*next)) appendEntry(*next);
    return false;
  }
  // The current entry failed: the one after it becomes current (also under repeat one, which
  // would only fail again). Its track may be prepared already.
  ++failedInARow;
  std::optional<size_t> next = entryAfter(failedIndex, false);
  if (next && failedInARow >= currentTracks.size()) {
    // A whole round of the list failed: under repeat it would go on round after round.
    VELORA_LOG(error, "velora", "All %zu entries of the list failed in a row: giving the list up", currentTracks.size());
    preloadedTracks.clear();
    fedAhead.reset();
    listGivenUp = true;
    setCurrentIndex(failedIndex);
    return false;
  }
  if (preloadedTracks.empty()) {
    if (!next) {
      VELORA_LOG(info, "velora", "The failed track was the last one of the list");
      return false;
    }
    appendEntry(*next);
  }
  setCurrentIndex(preloadedTracks.front()->listIndex);
  return true;
}

void TrackQueue::processTrack(std::shared_ptr<QueuedTrack> track) {
  {
    MutexLock lock(tracksMutex);
    if (std::find(preloadedTracks.begin(), preloadedTracks.end(), track) == preloadedTracks.end()) return;
  }
  const int64_t synced = ctx->timeProvider ? ctx->timeProvider->getSyncedTimestamp() : 0;
  const uint64_t now = synced > 0 ? static_cast<uint64_t>(synced) : 0;
  QueuedTrack::State state;
  {
    MutexLock lock(tracksMutex);
    if (track->checkStateTimeout(now)) return;
    state = track->getState();
  }
  switch (state) {
    case QueuedTrack::State::QUEUED:
      track->stepLoadMetadata(processSemaphore);
      break;
    case QueuedTrack::State::KEY_NEEDED:
      track->stepLoadAudioFile(processSemaphore);
      break;
    case QueuedTrack::State::URL_NEEDED:
      track->stepLoadCDNUrl(accessKey);
      if (track->getState() == QueuedTrack::State::READY) {
        MutexLock lock(tracksMutex);
        queueEntryAfterLast();
      }
      break;
    default:
      break;
  }
}

bool TrackQueue::queueOffset(long long offset, uint32_t positionMs) {
  // An entry queued by a command, or again by the player, is a new try of the list.
  failedInARow = 0;
  listGivenUp = false;
  // Signed arithmetic on values bounded by the list (PlaybackState::kMaxTrackListEntries): an
  // entry before the first one is refused, never wrapped. Without a current entry, an offset
  // counts from just before the first one.
  const long long base = currentTracksIndex ? static_cast<long long>(*currentTracksIndex) : -1;
  const long long i = base + offset;
  if (i < 0 || i >= static_cast<long long>(currentTracks.size())) return false;
  const size_t entry = static_cast<size_t>(i);
  auto track = std::make_shared<QueuedTrack>(currentTracks[entry], ctx, positionMs, entry);
  // A track fed ahead followed the current entry's track, which is replaced now.
  if (offset <= 0) fedAhead.reset();
  if (offset == 0) {
    if (!preloadedTracks.empty() && currentTracksIndex && *currentTracksIndex < currentTracks.size() &&
        preloadedTracks.front()->ref == currentTracks[*currentTracksIndex]) {
      preloadedTracks.pop_front();
    }
    preloadedTracks.push_front(track);
  } else if (offset > 0) {
    preloadedTracks.push_back(track);
  } else {
    preloadedTracks.push_front(track);
  }
  // The queue's thread prepares it now, not at its next turn (up to 500 ms later).
  processSemaphore->give();
  return true;
}

bool TrackQueue::queueNextTrack(int offset, uint32_t positionMs) {
  MutexLock lock(tracksMutex);
  return queueOffset(offset, positionMs);
}

bool TrackQueue::queueCurrentIfNothingQueued() {
  MutexLock lock(tracksMutex);
  if (!preloadedTracks.empty() || !currentTracksIndex) return false;
  VELORA_LOG(info, "velora", "Nothing queued: entry %zu is tried again from its start", *currentTracksIndex);
  return queueOffset(0, 0);
}

bool TrackQueue::updateTracks(uint32_t requestedPosition, bool initial) {
  MutexLock lock(tracksMutex);
  {
    std::lock_guard<std::mutex> stateLock(playbackState->stateMutex);
    currentTracks = playbackState->remoteTracks;
  }
  const uint32_t index = playbackState->getPlayingTrackIndex();
  if (index >= currentTracks.size()) {
    VELORA_LOG(error, "velora", "Track index %u outside the list of %zu, no current track", index, currentTracks.size());
    currentTracksIndex.reset();
  } else {
    currentTracksIndex = index;
  }
  const long long logIndex = currentTracksIndex ? static_cast<long long>(*currentTracksIndex) : -1;
  VELORA_LOG(debug, "velora", "Updating tracks: %zu, currentTracksIndex: %lld", currentTracks.size(), logIndex);

  if (initial) {
    preloadedTracks.clear();
    fedAhead.reset();
    if (currentTracksIndex) queueOffset(0, requestedPosition);
    notifyPending = true;
    playableSemaphore->give();
    return true;
  }
  if (!preloadedTracks.empty() && preloadedTracks.front()->playing) {
    std::shared_ptr<QueuedTrack> playing = preloadedTracks.front();
    preloadedTracks.erase(preloadedTracks.begin() + 1, preloadedTracks.end());
    // The playing track now stands for the new list's current entry: what follows it is taken
    // from there, not from its place in the old list.
    if (currentTracksIndex) playing->listIndex = *currentTracksIndex;
    VELORA_LOG(info, "velora", "Keeping current track %lld", logIndex);
    // A track the player already feeds after it stays when it is the new list's next entry
    // too; otherwise it is left (the player then goes on with the new next entry).
    std::optional<size_t> next = currentTracksIndex ? entryAfter(*currentTracksIndex, true) : std::nullopt;
    if (fedAhead && fedAhead != playing) {
      if (next && *next != *currentTracksIndex && fedAhead->ref == currentTracks[*next]) {
        fedAhead->listIndex = *next;
        preloadedTracks.push_back(fedAhead);
        return false;
      }
      fedAhead.reset();
    }
    queueOffset(1, 0);
    return false;
  }
  preloadedTracks.clear();
  fedAhead.reset();
  VELORA_LOG(info, "velora", "Re-loading current track");
  queueOffset(0, requestedPosition);
  return true;
}

bool TrackQueue::skipTrack(SkipDirection dir, bool expectNotify) {
  MutexLock lock(tracksMutex);
  VELORA_LOG(info, "velora", "Skipping track %d", static_cast<int>(dir));
  // A skip acts on the entry heard; a track fed ahead after it is kept in the list (a next
  // starts it afresh) but no longer follows by itself.
  fedAhead.reset();
  bool result = false;
  if (dir == SkipDirection::PREV) {
    if (!currentTracksIndex || *currentTracksIndex == 0) {
      queueOffset(0, 0);
    } else {
      queueOffset(-1, 0);
      if (preloadedTracks.size() > 2) preloadedTracks.pop_back();
      currentTracksIndex = *currentTracksIndex - 1;
    }
    result = true;
  } else {
    const bool repeat = playbackState->getInnerRepeat();
    // The entry after the current one (the first one while there is none).
    const size_t nextIndex = currentTracksIndex ? *currentTracksIndex + 1 : 0;
    VELORA_LOG(debug, "velora", "size() %zu, next entry: %zu, repeat: %d", currentTracks.size(), nextIndex,
               repeat ? 1 : 0);
    if (playbackState->repeatMode == PlaybackState::RepeatMode::ONE) {
      VELORA_LOG(info, "velora", "Repeat one mode: restarting current track");
      queueOffset(0, 0);
      result = true;
    } else if (nextIndex < currentTracks.size()) {
      if (!preloadedTracks.empty()) preloadedTracks.pop_front();
      // The entry skipped to starts at its beginning, also when its track was prepared while
      // it was current before (loaded at a position, then left with a previous).
      if (!preloadedTracks.empty() && preloadedTracks.front()->listIndex == nextIndex) {
        preloadedTracks.front()->setRequestedPosition(0);
      }
      const long long n = static_cast<long long>(preloadedTracks.size());
      if (!queueOffset(n + 1, 0)) VELORA_LOG(info, "velora", "Failed to queue next track");
      currentTracksIndex = nextIndex;
      result = true;
    } else if (!currentTracks.empty() && repeat) {
      VELORA_LOG(info, "velora", "Repeat all mode: returning to first track");
      // The tracks prepared around the last entry do not follow the first one: without this
      // the old last track would be taken as the one after the first.
      preloadedTracks.clear();
      currentTracksIndex = 0;
      queueOffset(0, 0);
      result = true;
    } else if (currentTracksIndex) {
      // The list has ended: the last entry waits at its start, whatever a seek or the load
      // asked for before (the player is reset to it, paused).
      VELORA_LOG(info, "velora", "Next on the last entry without repeat: back to its start");
      queueOffset(0, 0);
    }
  }
  playbackState->setPlayingTrackIndex(static_cast<uint32_t>(currentTracksIndex.value_or(0)));
  if (expectNotify) notifyPending = true;
  return result;
}

std::shared_ptr<QueuedTrack> TrackQueue::consumeTrack(std::shared_ptr<QueuedTrack> previous, int& offset) {
  MutexLock lock(tracksMutex);
  if (!currentTracksIndex || *currentTracksIndex >= currentTracks.size()) return nullptr;
  if (!previous) {
    offset = 0;
    return preloadedTracks.empty() ? nullptr : preloadedTracks.front();
  }
  auto it = std::find(preloadedTracks.begin(), preloadedTracks.end(), previous);
  if (it == preloadedTracks.end()) {
    // A command replaced the queue since: its current track comes first.
    offset = 0;
    return preloadedTracks.empty() ? nullptr : preloadedTracks.front();
  }
  offset = static_cast<int>(it - preloadedTracks.begin()) + 1;
  // The track handed out now is fed behind what the device still plays of `previous`: it
  // becomes the current entry (and is announced from its start) only when its first sound is
  // heard (trackHeard). Until then the current entry, and what a command acts on, is the
  // track heard.
  if (playbackState->repeatMode == PlaybackState::RepeatMode::ONE) {
    VELORA_LOG(info, "velora", "Repeat one, returning previous track");
    previous->setRequestedPosition(0);
    fedAhead = previous;
    return previous;
  }
  // The entry after the one that ended, by its place in the list; prepared now if it was not.
  std::optional<size_t> nextIndex = entryAfter(previous->listIndex, false);
  if (!nextIndex) return nullptr;
  auto next = std::find_if(std::next(it), preloadedTracks.end(),
                           [&](const std::shared_ptr<QueuedTrack>& t) { return t->listIndex == *nextIndex; });
  std::shared_ptr<QueuedTrack> track = next != preloadedTracks.end() ? *next : appendEntry(*nextIndex);
  // An entry reached by playing on starts at its beginning: a start position it was given
  // earlier (a load or seek of the time it was current) is over.
  track->setRequestedPosition(0);
  fedAhead = track;
  VELORA_LOG(debug, "velora", "preloadedTracks offset %d, entry %u fed ahead", offset,
             static_cast<unsigned>(track->listIndex));
  processSemaphore->give();
  return track;
}

bool TrackQueue::trackHeard(const std::shared_ptr<QueuedTrack>& track) {
  std::function<void()> callback;
  {
    MutexLock lock(tracksMutex);
    if (!track || fedAhead != track) return false;
    fedAhead.reset();
    auto it = std::find(preloadedTracks.begin(), preloadedTracks.end(), track);
    if (it == preloadedTracks.end() || track->listIndex >= currentTracks.size()) return false;
    // What sounded before it has ended and goes; it is the current entry from its start.
    for (auto t = preloadedTracks.begin(); t != it; ++t) (*t)->playing = false;
    preloadedTracks.erase(preloadedTracks.begin(), it);
    setCurrentIndex(track->listIndex);
    playbackState->updatePositionMs(0);
    callback = notifyCallback;
    VELORA_LOG(debug, "velora", "Entry %u heard: now the current one", static_cast<unsigned>(track->listIndex));
  }
  processSemaphore->give();
  if (callback) callback();
  return true;
}

bool TrackQueue::trackStarts(const std::shared_ptr<QueuedTrack>& track) {
  std::function<void()> callback;
  {
    MutexLock lock(tracksMutex);
    if (!track || preloadedTracks.empty() || preloadedTracks.front() != track) return false;
    playbackState->updatePositionMs(0);
    callback = notifyCallback;
  }
  if (callback) callback();
  return true;
}

bool TrackQueue::seekHeardTrack(const std::shared_ptr<QueuedTrack>& track, uint32_t positionMs) {
  MutexLock lock(tracksMutex);
  if (!track || fedAhead != track) return false;
  // The current entry's track again, from the position (the track fed ahead stays behind it).
  if (!queueOffset(0, positionMs)) {
    fedAhead.reset();
    return false;
  }
  return true;
}

int TrackQueue::preloadPosition(size_t identifierHash) {
  MutexLock lock(tracksMutex);
  for (size_t i = 0; i < preloadedTracks.size(); i++) {
    if (QueuedTrack::identifierHash(preloadedTracks[i]->getIdentifier()) == identifierHash) return static_cast<int>(i);
  }
  return -1;
}

bool TrackQueue::hasTracks() {
  MutexLock lock(tracksMutex);
  return !currentTracks.empty();
}

bool TrackQueue::isFinished() {
  MutexLock lock(tracksMutex);
  // Nothing follows the current entry when the list ends here and does not repeat.
  if (!currentTracksIndex) return true;
  return !entryAfter(*currentTracksIndex, true).has_value();
}

void TrackQueue::NotifyNowPlaying() {
  std::function<void()> callback;
  {
    MutexLock lock(tracksMutex);
    callback = notifyCallback;
  }
  if (callback) callback();
}

std::vector<uint8_t> TrackQueue::encodeCurrentFrame(MessageType typ) {
  MutexLock lock(tracksMutex);
  return playbackState->encodeCurrentFrame(typ);
}

std::vector<TrackReference> TrackQueue::getCurrentTracks(std::optional<size_t>* index) {
  MutexLock lock(tracksMutex);
  if (index) *index = currentTracksIndex;
  return currentTracks;
}

TrackQueue::ListPosition TrackQueue::listPosition() {
  MutexLock lock(tracksMutex);
  return ListPosition{currentTracksIndex, currentTracks.size()};
}

std::deque<std::shared_ptr<QueuedTrack>> TrackQueue::preloaded() {
  MutexLock lock(tracksMutex);
  return preloadedTracks;
}

void TrackQueue::setNotifyCallback(std::function<void()> callback) {
  MutexLock lock(tracksMutex);
  notifyCallback = std::move(callback);
}

void TrackQueue::setListEndCallback(std::function<void()> callback) {
  MutexLock lock(tracksMutex);
  listEndCallback = std::move(callback);
}

void TrackQueue::entryOpened() {
  MutexLock lock(tracksMutex);
  failedInARow = 0;
}

bool TrackQueue::givenUp() {
  MutexLock lock(tracksMutex);
  return listGivenUp;
}

size_t TrackQueue::preloadedCount() {
  MutexLock lock(tracksMutex);
  return preloadedTracks.size();
}

}  // namespace velora
