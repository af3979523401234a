#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "AudioSink.h"
#include "SpircHandler.h"
#include "Task.h"
#include "WrappedSemaphore.h"

/**
 * The task "player": once a second tells the remote-control side that a new track reached
 * playback (the track player announces each track through its data callback) or that the
 * queue's audio has ended (QUEUE_END event). The callbacks only store flags and one word;
 * the body's start and stop are one TaskLifecycle (started by the constructor when the sink
 * is a BufferedAudioSink).
 */
class AudioDataPlayer : public velora::Task {
 public:
  // The wait between two turns of the body; it returns early when wakeUp is given (the end of
  // the queue, disconnect). Without one given the body waits up to a second.
  using TurnWait = std::function<void(velora::WrappedSemaphore& wakeUp)>;

  AudioDataPlayer(std::unique_ptr<AudioSink> sink, std::shared_ptr<velora::SpircHandler> handler,
                  TurnWait turnWait = nullptr);
  ~AudioDataPlayer() override;

  // The track player's announcement of a track reaching the decoder (its data callback).
  void trackAnnounced(const std::string& identifier);

  // Ends the body; returns once it has ended.
  void disconnect();
  void runTask() override;

 private:
  void handleEvent(std::unique_ptr<velora::SpircHandler::Event> event);

  std::shared_ptr<velora::SpircHandler> spircHandler;
  std::unique_ptr<AudioSink> audioSink;
  // Set at construction, called by the body only.
  TurnWait turnWait;
  std::atomic<bool> pauseRequested{false};
  // While set the body reports nothing.
  std::atomic<bool> playbackGate{true};
  std::atomic<bool> trackEnded{false};
  // Written by the track player's thread (data callback), read by the body.
  std::atomic<size_t> currentTrackHash{0};
  // Announcements so far (data callback): a track that starts again within a turn, or the
  // track before it coming back (A, B, A), is still a new start although the hash is the same.
  std::atomic<uint32_t> announcements{0};
  // Wakes the body early (the end of the queue, disconnect).
  velora::WrappedSemaphore wakeUp{0};
  // Whether the callbacks were installed (constructor), so that the destructor removes them.
  bool installed = false;
  velora::TaskLifecycle lifecycle;
};
