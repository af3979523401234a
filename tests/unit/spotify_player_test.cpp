// The exported player functions before a session exists, the logger registration of
// spotify_player_init, and a stop of the connect task that comes before its thread runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "Logger.h"
#include "testutil.h"
#include "spotify_player.h"

TEST(PlayerApi, WithoutASessionEveryControlCallFails) {
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"toggle", [] { return spotify_player_toggle_play_pause(); }},
      {"pause", [] { return spotify_player_set_paused(1); }},
      {"next", [] { return spotify_player_next(); }},
      {"previous", [] { return spotify_player_previous(); }},
      {"repeat", [] { return spotify_player_set_repeat_mode(1); }},
      {"shuffle", [] { return spotify_player_set_shuffle_mode(1); }},
      {"get shuffle", [] { return spotify_player_get_shufflemode(); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    int rc = 0;
    std::string out = testutil::captureLog([&] { rc = call.second(); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("SpotifyApi not initialized, call spotify_player_init() first"), std::string::npos) << out;
  }
  std::string out = testutil::captureLog([] { EXPECT_EQ(spotify_player_is_playing(), 0); });
  EXPECT_EQ(out, "");
  out = testutil::captureLog([] { spotify_player_config(); });
  EXPECT_NE(out.find("Player or SpotifyApi not initialized yet!"), std::string::npos) << out;
}

// Runs body in a child process inside a network namespace of its own, without the system
// D-Bus (the connect task opens its zeroconf port and asks for an mDNS announcement), and
// returns the child's wait status; the child exits with body's result, or 77 when it cannot
// have a namespace of its own.
int inOwnNetwork(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velora-test-bus", 1);
    _exit(body());
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST(PlayerApi, InitRegistersOneLoggerHoweverOftenItIsCalled) {
  const int status = inOwnNetwork([] {
    size_t before = velora::fennRegisteredLoggers.size();
    spotify_player_init();
    spotify_player_init();
    spotify_player_init();
    return velora::fennRegisteredLoggers.size() == before + 1 ? 0 : 1;
  });
  ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlayerApi, AStopBeforeTheConnectTaskRunsEndsIt) {
  // A SIGTERM just after start-up stops the task before its thread has reached its first
  // step; the stop must still end it, not leave it waiting for credentials. The alarm bounds
  // the child: a task that never ends shows as the child killed by SIGALRM.
  const int status = inOwnNetwork([] {
    alarm(60);
    VeloraTask task(0);
    task.stop();
    task.start();
    task.waitUntilEnded();
    return task.exitStatus() == SPOTIFY_PLAYER_EXIT_CLOSED ? 0 : 1;
  });
  ASSERT_GE(status, 0);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the connect task did not end after the stop (signal " << WTERMSIG(status)
                                    << ")";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stopped task did not end as a close request does";
}
