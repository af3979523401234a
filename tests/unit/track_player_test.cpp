// The track player's start and stop, called from several threads at once (a load frame
// arriving while a close request or SIGTERM tears the player down): every call returns, and
// the body runs exactly while the player is started.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "Context.h"
#include "PlaybackState.h"
#include "TrackPlayer.h"
#include "TrackQueue.h"
#include "ffmpeg_player.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

TEST(TrackPlayerLifecycle, StartAndStopFromSeveralThreadsAlwaysReturn) {
  testutil::ensureLogger();
  auto ctx = std::make_shared<velora::Context>();
  ctx->timeProvider = std::make_shared<velora::TimeProvider>();
  auto state = std::make_shared<velora::PlaybackState>(ctx);
  auto queue = std::make_shared<velora::TrackQueue>(ctx, state);
  auto player = std::make_shared<velora::TrackPlayer>(ctx, queue, nullptr, nullptr);

  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    // Stopped → start racing a stop; then a stop racing a start and a second stop.
    auto a = std::async(std::launch::async, [&] { player->start(); });
    auto b = std::async(std::launch::async, [&] { player->stop(); });
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready) << "start hangs";
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready) << "stop hangs";
    player->start();
    EXPECT_TRUE(testutil::waitFor([] { return ffmpeg_is_running() != 0; }, 10s)) << "the body runs";
    auto c = std::async(std::launch::async, [&] { player->stop(); });
    auto d = std::async(std::launch::async, [&] { player->start(); });
    auto e = std::async(std::launch::async, [&] { player->stop(); });
    for (auto* f : {&c, &d, &e}) ASSERT_EQ(f->wait_for(30s), std::future_status::ready) << "a call hangs";
  }
  auto last = std::async(std::launch::async, [&] { player->stop(); });
  ASSERT_EQ(last.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(ffmpeg_is_running()) << "a stopped player leaves no decoder running";
  queue->stopTask();
}

}  // namespace
