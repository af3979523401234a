#include "AudioDataPlayer.h"

#include <functional>
#include <string>

#include "BufferedAudioSink.h"
#include "Logger.h"
#include "QueuedTrack.h"
#include "TrackPlayer.h"

AudioDataPlayer::AudioDataPlayer(std::unique_ptr<AudioSink> sink, std::shared_ptr<velora::SpircHandler> handler,
                                 TurnWait wait)
    : Task("player", 65536, 1, 0),
      spircHandler(std::move(handler)),
      audioSink(std::move(sink)),
      turnWait(std::move(wait)) {
  if (dynamic_cast<BufferedAudioSink*>(audioSink.get()) == nullptr) {
    VELORA_LOG(error, "velora", "AudioSink is not a BufferedAudioSink!");
    return;
  }
  spircHandler->getTrackPlayer()->setDataCallback([this](uint8_t*, size_t length, std::string id) {
    trackAnnounced(id);
    return length;
  });
  installed = true;
  playbackGate = false;
  trackEnded = false;
  spircHandler->setEventHandler(
      [this](std::unique_ptr<velora::SpircHandler::Event> event) { handleEvent(std::move(event)); });
  if (!lifecycle.start([this] { Task::taskEntryFunc(this); })) {
    VELORA_LOG(error, "velora", "Failed to start the audio data player thread");
  }
}

AudioDataPlayer::~AudioDataPlayer() {
  disconnect();
  // The callbacks point at this object: nothing may call them once it is gone.
  if (installed) {
    spircHandler->setEventHandler(nullptr);
    spircHandler->getTrackPlayer()->setDataCallback(nullptr);
  }
}

void AudioDataPlayer::trackAnnounced(const std::string& identifier) {
  currentTrackHash = velora::QueuedTrack::identifierHash(identifier);
  announcements++;
}

void AudioDataPlayer::handleEvent(std::unique_ptr<velora::SpircHandler::Event> event) {
  VELORA_LOG(debug, "velora", "eventType: %d", static_cast<int>(event->type));
  switch (event->type) {
    case velora::SpircHandler::PLAY_STATE:
      if (event->data.boolValue) {
        pauseRequested = true;
      } else {
        playbackGate = false;
        pauseRequested = false;
      }
      break;
    case velora::SpircHandler::QUEUE_END:
      trackEnded = true;
      // The end of the list is acted on at once (a repeat wraps, or the player stops),
      // not at the next turn.
      wakeUp.give();
      break;
    case velora::SpircHandler::PLAYBACK_START:
      playbackGate = true;
      trackEnded = false;
      break;
    default:
      break;
  }
}

void AudioDataPlayer::disconnect() {
  lifecycle.stop([this] { wakeUp.give(); });
}

void AudioDataPlayer::runTask() {
  size_t lastHash = 0;
  uint32_t lastAnnouncements = 0;
  while (lifecycle.keepRunning()) {
    if (!playbackGate) {
      if (pauseRequested.exchange(false)) {
        VELORA_LOG(info, "velora", "Pause requested!");
        playbackGate = true;
      }
    }
    if (!playbackGate) {
      const uint32_t count = announcements;
      const size_t hash = currentTrackHash;
      if (hash != lastHash || count != lastAnnouncements) {
        VELORA_LOG(info, "velora", "New track started!, lastHash: %d", static_cast<int>(lastHash));
        lastHash = hash;
        lastAnnouncements = count;
        spircHandler->notifyAudioReachedPlayback(hash);
      }
    }
    // The end of the list waits while the device is paused (a seek past the end of a paused
    // track ends it when play resumes). A load or skip that makes the device play opens the
    // gate only when a track starts: when every entry it moved onto fails to open, none does,
    // and the end is acted on because the device announces that it plays.
    if ((!playbackGate || spircHandler->playbackState->getPlayStatus() == velora::PlaybackState::PLAY_STATUS_PLAYING) &&
        trackEnded.exchange(false)) {
      spircHandler->notifyAudioEnded();
    }
    if (turnWait) {
      turnWait(wakeUp);
    } else {
      wakeUp.twait(1000);
    }
  }
}
