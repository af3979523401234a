#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Steps the player's body one turn at a time: the body waits here between two turns until the
// test lets it go on. Every wait is bounded.
class Stepper {
 public:
  AudioDataPlayer::TurnWait wait() {
    return [this](velora::WrappedSemaphore&) {
      std::unique_lock<std::mutex> lock(mutex);
      const unsigned mine = ++entered;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return released >= mine || stopping; });
    };
  }
  // Waits until the body has ended its first turn.
  bool settled() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= 1; });
  }
  // Lets the body run one more turn; returns once it has ended it.
  bool turn() {
    std::unique_lock<std::mutex> lock(mutex);
    released = entered;
    const unsigned next = entered + 1;
    changed.notify_all();
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= next; });
  }
  // Lets the body go for good (before the player is destroyed).
  void stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;  // guards entered, released and stopping; a leaf
  std::condition_variable changed;
  unsigned entered = 0;
  unsigned released = 0;
  bool stopping = false;
};

// Stops the stepper when a test leaves, before the player it belongs to is destroyed.
struct StopOnExit {
  Stepper& stepper;
  ~StopOnExit() { stepper.stop(); }
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The gate: a start closes it until the play state changes, a pause is acted on at the next
// turn only if no resume came before it, and the announcements of one turn are one report.
TEST(AudioDataPlayer, GateReportsEachStartOnceAndOnlyWhileOpen) {
  struct Turn {
    const char* before;  // S start, P paused, R resumed, a / b announce a track; then one turn
    size_t starts;       // "New track started!" in that turn
    size_t pauses;       // "Pause requested!" in that turn
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;
  };
  const Case cases[] = {
      {"a start closes the gate until the play state changes",
       {{"Sa", 0, 0}, {"", 0, 0}, {"P", 0, 0}, {"R", 1, 0}, {"b", 1, 0}}},
      {"a pause and a resume within one turn leave the gate open",
       {{"a", 1, 0}, {"PR", 0, 0}, {"b", 1, 0}}},
      {"a pause closes the gate at the next turn, a resume opens it",
       {{"a", 1, 0}, {"P", 0, 1}, {"b", 0, 0}, {"R", 1, 0}}},
      {"two announcements in one turn are reported once",
       {{"ab", 1, 0}, {"", 0, 0}, {"aa", 1, 0}, {"b", 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = makeHandler();
    std::vector<std::string> turnLogs;
    {
      Stepper stepper;
      testutil::ensureLogger();
      testutil::ScopedCapture capture;
      std::string all;
      {
        AudioDataPlayer player(std::make_unique<BufferedAudioSink>(0), handler, stepper.wait());
        StopOnExit stopOnExit{stepper};
        ASSERT_TRUE(stepper.settled());
        for (const Turn& t : c.turns) {
          for (const char* a = t.before; *a != '\0'; ++a) {
            SpircHandler::EventData paused;
            paused.kind = 2;
            paused.boolValue = *a == 'P';
            switch (*a) {
              case 'S':
                handler->sendEvent(SpircHandler::PLAYBACK_START);
                break;
              case 'P':
              case 'R':
                handler->sendEvent(SpircHandler::PLAY_STATE, paused);
                break;
              default:
                player.trackAnnounced(std::string("spotify:track:") + *a);
                break;
            }
          }
          printf("@turn\n");
          fflush(stdout);
          ASSERT_TRUE(stepper.turn());
        }
        printf("@turn\n");
        fflush(stdout);
      }
      all = capture.take();
      for (size_t at = all.find("@turn\n"); at != std::string::npos;) {
        size_t next = all.find("@turn\n", at + 1);
        if (next == std::string::npos) break;
        turnLogs.push_back(all.substr(at, next - at));
        at = next;
      }
    }
    ASSERT_EQ(turnLogs.size(), c.turns.size());
    for (size_t i = 0; i < c.turns.size(); ++i) {
      EXPECT_EQ(countOf(turnLogs[i], "New track started!"), c.turns[i].starts) << "turn " << i << ":\n" << turnLogs[i];
      EXPECT_EQ(countOf(turnLogs[i], "Pause requested!"), c.turns[i].pauses) << "turn " << i << ":\n" << turnLogs[i];
    }
    handler->disconnect();
  }
}

// The end of the list (QUEUE_END) that comes while a pause has closed the gate waits for the
// resume, unless the device announces playing meanwhile: a load or skip after the pause whose
// entries all fail to open starts no track that would open the gate. Acting on the end resets
// the player ("Resetting state").
TEST(AudioDataPlayer, AnEndWhileTheGateIsClosedWaitsUnlessPlayingIsAnnounced) {
  struct Case {
    const char* name;
    velora::PlaybackState::State announced;  // set after the pause, before the end
    size_t resetsAtTheEnd;                   // in the turn after the end
    size_t resetsAtTheResume;                // in the turn after a resume
  };
  const Case cases[] = {
      {"paused: the end waits for the resume", velora::PlaybackState::State::PAUSED, 0, 1},
      {"playing announced: the end is acted on at once", velora::PlaybackState::State::PLAYING, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = makeHandler();
    Stepper stepper;
    testutil::ensureLogger();
    std::string atEnd, atResume;
    {
      AudioDataPlayer player(std::make_unique<BufferedAudioSink>(0), handler, stepper.wait());
      StopOnExit stopOnExit{stepper};
      ASSERT_TRUE(stepper.settled());
      SpircHandler::EventData state;
      state.kind = 2;
      state.boolValue = true;
      handler->sendEvent(SpircHandler::PLAY_STATE, state);
      ASSERT_TRUE(stepper.turn());
      (void)handler->playbackState->setPlaybackState(c.announced);
      atEnd = testutil::captureLog([&] {
        handler->sendEvent(SpircHandler::QUEUE_END);
        ASSERT_TRUE(stepper.turn());
      });
      state.boolValue = false;
      atResume = testutil::captureLog([&] {
        handler->sendEvent(SpircHandler::PLAY_STATE, state);
        ASSERT_TRUE(stepper.turn());
      });
    }
    EXPECT_EQ(countOf(atEnd, "Resetting state"), c.resetsAtTheEnd) << atEnd;
    EXPECT_EQ(countOf(atResume, "Resetting state"), c.resetsAtTheResume) << atResume;
    handler->disconnect();
  }
}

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
