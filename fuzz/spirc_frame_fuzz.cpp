// A remote-control frame as pushed on the user's channel: decoded, with its track list, into
// the playback state as the Spirc handler does, copied into the device's own frame, and the
// received list encoded back as the device would announce it.
#include <memory>
#include <string>
#include <vector>

#include "Context.h"
#include "FuzzSupport.h"
#include "PlaybackState.h"
#include "TrackReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static velora::PlaybackState* state = [] {
    auto ctx = std::make_shared<velora::Context>();
    ctx->deviceId = std::string(40, 'f');
    ctx->deviceName = "Velora_Speaker";
    ctx->timeProvider = std::make_shared<velora::TimeProvider>();
    return new velora::PlaybackState(ctx);
  }();
  std::vector<uint8_t> frame(data, data + size);
  fuzzsupport::keep(state->decodeRemoteFrame(frame));
  fuzzsupport::keep(state->getRemoteTyp() + state->getRemotePosition() + state->getRemoteVolume() +
                    state->getRemotePositionNow() + state->getRemoteTrackCount());
  state->syncWithRemote();

  std::vector<velora::TrackReference> tracks = state->remoteTracks;
  state->innerFrame.state.track.funcs.encode = &velora::TrackReference::pbEncodeTrackList;
  state->innerFrame.state.track.arg = &tracks;
  fuzzsupport::keep(state->encodeCurrentFrame(kMessageTypeNotify).size());
  state->innerFrame.state.track.arg = nullptr;
  return 0;
}
