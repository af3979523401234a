#include "SpircHandler.h"

#include <pthread.h>

#include "Logger.h"
#include "QueuedTrack.h"
#include "TrackPlayer.h"
#include "TrackQueue.h"

namespace velora {

SpircHandler::SpircHandler(std::shared_ptr<Context> context) {
  playbackState = std::make_shared<PlaybackState>(context);
  trackQueue = std::make_shared<TrackQueue>(context, playbackState);
  trackQueue->setNotifyCallback([this]() {
    VELORA_LOG(debug, "velora", "notifyCallback notify");
    sendCmd(kMessageTypeNotify);
  });
  // Every entry of the list failed in a row: the list ends here (notifyAudioEnded).
  trackQueue->setListEndCallback([this]() {
    listMovesAtEnd = listMoves.load();
    sendEvent(QUEUE_END);
  });
  ctx = context;
  trackPlayer = std::make_shared<TrackPlayer>(
      ctx, trackQueue, [this]() { eofCallback(); },
      [this](std::shared_ptr<QueuedTrack> track, bool paused) { trackLoaded(std::move(track), paused); });
  trackPlayer->setResumedCallback([this](uint32_t heardMs) { audioResumed(heardMs); });
  sender = std::thread([this]() { runSender(); });
  std::shared_ptr<CallbackGuard> g = guard;
  ctx->session->setConnectedHandler([this, g]() {
    RecursiveMutexLock lock(g->mutex);
    if (g->alive) subscribeToMercury();
  });
}

SpircHandler::~SpircHandler() {
  // Nothing may call back into this object once it is gone: a session callback that is
  // running ends first, every later one sees `alive` cleared.
  {
    RecursiveMutexLock lock(guard->mutex);
    guard->alive = false;
  }
  ctx->session->setConnectedHandler(nullptr);
  trackQueue->stopTask();
  trackPlayer->stop();
  trackQueue->setNotifyCallback(nullptr);
  trackQueue->setListEndCallback(nullptr);
  stopSender();
}

void SpircHandler::runSender() {
  pthread_setname_np(pthread_self(), "spirc_sender");
  const std::string uri = channelUri();
  MutexLock lock(sendMutex);
  for (;;) {
    while (!senderStop && outbox.empty()) sendCondition.wait(sendMutex);
    if (senderStop) return;
    std::vector<uint8_t> frame = std::move(outbox.front());
    outbox.pop_front();
    lock.unlock();
    // Not confirmed: a lost frame is corrected by the next notify.
    if (ctx->session->executeSubscription(MercurySession::RequestType::SEND, uri,
                                          [](MercurySession::Response&) {}, nullptr,
                                          {frame}) == MercurySession::kRequestFailed) {
      VELORA_LOG(error, "velora", "Frame of %zu bytes not sent (session down)", frame.size());
    }
    lock.lock();
  }
}

void SpircHandler::stopSender() {
  {
    MutexLock lock(sendMutex);
    senderStop = true;
  }
  sendCondition.notify_all();
  if (sender.joinable() && sender.get_id() != std::this_thread::get_id()) {
    sender.join();
  } else if (sender.joinable()) {
    sender.detach();
  }
}

std::string SpircHandler::channelUri() const { return "hm://remote/user/" + ctx->username + "/"; }

void SpircHandler::eofCallback() {
  if (trackQueue->isFinished()) {
    // Values are read before the log call: the logger's lock is the innermost one.
    const uint32_t playingIndex = playbackState->getPlayingTrackIndex();
    VELORA_LOG(debug, "velora", "eofCallback: queue finished, index %u, playing_track_index %u", 0u, playingIndex);
    listMovesAtEnd = listMoves.load();
    sendEvent(QUEUE_END);
  }
}

void SpircHandler::trackLoaded(std::shared_ptr<QueuedTrack> track, bool paused) {
  playbackState->setPlaybackState(paused ? PlaybackState::State::PAUSED : PlaybackState::State::PLAYING);
  const uint32_t position = track ? track->getRequestedPosition() : 0;
  playbackState->updatePositionMs(position);
  sendCmd(kMessageTypeNotify);

  EventData start;
  start.kind = 1;
  start.intValue = position;
  sendEvent(PLAYBACK_START, start);

  sendPlayState(paused);
}

void SpircHandler::sendPlayState(bool paused) {
  EventData state;
  state.kind = 2;
  state.boolValue = paused;
  sendEvent(PLAY_STATE, state);
}

void SpircHandler::audioResumed(uint32_t heardMs) {
  // A paused position stays where the pause froze it.
  if (playbackState->getPlayStatus() != PlaybackState::PLAY_STATUS_PLAYING) return;
  VELORA_LOG(info, "velora", "Audio flows again at %u ms: announcing the position heard", heardMs);
  playbackState->updatePositionMs(heardMs);
  sendCmd(kMessageTypeNotify);
}

void SpircHandler::subscribeToMercury() {
  std::shared_ptr<CallbackGuard> g = guard;
  auto responseCallback = [this, g](MercurySession::Response& res) {
    RecursiveMutexLock lock(g->mutex);
    if (!g->alive || res.fail) return;
    // The country code is in place before the hello can reach anyone.
    ctx->setCountryCode(ctx->session->getCountryCode());
    sendCmd(kMessageTypeHello);
    VELORA_LOG(debug, "velora", "Sent kMessageTypeHello!");
  };
  auto subscriptionCallback = [this, g](MercurySession::Response& res) {
    RecursiveMutexLock lock(g->mutex);
    if (!g->alive || res.fail) return;
    if (res.parts.empty()) {
      VELORA_LOG(error, "velora", "Pushed message without payload, ignored");
      return;
    }
    VELORA_LOG(debug, "velora", "Received subscription response");
    handleFrame(res.parts[0]);
  };
  // A refused subscription is made again when the session reports itself connected again.
  if (ctx->session->executeSubscription(MercurySession::RequestType::SUB, channelUri(), responseCallback,
                                        subscriptionCallback) == MercurySession::kRequestFailed) {
    VELORA_LOG(error, "velora", "Subscription to the remote channel not sent");
  }
}

void SpircHandler::sendCmd(MessageType typ) {
  {
    MutexLock lock(sendMutex);
    if (senderStop) return;
    // Encoded under the queue's tracksMutex: the list does not change while it is written.
    outbox.push_back(trackQueue->encodeCurrentFrame(typ));
  }
  sendCondition.notify_one();
}

void SpircHandler::notify() { sendCmd(kMessageTypeNotify); }

void SpircHandler::sendEvent(EventType type) { sendEvent(type, EventData()); }

void SpircHandler::sendEvent(EventType type, EventData data) {
  EventHandler handler;
  {
    MutexLock lock(eventHandlerMutex);
    handler = eventHandler;
  }
  if (!handler) {
    VELORA_LOG(debug, "velora", "No event handler, event %d dropped", static_cast<int>(type));
    return;
  }
  auto event = std::make_unique<Event>();
  event->type = type;
  event->data = std::move(data);
  handler(std::move(event));
}

void SpircHandler::setEventHandler(EventHandler handler) {
  MutexLock lock(eventHandlerMutex);
  eventHandler = std::move(handler);
}

void SpircHandler::handleFrame(std::vector<uint8_t>& data) {
  // A frame that would take a list the device refuses is not acted on.
  if (!playbackState->decodeRemoteFrame(data)) return;
  const uint32_t typ = playbackState->getRemoteTyp();
  VELORA_LOG(debug, "velora", "remoteFrame.typ: %d", static_cast<int>(typ));

  switch (typ) {
    case kMessageTypeNotify: {
      VELORA_LOG(debug, "velora", "Notify frame");
      if (playbackState->isActive() && playbackState->getRemoteIsActive()) {
        VELORA_LOG(error, "velora", "Another player took control, pausing playback, stop TrackPlayer task");
        playbackState->setActive(false);
        trackPlayer->stop();
        sendEvent(LOST_CONTROL);
      }
      break;
    }
    case kMessageTypeLoad: {
      trackPlayer->start();
      const size_t count = playbackState->getRemoteTrackCount();
      VELORA_LOG(debug, "velora", "Load frame %d!", static_cast<int>(count));
      if (count > 0) {
        playbackState->setActive(true);
        playbackState->updatePositionMs(playbackState->getRemotePosition());
        playbackState->setPlaybackState(PlaybackState::State::PLAYING);
        playbackState->syncWithRemote();
        // The list comes with the controller's modes: the device plays by them, as it
        // announces them (a repeat-one set on the device stays while the list repeats).
        const bool repeat = playbackState->getRemoteRepeat();
        if (!repeat || playbackState->repeatMode == PlaybackState::RepeatMode::OFF) {
          playbackState->setRepeatMode(repeat ? PlaybackState::RepeatMode::ALL : PlaybackState::RepeatMode::OFF);
        }
        playbackState->setShuffleMode(playbackState->getRemoteShuffle() ? PlaybackState::ShuffleMode::ON
                                                                        : PlaybackState::ShuffleMode::OFF);
        listMoves++;
        listEnded = false;
        trackQueue->updateTracks(playbackState->getRemotePositionMs(), true);
        sendCmd(kMessageTypeNotify);
        trackPlayer->resetState(false);
        // The device now announces PLAYING: a player paused before must not stay silent.
        trackPlayer->resume();
      } else {
        VELORA_LOG(info, "velora", "No tracks in frame, stopping playback");
        // The frame started the player; it must not go on playing the old queue as if
        // nothing had happened. Pause it, and announce the pause if it was playing.
        if (playbackState->getPlayStatus() == PlaybackState::PLAY_STATUS_PLAYING) {
          setPause(true);
        } else {
          trackPlayer->pause();
        }
      }
      break;
    }
    case kMessageTypePlay:
      setPause(false);
      break;
    case kMessageTypePause:
      setPause(true);
      break;
    case kMessageTypeSeek: {
      const uint32_t position = playbackState->getRemotePosition();
      // After the end of the list, a seek puts the device on its current entry again, paused
      // at that place: a replace that follows keeps it paused like any other paused entry.
      listEnded = false;
      trackPlayer->seekMs(position);
      playbackState->updatePositionMs(position);
      sendCmd(kMessageTypeNotify);
      EventData seek;
      seek.kind = 1;
      seek.intValue = position;
      sendEvent(SEEK, seek);
      break;
    }
    case kMessageTypePrev:
      if (skip(false)) sendEvent(SKIP_PREV);
      break;
    case kMessageTypeNext:
      if (skip(true)) sendEvent(SKIP_NEXT);
      break;
    case kMessageTypeVolume: {
      const uint32_t volume = playbackState->getRemoteVolume();
      VELORA_LOG(debug, "velora", "remoteFrame.volume %u!", volume);
      playbackState->setVolume(volume);
      sendCmd(kMessageTypeNotify);
      EventData vol;
      vol.kind = 1;
      vol.intValue = volume;
      sendEvent(VOLUME, vol);
      break;
    }
    case kMessageTypeShuffle: {
      const bool shuffle = playbackState->getRemoteShuffle();
      VELORA_LOG(debug, "velora", "Got shuffle frame, %d", shuffle ? 1 : 0);
      playbackState->setShuffleMode(shuffle ? PlaybackState::ShuffleMode::ON : PlaybackState::ShuffleMode::OFF);
      if (shuffle) {
        // The new order puts the device on its current entry, which it holds from now on (a
        // replace after it keeps that track), also after the end of the list.
        listEnded = false;
        playbackState->syncWithRemote();
        if (trackQueue->updateTracks(playbackState->getRemotePositionNow(), false)) {
          // The current entry's track was queued anew: the one the player holds (still being
          // prepared, or not started yet) is left, or it would play and then the new one
          // after it, the same track twice. The player stays paused or playing as announced.
          trackPlayer->resetState(playbackState->getPlayStatus() != PlaybackState::PLAY_STATUS_PLAYING);
        }
      }
      sendCmd(kMessageTypeNotify);
      break;
    }
    case kMessageTypeRepeat: {
      const bool repeat = playbackState->getRemoteRepeat();
      VELORA_LOG(debug, "velora", "Got repeat frame,repeat: %d", repeat ? 1 : 0);
      playbackState->setRepeatMode(repeat ? PlaybackState::RepeatMode::ALL : PlaybackState::RepeatMode::OFF);
      sendCmd(kMessageTypeNotify);
      break;
    }
    case kMessageTypeReplace: {
      const size_t count = playbackState->getRemoteTrackCount();
      VELORA_LOG(debug, "velora", "Got replace frame %d", static_cast<int>(count));
      playbackState->syncWithRemote();
      const bool reloaded = trackQueue->updateTracks(playbackState->getRemotePositionNow(), false);
      sendCmd(kMessageTypeNotify);
      if (reloaded) {
        sendEvent(QUEUE_FLUSH);
        // The new current entry starts when the device plays, or when the list had ended
        // (nothing to keep playing). A device the listener paused stays paused: its track
        // is reloaded where the frame says, to play on at the next play.
        const bool play =
            listEnded || playbackState->getPlayStatus() == PlaybackState::PLAY_STATUS_PLAYING;
        trackPlayer->resetState(!play);
        if (play) trackPlayer->resume();
      }
      break;
    }
    default:
      break;
  }
}

bool SpircHandler::setPause(bool pause) {
  VELORA_LOG(debug, "velora", "External %s command", pause ? "pause" : "play");
  const bool changed =
      playbackState->setPlaybackState(pause ? PlaybackState::State::PAUSED : PlaybackState::State::PLAYING);
  // The player follows what is announced, also when the announcement stays as it was.
  if (pause) {
    trackPlayer->pause();
  } else {
    // A play after the last entry of the list failed to open tries that entry again: it
    // plays if its content is back, and the end of the list is announced again if not.
    // Without this the device announced "playing" with nothing to play.
    (void)trackQueue->queueCurrentIfNothingQueued();
    listEnded = false;
    trackPlayer->resume();
  }
  if (!changed) {
    VELORA_LOG(debug, "velora", "Already %s: nothing to announce", pause ? "paused" : "playing");
    return false;
  }
  sendCmd(kMessageTypeNotify);
  sendPlayState(pause);
  return true;
}

void SpircHandler::notifyAudioReachedPlayback(size_t heardTrack) {
  if (trackQueue->notifyPending && !startFollowsCommand(heardTrack)) {
    VELORA_LOG(info, "velora", "A track start from before the last command is not announced");
    return;
  }
  notifyAudioReachedPlayback();
}

bool SpircHandler::startFollowsCommand(size_t heardTrack) {
  const int position = trackQueue->preloadPosition(heardTrack);
  if (position == 0) return true;
  if (position < 0) return false;  // a track the command has dropped from the queue
  // A later track of the queue: heard before the command (a step back puts the left track
  // right after the new current one) unless the player is playing it now.
  std::shared_ptr<QueuedTrack> playing = trackPlayer->getCurrentTrack();
  if (!playing) return false;
  return QueuedTrack::identifierHash(playing->getIdentifier()) == heardTrack;
}

void SpircHandler::notifyAudioReachedPlayback() {
  int offset = 0;
  std::shared_ptr<QueuedTrack> track = trackQueue->consumeTrack(nullptr, offset);
  if (trackQueue->notifyPending) {
    VELORA_LOG(debug, "velora", "notifyAudioReachedPlayback notifyPending");
    trackQueue->notifyPending = false;
    if (track) playbackState->updatePositionMs(track->takeRequestedPosition());
  }
  // A track that followed the one before by itself was made current, and announced from its
  // start, when its first sound was heard (TrackQueue::trackHeard): its position runs from
  // there, this report comes up to a second later.
  sendCmd(kMessageTypeNotify);
  if (!track) {
    VELORA_LOG(info, "velora", "No track to announce as now playing");
    return;
  }
  EventData nowPlaying;
  nowPlaying.kind = 0;
  nowPlaying.trackInfo = track->getTrackInfo();
  sendEvent(NOW_PLAYING, nowPlaying);
}

void SpircHandler::notifyAudioEnded() {
  if (listMovesAtEnd != listMoves) {
    VELORA_LOG(info, "velora", "End of the list left behind by a later load or skip: not acted on");
    return;
  }
  // A list given up because all its entries failed ends as one without repeat: repeating it
  // would only fail again.
  const bool givenUp = trackQueue->givenUp();
  if (givenUp) VELORA_LOG(info, "velora", "The list was given up: it ends here, paused");
  const PlaybackState::RepeatMode mode = givenUp ? PlaybackState::RepeatMode::OFF : playbackState->repeatMode.load();
  if (mode == PlaybackState::RepeatMode::OFF) {
    listEnded = true;
    // The list has ended and nothing reaches the sound device any more: the device says so
    // (paused at 0:00) rather than playing on at a position that runs ahead of silence. This
    // is also the end when the last track could not be played at all, so no track start
    // announces the pause. The player is reset paused below, as announced.
    playbackState->setPlaybackState(PlaybackState::State::PAUSED);
  }
  playbackState->updatePositionMs(0);
  sendCmd(kMessageTypeNotify);
  if (mode == PlaybackState::RepeatMode::ONE) {
    VELORA_LOG(info, "velora", "Repeat one mode: restarting current track");
    trackQueue->queueNextTrack(0, 0);
  } else if (mode == PlaybackState::RepeatMode::ALL) {
    VELORA_LOG(info, "velora", "Repeat All mode: restarting current playlist");
    notifyAudioReachedPlayback();
    // The position is on the first entry already: when its audio is heard, that is the
    // start announced here, not a move to the entry after it.
    trackQueue->notifyPending = true;
  } else {
    trackPlayer->resetState(true);
  }
}

bool SpircHandler::skip(bool next) {
  listMoves++;
  const bool moved =
      trackQueue->skipTrack(next ? TrackQueue::SkipDirection::NEXT : TrackQueue::SkipDirection::PREV, true);
  // A next that finds no entry after the last one leaves the device where the end of the list
  // does: on the last entry's start, paused.
  listEnded = !moved;
  trackPlayer->resetState(!moved);
  // A track that starts after a move is announced as playing (trackLoaded gets paused=false):
  // a player paused before must play it. The state says so at once: if the entry moved to
  // cannot be opened, the one after it follows by itself, without a trackLoaded of its own,
  // and must not be announced as paused while it plays.
  if (moved) {
    trackPlayer->resume();
    (void)playbackState->setPlaybackState(PlaybackState::State::PLAYING);
  }
  return moved;
}

bool SpircHandler::nextSong() { return skip(true); }

bool SpircHandler::previousSong() { return skip(false); }

std::shared_ptr<TrackPlayer> SpircHandler::getTrackPlayer() { return trackPlayer; }

void SpircHandler::disconnect() {
  trackQueue->stopTask();
  trackPlayer->stop();
  stopSender();
  ctx->session->disconnect();
}

}  // namespace velora
