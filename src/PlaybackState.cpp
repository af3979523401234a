#include "PlaybackState.h"

#include <cstdlib>
#include <cstring>

#include "Logger.h"
#include "NanoPBHelper.h"

namespace velora {

namespace {

constexpr size_t kCapabilityEntries = 8;

// Replaces an allocated text field of a frame record (nanopb frees it with malloc's free).
void setText(char*& field, const std::string& value) {
  free(field);
  field = static_cast<char*>(malloc(value.size() + 1));
  if (field != nullptr) {
    memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
  }
}

}  // namespace

PlaybackState::PlaybackState(std::shared_ptr<Context> context) : ctx(std::move(context)) {
  std::lock_guard<std::mutex> lock(stateMutex);
  remoteList.list = &remoteTracks;
  remoteList.maxEntries = kMaxTrackListEntries;
  remoteList.maxEntryBytes = kMaxTrackRefBytes;
  remoteFrame.state.track.funcs.decode = &TrackReference::pbDecodeBoundedTrackList;
  remoteFrame.state.track.arg = &remoteList;

  setText(innerFrame.ident, ctx->deviceId);
  setText(innerFrame.protocol_version, "2.7.1");

  ::State& state = innerFrame.state;
  state.has_position_ms = true;
  state.position_ms = 0;
  state.has_status = true;
  state.status = PLAY_STATUS_NONE;
  state.has_position_measured_at = true;
  state.position_measured_at = 0;
  state.has_shuffle = true;
  state.shuffle = false;
  state.has_repeat = true;
  state.repeat = false;

  DeviceState& device = innerFrame.device_state;
  setText(device.sw_version, "1.0.0");
  device.has_is_active = true;
  device.is_active = false;
  device.has_can_play = true;
  device.can_play = true;
  device.has_volume = true;
  device.volume = static_cast<uint32_t>(ctx->volume.load());
  setText(device.name, ctx->deviceName);

  addCapabilityLocked(kCanBePlayer, 1, {});
  addCapabilityLocked(kDeviceType, 4, {});
  addCapabilityLocked(kGaiaEqConnectId, 1, {});
  addCapabilityLocked(kSupportsLogout, 0, {});
  addCapabilityLocked(kSupportsPlaylistV1, 1, {});
  addCapabilityLocked(kIsObservable, 1, {});
  addCapabilityLocked(kVolumeSteps, 64, {});
  addCapabilityLocked(kSupportedContexts, -1,
                      {"album", "playlist", "search", "inbox", "toplist", "starred", "publishedstarred", "track"});
  device.capabilities_count = kCapabilityEntries;
}

PlaybackState::~PlaybackState() {
  std::lock_guard<std::mutex> lock(stateMutex);
  pb_release(Frame_fields, &innerFrame);
  pb_release(Frame_fields, &remoteFrame);
}

uint64_t PlaybackState::now() const {
  return ctx->timeProvider ? static_cast<uint64_t>(ctx->timeProvider->getSyncedTimestamp()) : 0;
}

void PlaybackState::addCapability(CapabilityType typ, int intValue, const std::vector<std::string>& strings) {
  std::lock_guard<std::mutex> lock(stateMutex);
  addCapabilityLocked(typ, intValue, strings);
}

void PlaybackState::addCapabilityLocked(CapabilityType typ, int intValue, const std::vector<std::string>& strings) {
  constexpr size_t kEntries = sizeof(innerFrame.device_state.capabilities) / sizeof(Capability);
  if (capabilityIndex >= kEntries) {
    VELORA_LOG(error, "velora", "No room for capability %d", static_cast<int>(typ));
    return;
  }
  Capability& cap = innerFrame.device_state.capabilities[capabilityIndex];
  cap = Capability_init_zero;
  cap.has_typ = true;
  cap.typ = typ;
  if (intValue != -1) {
    cap.int_value_count = 1;
    cap.int_value[0] = static_cast<int64_t>(intValue);
  }
  constexpr size_t kStrings = sizeof(cap.string_value) / sizeof(cap.string_value[0]);
  for (const std::string& s : strings) {
    if (cap.string_value_count >= kStrings) break;
    pbPutString(s, cap.string_value[cap.string_value_count++]);
  }
  capabilityIndex++;
}

bool PlaybackState::setPlaybackState(State newState) {
  std::lock_guard<std::mutex> lock(stateMutex);
  const uint64_t t = now();
  ::State& state = innerFrame.state;
  switch (newState) {
    case State::PLAYING:
      // Already playing: the position keeps running from where it was measured.
      if (state.status == PLAY_STATUS_PLAYING) return false;
      state.status = PLAY_STATUS_PLAYING;
      state.position_measured_at = t;
      return true;
    case State::LOADING:
      state.status = PLAY_STATUS_PAUSED;
      state.position_ms = 0;
      state.position_measured_at = t;
      return true;
    case State::PAUSED:
      // Already paused: the position is frozen where the first pause put it.
      if (state.status == PLAY_STATUS_PAUSED) return false;
      // Only a playing position has moved since it was measured (before the first play the
      // time of measurement is 0, not a moment of playback).
      if (state.status == PLAY_STATUS_PLAYING) {
        state.position_ms += static_cast<uint32_t>(t) - static_cast<uint32_t>(state.position_measured_at);
      }
      state.status = PLAY_STATUS_PAUSED;
      state.position_measured_at = t;
      return true;
    default:
      return false;
  }
}

void PlaybackState::syncWithRemote() {
  std::lock_guard<std::mutex> lock(stateMutex);
  ::State& inner = innerFrame.state;
  const ::State& remote = remoteFrame.state;
  // A received state without a context uri clears ours: the list no longer comes from it.
  free(inner.context_uri);
  inner.context_uri = nullptr;
  if (remote.context_uri != nullptr) {
    const size_t length = strlen(remote.context_uri);
    if (length <= kMaxContextUriBytes) {
      setText(inner.context_uri, remote.context_uri);
    } else {
      // It would crowd the track list out of the frames this device sends.
      VELORA_LOG(error, "velora", "Context uri of %zu bytes not taken (at most %zu)", length, kMaxContextUriBytes);
    }
  }
  uint32_t index = remote.playing_track_index;
  if (index > kMaxTrackIndex) {
    // No list is that long: such an index cannot name an entry. Point past the end of the
    // list so that nothing plays, as for any other index outside the list.
    const size_t past = remoteTracks.size() < kMaxTrackIndex ? remoteTracks.size() : kMaxTrackIndex;
    VELORA_LOG(error, "velora", "Invalid playing_track_index %u, treated as %zu (outside the list)", index, past);
    index = static_cast<uint32_t>(past);
  }
  inner.has_playing_track_index = true;
  inner.playing_track_index = index;
  inner.repeat = remote.repeat;
  inner.shuffle = remote.shuffle;
}

bool PlaybackState::isActive() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return innerFrame.device_state.is_active;
}

void PlaybackState::setActive(bool active) {
  std::lock_guard<std::mutex> lock(stateMutex);
  innerFrame.device_state.is_active = active;
  if (active) {
    innerFrame.device_state.has_became_active_at = true;
    innerFrame.device_state.became_active_at = static_cast<int64_t>(now());
  }
}

void PlaybackState::updatePositionMs(uint32_t position) {
  std::lock_guard<std::mutex> lock(stateMutex);
  innerFrame.state.position_ms = position;
  innerFrame.state.position_measured_at = now();
}

void PlaybackState::setVolume(uint32_t volume) {
  std::lock_guard<std::mutex> lock(stateMutex);
  innerFrame.device_state.volume = volume;
  ctx->volume = static_cast<int>(volume);
}

void PlaybackState::setRepeatMode(RepeatMode mode) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    repeatMode = mode;
    innerFrame.state.has_repeat = true;
    innerFrame.state.repeat = mode != RepeatMode::OFF;
  }
  VELORA_LOG(info, "velora", "Repeat mode set to: %d (0=OFF, 1=ALL, 2=ONE)", static_cast<int>(mode));
}

void PlaybackState::setShuffleMode(ShuffleMode mode) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    shuffleMode = mode;
    innerFrame.state.has_shuffle = true;
    innerFrame.state.shuffle = mode == ShuffleMode::ON;
  }
  VELORA_LOG(info, "velora", "Shuffle mode set to: %d (0=OFF, 1=ON)", static_cast<int>(mode));
}

bool PlaybackState::decodeRemoteFrame(std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(stateMutex);
  pb_release(Frame_fields, &remoteFrame);
  remoteTracks.clear();
  remoteList.refused = false;
  // pbDecode prints "Decode failed: ..." itself; the partly decoded frame is still used.
  (void)pbDecode(Frame_fields, &remoteFrame, data);
  if (!remoteList.refused) return true;
  std::vector<TrackReference>().swap(remoteTracks);
  const bool takesList = remoteFrame.typ == kMessageTypeLoad || remoteFrame.typ == kMessageTypeShuffle ||
                         remoteFrame.typ == kMessageTypeReplace;
  VELORA_LOG(error, "velora",
             "Track list of frame type %d refused: over %zu entries or an entry over %zu bytes%s",
             static_cast<int>(remoteFrame.typ), kMaxTrackListEntries, kMaxTrackRefBytes,
             takesList ? "; the frame is ignored, playback stays as it is" : "");
  return !takesList;
}

TrackReference::Window PlaybackState::announcedWindow(const std::vector<TrackReference>& list, size_t index,
                                                      size_t budget) {
  TrackReference::Window window;
  window.list = &list;
  const size_t n = list.size();
  if (n == 0) return window;
  // The current entry is the anchor; past the end of the list (nothing plays), the last one.
  const size_t anchor = index < n ? index : n - 1;
  window.begin = window.end = anchor;
  size_t used = TrackReference::encodedSize(list[anchor]);
  if (used > budget) return window;
  window.end = anchor + 1;
  // Grow by one entry after, then one before, while they fit: the window stays contiguous,
  // so a side stops at the first entry that does not fit.
  bool forward = true;
  bool canForward = window.end < n;
  bool canBackward = window.begin > 0;
  while (canForward || canBackward) {
    const bool ahead = canForward && (forward || !canBackward);
    const size_t next = ahead ? window.end : window.begin - 1;
    const size_t size = TrackReference::encodedSize(list[next]);
    if (used + size > budget) {
      (ahead ? canForward : canBackward) = false;
    } else {
      used += size;
      if (ahead) {
        window.end++;
        canForward = window.end < n;
      } else {
        window.begin--;
        canBackward = window.begin > 0;
      }
    }
    forward = !forward;
  }
  return window;
}

std::vector<uint8_t> PlaybackState::encodeCurrentFrame(MessageType typ) {
  std::lock_guard<std::mutex> lock(stateMutex);
  innerFrame.has_typ = true;
  innerFrame.typ = typ;
  innerFrame.has_seq_nr = true;
  innerFrame.seq_nr = seqNum;
  innerFrame.has_version = true;
  innerFrame.version = 1;
  innerFrame.has_timestamp = true;
  innerFrame.timestamp = static_cast<int64_t>(now());
  innerFrame.recipient_count = 0;
  innerFrame.has_device_state = true;
  innerFrame.has_state = true;
  seqNum++;

  // The queue's list is announced through a window of it that keeps the frame within
  // kMaxFrameBytes (the whole list when it fits); the index then counts within the window.
  ::State& state = innerFrame.state;
  const pb_callback_t installed = state.track;
  const uint32_t index = state.playing_track_index;
  TrackReference::Window window;
  if (installed.funcs.encode == &TrackReference::pbEncodeTrackList && installed.arg != nullptr) {
    state.track.funcs.encode = nullptr;
    size_t rest = 0;
    if (!pb_get_encoded_size(&rest, Frame_fields, &innerFrame)) rest = kMaxFrameBytes;
    const auto& list = *static_cast<const std::vector<TrackReference>*>(installed.arg);
    window = announcedWindow(list, index, rest < kMaxFrameBytes ? kMaxFrameBytes - rest : 0);
    state.track.funcs.encode = &TrackReference::pbEncodeTrackWindow;
    state.track.arg = &window;
    if (state.has_playing_track_index) state.playing_track_index = index - static_cast<uint32_t>(window.begin);
  }
  VELORA_LOG(debug, "velora",
             "playbackState.innerFrame, state.index: %d, playing_track_index: %d, seq_nr: %d, tracks %zu-%zu",
             static_cast<int>(state.index), static_cast<int>(index), static_cast<int>(innerFrame.seq_nr),
             window.begin, window.end);
  std::vector<uint8_t> encoded = pbEncode(Frame_fields, &innerFrame);
  state.track = installed;
  state.playing_track_index = index;
  return encoded;
}

void PlaybackState::setPlayingTrackIndex(uint32_t index) {
  std::lock_guard<std::mutex> lock(stateMutex);
  innerFrame.state.has_playing_track_index = true;
  innerFrame.state.playing_track_index = index;
}

uint32_t PlaybackState::getPlayingTrackIndex() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return innerFrame.state.playing_track_index;
}

bool PlaybackState::getInnerRepeat() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return innerFrame.state.repeat;
}

uint32_t PlaybackState::getPlayStatus() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return innerFrame.state.status;
}

uint32_t PlaybackState::getRemoteTyp() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteFrame.typ;
}

uint32_t PlaybackState::getRemotePosition() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteFrame.position;
}

uint32_t PlaybackState::getRemoteVolume() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteFrame.volume;
}

uint32_t PlaybackState::getRemotePositionMs() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteFrame.state.position_ms;
}

bool PlaybackState::getRemoteShuffle() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteFrame.state.shuffle;
}

bool PlaybackState::getRemoteRepeat() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteFrame.state.repeat;
}

bool PlaybackState::getRemoteIsActive() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteFrame.device_state.is_active;
}

size_t PlaybackState::getRemoteTrackCount() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteTracks.size();
}

uint32_t PlaybackState::getRemotePositionNow() {
  std::lock_guard<std::mutex> lock(stateMutex);
  const ::State& remote = remoteFrame.state;
  uint32_t position = remote.position_ms;
  // The sender measured its position at its position_measured_at (synced time); advance it by
  // the time since then. Without that time, or with one in the future, it is taken as is.
  const uint64_t t = now();
  if (remote.has_position_measured_at && remote.position_measured_at != 0 && t > remote.position_measured_at) {
    position += static_cast<uint32_t>(t - remote.position_measured_at);
  }
  return position;
}

}  // namespace velora
