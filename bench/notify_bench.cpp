// Cost of one notify frame: the device's frame encoded with the queue's track list installed,
// for a list of 10 entries (the baseline) and lists of 700, 10,000 and 16,384 entries (the
// longest the device takes). run_notify.sh prints each as a ratio to the baseline.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Context.h"
#include "Logger.h"
#include "PlaybackState.h"
#include "TrackReference.h"

namespace {

velora::TrackReference entry(size_t i) {
  velora::TrackReference ref;
  ref.uri = "spotify:track:" + std::string(22 - std::to_string(i).size(), '0') + std::to_string(i);
  ref.gid.assign(16, 0);
  for (size_t k = 0; k < 8; k++) ref.gid[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  ref.context = "spotify:playlist:37i9dQZF1DXcBWIGoYBM5M";
  return ref;
}

void BM_NotifyEncode(benchmark::State& state) {
  auto ctx = std::make_shared<velora::Context>();
  ctx->deviceId = std::string(40, 'f');
  ctx->deviceName = "Velora_Speaker";
  ctx->timeProvider = std::make_shared<velora::TimeProvider>();
  velora::PlaybackState playback(ctx);
  std::vector<velora::TrackReference> list;
  const size_t size = static_cast<size_t>(state.range(0));
  for (size_t i = 0; i < size; i++) list.push_back(entry(i));
  playback.innerFrame.state.track.funcs.encode = &velora::TrackReference::pbEncodeTrackList;
  playback.innerFrame.state.track.arg = &list;
  playback.setPlayingTrackIndex(static_cast<uint32_t>(size / 2));
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> frame = playback.encodeCurrentFrame(kMessageTypeNotify);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  playback.innerFrame.state.track.arg = nullptr;
}
BENCHMARK(BM_NotifyEncode)->Arg(10)->Arg(700)->Arg(10000)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
