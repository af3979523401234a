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
    {
      MutexLock lock(tracksMutex);
      if (replaceFailedTrack()) callback = notifyCallback;
    }
    // The controller learns that the current entry moved past the failed one.
    if (callback) callback();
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
  const bool wasCurrent = failed == preloadedTracks.begin();
  const size_t failedIndex = (*failed)->listIndex;
  preloadedTracks.erase(failed);
  if (!wasCurrent) {
    // A track prepared ahead failed: the entry after it (by its place in the list) takes its
    // place, unless it is queued already.
    std::optional<size_t> next = entryAfter(failedIndex, false);
    if (next && preloadedTracks.size() < 2 && !isQueued(*next)) appendEntry(*next);
    return false;
  }
  // The current entry failed: the one after it becomes current (also under repeat one, which
  // would only fail again). Its track may be prepared already.
  if (preloadedTracks.empty()) {
    std::optional<size_t> next = entryAfter(failedIndex, false);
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
  // Signed arithmetic on values bounded by the list (PlaybackState::kMaxTrackListEntries): an
  // entry before the first one is refused, never wrapped. Without a current entry, an offset
  // counts from just before the first one.
  const long long base = currentTracksIndex ? static_cast<long long>(*currentTracksIndex) : -1;
  const long long i = base + offset;
  if (i < 0 || i >= static_cast<long long>(currentTracks.size())) return false;
  const size_t entry = static_cast<size_t>(i);
  auto track = std::make_shared<QueuedTrack>(currentTracks[entry], ctx, positionMs, entry);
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
    if (currentTracksIndex) queueOffset(0, requestedPosition);
    notifyPending = true;
    playableSemaphore->give();
    return true;
  }
  if (!preloadedTracks.empty() && preloadedTracks.front()->playing) {
    preloadedTracks.erase(preloadedTracks.begin() + 1, preloadedTracks.end());
    // The playing track now stands for the new list's current entry: what follows it is taken
    // from there, not from its place in the old list.
    if (currentTracksIndex) preloadedTracks.front()->listIndex = *currentTracksIndex;
    VELORA_LOG(info, "velora", "Keeping current track %lld", logIndex);
    queueOffset(1, 0);
    return false;
  }
  preloadedTracks.clear();
  VELORA_LOG(info, "velora", "Re-loading current track");
  queueOffset(0, requestedPosition);
  return true;
}

bool TrackQueue::skipTrack(SkipDirection dir, bool expectNotify) {
  MutexLock lock(tracksMutex);
  VELORA_LOG(info, "velora", "Skipping track %d", static_cast<int>(dir));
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
  if (playbackState->repeatMode == PlaybackState::RepeatMode::ONE) {
    VELORA_LOG(info, "velora", "Repeat one, returning previous track");
    previous->setRequestedPosition(0);
    playbackState->updatePositionMs(0);
    std::function<void()> callback = notifyCallback;
    lock.unlock();
    if (callback) callback();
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
  // The current entry is the one now played: what came before it goes.
  while (preloadedTracks.front() != track) preloadedTracks.pop_front();
  setCurrentIndex(track->listIndex);
  VELORA_LOG(debug, "velora", "preloadedTracks offset %d, entry %u", offset, static_cast<unsigned>(track->listIndex));
  processSemaphore->give();
  return track;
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

size_t TrackQueue::preloadedCount() {
  MutexLock lock(tracksMutex);
  return preloadedTracks.size();
}

}  // namespace velora
