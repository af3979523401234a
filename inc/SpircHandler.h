#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Context.h"
#include "PlaybackState.h"
#include "ThreadAnnotations.h"
#include "TrackInfo.h"
#include "spirc.pb.h"

namespace velora {

class TrackPlayer;
class TrackQueue;
class QueuedTrack;

/**
 * The device's end of the remote-control protocol on the user's channel
 * "hm://remote/user/<name>/": subscribes to it, says hello, acts on every received frame and
 * announces the device state after every change. Owns the session's PlaybackState,
 * TrackQueue and TrackPlayer and reports what happened to one event handler (the audio data
 * player). Always held by std::shared_ptr.
 *
 * Threads: the Mercury thread (received frames), the track player thread (track start and
 * end of data), the audio data player thread (audio heard, audio ended) and the facade's
 * callers. Outgoing frames are encoded one at a time under sendMutex and queued; the handler's
 * own sender thread "spirc_sender" hands them to the session in that order. So no caller
 * waits for the session's socket: the track player announces a track while holding its
 * dataOutMutex, which the Mercury thread may be waiting for in TrackPlayer::resetState.
 */
class SpircHandler {
 public:
  enum EventType {
    PLAY_STATE = 0,
    VOLUME = 1,
    NOW_PLAYING = 2,
    LOST_CONTROL = 3,
    SKIP_NEXT = 4,
    SKIP_PREV = 5,
    SEEK = 6,
    QUEUE_END = 7,
    QUEUE_FLUSH = 8,
    PLAYBACK_START = 9,
  };

  struct EventData {
    int32_t kind = 1;  // 0 trackInfo, 1 intValue, 2 boolValue
    TrackInfo trackInfo;
    uint32_t intValue = 0;
    bool boolValue = false;
  };

  struct Event {
    EventType type;
    EventData data;
  };

  using EventHandler = std::function<void(std::unique_ptr<Event>)>;

  explicit SpircHandler(std::shared_ptr<Context> ctx);
  ~SpircHandler();
  SpircHandler(const SpircHandler&) = delete;
  SpircHandler& operator=(const SpircHandler&) = delete;

  // Subscribes to the user's remote channel; the answer sends hello and sets the country code.
  void subscribeToMercury();
  // Decodes one received frame and acts on it.
  void handleFrame(std::vector<uint8_t>& data);
  // Encodes the device's frame with the given type and sends it (not confirmed).
  void sendCmd(MessageType typ) EXCLUDES(sendMutex);
  void notify();

  void sendEvent(EventType type);
  void sendEvent(EventType type, EventData data) EXCLUDES(eventHandlerMutex);
  // Events sent while no handler is set are dropped.
  void setEventHandler(EventHandler handler) EXCLUDES(eventHandlerMutex);

  // Audio of a new track is heard (audio data player thread); `heardTrack` is the
  // QueuedTrack::identifierHash of the track the player announced. While a command (load,
  // skip, replace) waits for its own track to be heard, the start of a track that the command
  // has left behind is not announced: the audio data player looks once a second, so it may
  // report a start that came before the command.
  void notifyAudioReachedPlayback(size_t heardTrack);
  // The same for the queue's current track (restart of the list on repeat-all).
  void notifyAudioReachedPlayback();
  // The audio ran out after QUEUE_END (audio data player thread).
  void notifyAudioEnded();

  // true pauses, false plays. A pause while paused or a play while playing changes nothing:
  // no new position, no notify, no event (the player is still told, which it already does).
  // True when the state changed.
  bool setPause(bool pause);
  bool nextSong();
  bool previousSong();
  std::shared_ptr<TrackPlayer> getTrackPlayer();

  // Stops the queue and the player and disconnects the session.
  void disconnect();

  std::shared_ptr<Context> ctx;
  std::shared_ptr<TrackPlayer> trackPlayer;
  std::shared_ptr<TrackQueue> trackQueue;
  std::shared_ptr<PlaybackState> playbackState;

 private:
  std::string channelUri() const;
  void eofCallback();
  void trackLoaded(std::shared_ptr<QueuedTrack> track, bool paused);
  // Run by the track player when bytes reach the decoder again after it ran dry in the middle
  // of a track (the content server kept it waiting): while playing is announced, the position
  // announced becomes the one heard, `heardMs`, since the announced one ran on meanwhile.
  void audioResumed(uint32_t heardMs);
  bool skip(bool next);
  // Tells the audio side whether the device now plays or is paused (PLAY_STATE).
  void sendPlayState(bool paused);
  // Whether a start the audio data player reports belongs to the pending command: its own
  // track, or a later one the player plays now (it went on past the command's track).
  bool startFollowsCommand(size_t heardTrack);

  // Counts the loads and skips that moved the list (Spirc and connect threads), and the count
  // when the queue last reported its end (track player thread). An end that a later move left
  // behind is not acted on: the audio side may hold it while the device is paused.
  std::atomic<uint32_t> listMoves{0};
  std::atomic<uint32_t> listMovesAtEnd{0};
  // The list ended without repeat (set by notifyAudioEnded and by a next that cannot move;
  // cleared by a load, a skip that moves, a seek, a shuffle or a play): a replace that reloads
  // then starts the new current entry, where a paused device stays paused. Written and read by
  // the Spirc, connect and audio data player threads.
  std::atomic<bool> listEnded{false};

  // Guards eventHandler; never held while the handler runs. Leaf lock.
  Mutex eventHandlerMutex;
  EventHandler eventHandler GUARDED_BY(eventHandlerMutex);

  void runSender() EXCLUDES(sendMutex);
  void stopSender() EXCLUDES(sendMutex);

  // Guards outbox and senderStop. Lock order: sendMutex, then the queue's tracksMutex, then
  // PlaybackState::stateMutex. Not held while a frame goes to the session.
  Mutex sendMutex;
  CondVar sendCondition;
  std::deque<std::vector<uint8_t>> outbox GUARDED_BY(sendMutex);
  bool senderStop GUARDED_BY(sendMutex) = false;
  // Started by the constructor, joined by stopSender (disconnect or destructor).
  std::thread sender;

  // Shared with the session's callbacks (connected handler, subscription answer and pushed
  // frames). A callback holds `mutex` while it runs and does nothing once `alive` is cleared;
  // the destructor clears it under the mutex, so no callback reaches a destroyed handler.
  // Recursive: the last release may happen inside a callback. Outermost lock of the handler.
  struct CallbackGuard {
    RecursiveMutex mutex;
    bool alive GUARDED_BY(mutex) = true;
  };
  std::shared_ptr<CallbackGuard> guard = std::make_shared<CallbackGuard>();
};

}  // namespace velora
