#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Context.h"
#include "TrackReference.h"
#include "spirc.pb.h"

namespace velora {

/**
 * The two remote-control frames of the device: `innerFrame`, the frame this device sends
 * (identity, device state, capabilities, playback state and track list), and `remoteFrame`,
 * the last frame received, whose track list is decoded into `remoteTracks`.
 *
 * Shared by the Spirc handler, the track queue and the control facade, which call it from
 * several threads. `stateMutex` makes every operation and every frame encoding atomic (the
 * encoding also uses the one shared TrackRef record of the list encoder). Lock order: the
 * track queue's tracksMutex, then stateMutex; no callback and no I/O runs under it.
 */
class PlaybackState {
 public:
  enum class State { PLAYING = 0, STOPPED = 1, LOADING = 2, PAUSED = 3 };
  enum class RepeatMode { OFF = 0, ALL = 1, ONE = 2 };
  enum class ShuffleMode { OFF = 0, ON = 1 };
  // Values of the outgoing state's `status`.
  enum PlayStatus : uint32_t { PLAY_STATUS_NONE = 0, PLAY_STATUS_PLAYING = 1, PLAY_STATUS_PAUSED = 2 };

  // Largest playing_track_index taken from a received frame (a larger one points past the list).
  static constexpr uint32_t kMaxTrackIndex = 32767;
  // Most entries a received track list may have, and the largest encoded entry: a frame whose
  // list breaks either is not taken (decodeRemoteFrame). They bound the memory of the lists
  // (the received one and the queue's copy: about 0.5 kB per entry each, under 20 MB in all)
  // and keep every index of a list below kMaxTrackIndex.
  static constexpr size_t kMaxTrackListEntries = 16384;
  static constexpr size_t kMaxTrackRefBytes = 1024;
  static_assert(kMaxTrackListEntries <= kMaxTrackIndex, "an index past the list must still fit");
  // Longest context uri taken from a received frame.
  static constexpr size_t kMaxContextUriBytes = 1024;
  // Largest outgoing frame: what one Mercury request can carry. A list that does not fit is
  // announced as a window around the current entry (see encodeCurrentFrame).
  static constexpr size_t kMaxFrameBytes = MercurySession::kMaxRequestPartBytes;

  explicit PlaybackState(std::shared_ptr<Context> ctx);
  ~PlaybackState();
  PlaybackState(const PlaybackState&) = delete;
  PlaybackState& operator=(const PlaybackState&) = delete;

  // PLAYING from any other status keeps the position and measures it from now; PAUSED freezes
  // it (the time played since it was measured is added only when it was playing); LOADING
  // starts at 0. A status the state already has changes nothing, not even the time of
  // measurement. True when the announced state changed.
  bool setPlaybackState(State state);
  // Copies context uri, playing track index, shuffle and repeat of the received frame.
  void syncWithRemote();
  bool isActive();
  void setActive(bool active);
  void updatePositionMs(uint32_t position);
  // Spirc volume 0 to 65535; also written to the context for the audio output.
  void setVolume(uint32_t volume);
  void setRepeatMode(RepeatMode mode);
  void setShuffleMode(ShuffleMode mode);
  // Decodes a received frame into remoteFrame/remoteTracks. A frame that does not decode is
  // kept with what was read before the failure. A track list over kMaxTrackListEntries
  // entries (or with an entry over kMaxTrackRefBytes) is refused: remoteTracks stays empty,
  // one line is logged, and the result is false when the frame's type would take the list
  // (load, shuffle, replace): such a frame must not be acted on. Otherwise true.
  [[nodiscard]] bool decodeRemoteFrame(std::vector<uint8_t>& data);
  // The outgoing frame with the given type and the next sequence number. It never exceeds
  // kMaxFrameBytes: when the whole track list does not fit, the frame carries the entries
  // around the current one (as many as fit, about as many before it as after it) and its
  // playing_track_index is the current entry's place in them, so that track[index] is the
  // current track in every frame; the context uri names the whole list.
  std::vector<uint8_t> encodeCurrentFrame(MessageType typ);
  // Fills the next capability entry; intValue -1 means no integer value.
  void addCapability(CapabilityType typ, int intValue, const std::vector<std::string>& strings);

  // Locked accessors for the fields the track queue and the handler read or write directly.
  void setPlayingTrackIndex(uint32_t index);
  uint32_t getPlayingTrackIndex();
  bool getInnerRepeat();
  uint32_t getPlayStatus();
  uint32_t getRemoteTyp();
  uint32_t getRemotePosition();
  uint32_t getRemoteVolume();
  uint32_t getRemotePositionMs();
  bool getRemoteShuffle();
  bool getRemoteRepeat();
  bool getRemoteIsActive();
  size_t getRemoteTrackCount();
  // Received state.position_ms advanced by the time since the received state's
  // position_measured_at: where the sender's playback is now.
  uint32_t getRemotePositionNow();

  // Guards every field below; see the class comment for the lock order.
  std::mutex stateMutex;

  std::shared_ptr<Context> ctx;
  uint32_t seqNum = 0;
  uint8_t capabilityIndex = 0;
  Frame innerFrame = Frame_init_zero;
  Frame remoteFrame = Frame_init_zero;
  std::vector<TrackReference> remoteTracks;
  // The decode target of remoteFrame's track list: remoteTracks with the limits above.
  TrackReference::BoundedList remoteList;
  // Atomic so that the queue may read them without the lock.
  std::atomic<RepeatMode> repeatMode{RepeatMode::OFF};
  std::atomic<ShuffleMode> shuffleMode{ShuffleMode::OFF};

 private:
  uint64_t now() const;
  void addCapabilityLocked(CapabilityType typ, int intValue, const std::vector<std::string>& strings);
  // The entries of list around entry `index` whose encoded size fits budget bytes.
  static TrackReference::Window announcedWindow(const std::vector<TrackReference>& list, size_t index,
                                                size_t budget);
};

}  // namespace velora
