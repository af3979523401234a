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

TEST(PlayerApi, InitRegistersOneLoggerHoweverOftenItIsCalled) {
  // spotify_player_init also starts the connect task with its zeroconf port and mDNS
  // announcement: it runs in a child process inside a network namespace of its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velora-test-bus", 1);
    size_t before = velora::fennRegisteredLoggers.size();
    spotify_player_init();
    spotify_player_init();
    spotify_player_init();
    _exit(velora::fennRegisteredLoggers.size() == before + 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlayerApi, AStopBeforeTheConnectTaskRunsEndsIt) {
  // A SIGTERM just after start-up stops the task before its thread has reached its first
  // step; the stop must still end it, not leave it waiting for credentials. The child runs in
  // a network namespace of its own (the task may open its zeroconf port) and is bounded by an
  // alarm: a task that never ends shows as the child killed by SIGALRM.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velora-test-bus", 1);
    alarm(60);
    VeloraTask task(0);
    task.stop();
    task.start();
    task.waitUntilEnded();
    _exit(task.exitStatus() == SPOTIFY_PLAYER_EXIT_CLOSED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the connect task did not end after the stop (signal " << WTERMSIG(status)
                                    << ")";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stopped task did not end as a close request does";
}
