#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AudioDataPlayer.h"
#include "BufferedAudioSink.h"
#include "Context.h"
#include "LoginBlob.h"
#include "SpircHandler.h"
#include "testutil.h"

using velora::SpircHandler;

namespace {

class OtherSink : public AudioSink {
 public:
  void feedPCMFrames(const uint8_t*, size_t) override {}
};

// A handler over a session that is never connected: events and the player's callbacks are
// all that is looked at.
std::shared_ptr<SpircHandler> makeHandler() {
  auto ctx = velora::Context::createFromBlob(std::make_shared<velora::LoginBlob>("Test"));
  return std::make_shared<SpircHandler>(ctx);
}

}  // namespace

TEST(AudioDataPlayer, OnlyABufferedSinkInstallsItsHandlersAndTheyGoWithIt) {
  auto handler = makeHandler();
  std::string log = testutil::captureLog([&] {
    AudioDataPlayer idle(std::make_unique<OtherSink>(), handler);
    handler->sendEvent(SpircHandler::QUEUE_END);
  });
  EXPECT_NE(log.find("AudioSink is not a BufferedAudioSink!"), std::string::npos) << log;
  EXPECT_NE(log.find("No event handler, event 7 dropped"), std::string::npos) << log;

  log = testutil::captureLog([&] {
    {
      AudioDataPlayer player(std::make_unique<BufferedAudioSink>(0), handler);
      handler->sendEvent(SpircHandler::PLAYBACK_START);
    }
    handler->sendEvent(SpircHandler::QUEUE_END);
  });
  EXPECT_NE(log.find("eventType: 9"), std::string::npos) << log;
  EXPECT_EQ(log.find("AudioSink is not a BufferedAudioSink!"), std::string::npos) << log;
  // Once the player is gone its handler is too.
  EXPECT_NE(log.find("No event handler, event 7 dropped"), std::string::npos) << log;
  handler->disconnect();
}
