#include "TrackQueue.h"

#include <algorithm>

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
  // Set before the thread starts; the constructor returns once the loop holds runningMutex,
  // so that stopTask (and the destructor) always find a body to wait for.
  isRunning = true;
  startTask();
  if (thread != pthread_t{}) {
    bodyStarted.wait();
  } else {
    VELORA_LOG(error, "velora", "Failed to start the track queue thread");
    isRunning = false;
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
  std::lock_guard<std::mutex> lock(tracksMutex);
  pb_release(Track_fields, &pbTrack);
  pb_release(Episode_fields, &pbEpisode);
}

void TrackQueue::stopTask() {
  if (isRunning.exchange(false)) {
    processSemaphore->give();
    std::lock_guard<std::mutex> wait(runningMutex);
  }
}

void TrackQueue::runTask() {
  std::lock_guard<std::mutex> running(runningMutex);
  bodyStarted.give();
  while (isRunning) {
    processSemaphore->twait(500);
    if (!isRunning) break;
    accessKey = accessKeyFetcher->getAccessKey();

    std::deque<std::shared_ptr<QueuedTrack>> snapshot;
    {
      std::lock_guard<std::mutex> lock(tracksMutex);
      if (currentTracksIndex < 0) continue;
      snapshot = preloadedTracks;
    }
    for (auto& track : snapshot) {
      if (track) processTrack(track);
    }
    std::lock_guard<std::mutex> lock(tracksMutex);
    replaceFailedTrack();
  }
}

void TrackQueue::replaceFailedTrack() {
  auto failed = std::find_if(preloadedTracks.begin(), preloadedTracks.end(), [](const std::shared_ptr<QueuedTrack>& t) {
    return t && t->getState() == QueuedTrack::State::FAILED;
  });
  if (failed == preloadedTracks.end()) return;
  VELORA_LOG(error, "velora", "Removing FAILED track from preload queue");
  const std::vector<uint8_t> gid = (*failed)->ref.gid;
  preloadedTracks.erase(failed);
  if (preloadedTracks.size() >= 2) return;
  int target = -1;
  for (size_t k = 0; k < currentTracks.size(); k++) {
    if (currentTracks[k].gid == gid) {
      target = static_cast<int>(k) + 1;
      break;
    }
  }
  if (target < 0) target = static_cast<int>(preloadedTracks.size()) + currentTracksIndex + 1;
  if (target - currentTracksIndex > 0) {
    queueNextTrack(target - currentTracksIndex, 0);
    currentTracksIndex++;
  }
}

void TrackQueue::processTrack(std::shared_ptr<QueuedTrack> track) {
  {
    std::lock_guard<std::mutex> lock(tracksMutex);
    if (std::find(preloadedTracks.begin(), preloadedTracks.end(), track) == preloadedTracks.end()) return;
  }
  const int64_t synced = ctx->timeProvider ? ctx->timeProvider->getSyncedTimestamp() : 0;
  const uint64_t now = synced > 0 ? static_cast<uint64_t>(synced) : 0;
  QueuedTrack::State state;
  {
    std::lock_guard<std::mutex> lock(tracksMutex);
    if (track->checkStateTimeout(now)) return;
    state = track->getState();
  }
  switch (state) {
    case QueuedTrack::State::QUEUED:
      track->stepLoadMetadata(&pbTrack, &pbEpisode, tracksMutex, processSemaphore);
      break;
    case QueuedTrack::State::KEY_NEEDED:
      track->stepLoadAudioFile(tracksMutex, processSemaphore);
      break;
    case QueuedTrack::State::URL_NEEDED:
      track->stepLoadCDNUrl(accessKey);
      if (track->getState() == QueuedTrack::State::READY) {
        std::lock_guard<std::mutex> lock(tracksMutex);
        const size_t n = preloadedTracks.size();
        if (n < 2) queueNextTrack(static_cast<int>(n), 0);
      }
      break;
    default:
      break;
  }
}

bool TrackQueue::queueNextTrack(int offset, uint32_t positionMs) {
  const int i = currentTracksIndex + offset;
  if (i < 0 || i >= static_cast<int>(currentTracks.size())) return false;
  auto track = std::make_shared<QueuedTrack>(currentTracks[static_cast<size_t>(i)], ctx, positionMs);
  if (offset == 0) {
    if (!preloadedTracks.empty() && currentTracksIndex >= 0 &&
        static_cast<size_t>(currentTracksIndex) < currentTracks.size() &&
        preloadedTracks.front()->ref == currentTracks[static_cast<size_t>(currentTracksIndex)]) {
      preloadedTracks.pop_front();
    }
    preloadedTracks.push_front(track);
  } else if (offset > 0) {
    preloadedTracks.push_back(track);
  } else {
    preloadedTracks.push_front(track);
  }
  return true;
}

bool TrackQueue::queueNextTrackLocked(int offset, uint32_t positionMs) {
  std::lock_guard<std::mutex> lock(tracksMutex);
  return queueNextTrack(offset, positionMs);
}

bool TrackQueue::updateTracks(uint32_t requestedPosition, bool initial) {
  std::lock_guard<std::mutex> lock(tracksMutex);
  {
    std::lock_guard<std::mutex> stateLock(playbackState->stateMutex);
    currentTracks = playbackState->remoteTracks;
  }
  const uint32_t index = playbackState->getPlayingTrackIndex();
  if (index > PlaybackState::kMaxTrackIndex) {
    VELORA_LOG(error, "velora", "Track index %u out of range, no current track", index);
    currentTracksIndex = -1;
  } else {
    currentTracksIndex = static_cast<int16_t>(index);
  }
  VELORA_LOG(debug, "velora", "Updating tracks: %d, currentTracksIndex: %d", static_cast<int>(currentTracks.size()),
             currentTracksIndex);

  if (initial) {
    preloadedTracks.clear();
    if (currentTracksIndex >= 0 && static_cast<size_t>(currentTracksIndex) < currentTracks.size()) {
      queueNextTrack(0, requestedPosition);
    }
    notifyPending = true;
    playableSemaphore->give();
    return true;
  }
  if (!preloadedTracks.empty() && preloadedTracks.front()->loading) {
    preloadedTracks.erase(preloadedTracks.begin() + 1, preloadedTracks.end());
    VELORA_LOG(info, "velora", "Keeping current track %d", currentTracksIndex);
    queueNextTrack(1, 0);
    return false;
  }
  preloadedTracks.clear();
  VELORA_LOG(info, "velora", "Re-loading current track");
  queueNextTrack(0, requestedPosition);
  return true;
}

bool TrackQueue::skipTrack(SkipDirection dir, bool expectNotify) {
  std::lock_guard<std::mutex> lock(tracksMutex);
  VELORA_LOG(info, "velora", "Skipping track %d", static_cast<int>(dir));
  bool result = false;
  if (dir == SkipDirection::PREV) {
    if (currentTracksIndex < 1) {
      queueNextTrack(0, 0);
    } else {
      queueNextTrack(-1, 0);
      if (preloadedTracks.size() > 2) preloadedTracks.pop_back();
      currentTracksIndex--;
    }
    result = true;
  } else {
    const bool repeat = playbackState->getInnerRepeat();
    VELORA_LOG(debug, "velora", "size() %d, currentTracksIndex: %d, repeat: %d", static_cast<int>(currentTracks.size()),
               currentTracksIndex, repeat ? 1 : 0);
    if (playbackState->repeatMode == PlaybackState::RepeatMode::ONE) {
      VELORA_LOG(info, "velora", "Repeat one mode: restarting current track");
      queueNextTrack(0, 0);
      result = true;
    } else if (currentTracksIndex + 1 < static_cast<int>(currentTracks.size())) {
      if (!preloadedTracks.empty()) preloadedTracks.pop_front();
      const int n = static_cast<int>(preloadedTracks.size());
      if (!queueNextTrack(n + 1, 0)) VELORA_LOG(info, "velora", "Failed to queue next track");
      currentTracksIndex++;
      result = true;
    } else if (!currentTracks.empty() && repeat) {
      VELORA_LOG(info, "velora", "Repeat all mode: returning to first track");
      // The tracks prepared around the last entry do not follow the first one: without this
      // the old last track would be taken as the one after the first.
      preloadedTracks.clear();
      currentTracksIndex = 0;
      queueNextTrack(0, 0);
      result = true;
    }
  }
  playbackState->setPlayingTrackIndex(static_cast<uint32_t>(std::max<int16_t>(currentTracksIndex, 0)));
  if (expectNotify) notifyPending = true;
  return result;
}

std::shared_ptr<QueuedTrack> TrackQueue::consumeTrack(std::shared_ptr<QueuedTrack> previous, int& offset) {
  std::unique_lock<std::mutex> lock(tracksMutex);
  if (currentTracksIndex < 0 || static_cast<size_t>(currentTracksIndex) >= currentTracks.size()) return nullptr;
  if (!previous) {
    offset = 0;
    return preloadedTracks.empty() ? nullptr : preloadedTracks.front();
  }
  auto it = std::find(preloadedTracks.begin(), preloadedTracks.end(), previous);
  offset = it == preloadedTracks.end() ? 0 : static_cast<int>(it - preloadedTracks.begin()) + 1;
  if (offset >= static_cast<int>(preloadedTracks.size())) return nullptr;
  if (playbackState->repeatMode == PlaybackState::RepeatMode::ONE) {
    VELORA_LOG(info, "velora", "Repeat one, returning previous track");
    playbackState->updatePositionMs(0);
    std::function<void()> callback = notifyCallback;
    lock.unlock();
    if (callback) callback();
    return previous;
  }
  VELORA_LOG(debug, "velora", "preloadedTracks offset %d", offset);
  return preloadedTracks[static_cast<size_t>(offset)];
}

int TrackQueue::preloadPosition(size_t identifierHash) {
  std::lock_guard<std::mutex> lock(tracksMutex);
  for (size_t i = 0; i < preloadedTracks.size(); i++) {
    if (QueuedTrack::identifierHash(preloadedTracks[i]->identifier) == identifierHash) return static_cast<int>(i);
  }
  return -1;
}

bool TrackQueue::hasTracks() {
  std::lock_guard<std::mutex> lock(tracksMutex);
  return !currentTracks.empty();
}

bool TrackQueue::isFinished() {
  std::lock_guard<std::mutex> lock(tracksMutex);
  return currentTracksIndex >= static_cast<int>(currentTracks.size()) - 1;
}

void TrackQueue::NotifyNowPlaying() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(tracksMutex);
    callback = notifyCallback;
  }
  if (callback) callback();
}

std::vector<uint8_t> TrackQueue::encodeCurrentFrame(MessageType typ) {
  std::lock_guard<std::mutex> lock(tracksMutex);
  return playbackState->encodeCurrentFrame(typ);
}

std::vector<TrackReference> TrackQueue::getCurrentTracks(int16_t* index) {
  std::lock_guard<std::mutex> lock(tracksMutex);
  if (index) *index = currentTracksIndex;
  return currentTracks;
}

size_t TrackQueue::preloadedCount() {
  std::lock_guard<std::mutex> lock(tracksMutex);
  return preloadedTracks.size();
}

}  // namespace velora
