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
  remoteFrame.state.track.funcs.decode = &TrackReference::pbDecodeTrackList;
  remoteFrame.state.track.arg = &remoteTracks;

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

void PlaybackState::setPlaybackState(State newState) {
  std::lock_guard<std::mutex> lock(stateMutex);
  const uint64_t t = now();
  ::State& state = innerFrame.state;
  switch (newState) {
    case State::PLAYING:
      state.status = PLAY_STATUS_PLAYING;
      state.position_measured_at = t;
      break;
    case State::LOADING:
      state.status = PLAY_STATUS_PAUSED;
      state.position_ms = 0;
      state.position_measured_at = t;
      break;
    case State::PAUSED:
      state.status = PLAY_STATUS_PAUSED;
      state.position_ms += static_cast<uint32_t>(t) - static_cast<uint32_t>(state.position_measured_at);
      state.position_measured_at = t;
      break;
    default:
      break;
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
    setText(inner.context_uri, remote.context_uri);
  }
  uint32_t index = remote.playing_track_index;
  if (index > kMaxTrackIndex) {
    // The queue's index is 16 bits wide: such an index cannot name an entry. Point past the
    // end of the list so that nothing plays, as for any other index outside the list.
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
  // pbDecode prints "Decode failed: ..." itself; the partly decoded frame is still used.
  (void)pbDecode(Frame_fields, &remoteFrame, data);
  return true;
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
  VELORA_LOG(debug, "velora", "playbackState.innerFrame, state.index: %d, playing_track_index: %d, seq_nr: %d",
             static_cast<int>(innerFrame.state.index), static_cast<int>(innerFrame.state.playing_track_index),
             static_cast<int>(innerFrame.seq_nr));
  return pbEncode(Frame_fields, &innerFrame);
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
