/*
 * Checks the text that loggers write by capturing standard output and comparing it, and calls the
 * formatting, escaping and repeat-folding helpers directly. The StdoutLogger tests use local
 * logger objects, while the tests that go through the logging macros add loggers to one registry
 * shared by the whole process. Loggers added by one test stay for the later ones, so later checks
 * search the output for a text or scale their counts by the registry size. The log level is shared
 * in the same way and has to be put back after a test changes it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "Logger.h"
#include "testutil.h"

using velora::StdoutLogger;

namespace {
// Plain capture: these tests register their own loggers.
template <typename Fn>
std::string capture(Fn&& body) {
  return testutil::captureStdout(body);
}
}  // namespace

TEST(StdoutLogger, ExactLineLayoutPerLevel) {
  StdoutLogger logger(true, false, false);
  // The directory part of the path is cut off, leaving "Session.cpp". Colour codes are part of the
  // expected text, and they differ by level: info resets the colour before the message, error
  // turns it red and debug adds no code there.
  EXPECT_EQ(capture([&] { logger.info("/a/b/Session.cpp", 42, "velora", "hello %d", 7); }),
            "\033[0;34mI \033[0m[velora] \033[0;31mSession.cpp\033[0m:42: \033[0mhello 7\n");
  EXPECT_EQ(capture([&] { logger.error("x/y.cpp", 3, "http", "bad %s", "thing"); }),
            "\033[0;31mE \033[0m[http] \033[0;31my.cpp\033[0m:3: \033[0;31mbad thing\n");
  EXPECT_EQ(capture([&] { logger.debug("noslash.cpp", 9, "velora", "dbg"); }),
            "\033[0;31mD \033[0m[velora] \033[0;31mnoslash.cpp\033[0m:9: dbg\n");
  // With the first flag off, the bracketed tag and the reset code before it both disappear.
  StdoutLogger noTag(false, false, false);
  EXPECT_EQ(capture([&] { noTag.info("f.c", 1, "velora", "x"); }), "\033[0;34mI \033[0;31mf.c\033[0m:1: \033[0mx\n");
}

TEST(StdoutLogger, TimestampMillisecondsAndPrefix) {
  // 2024-05-01 09:03:07 UTC
  const unsigned long long second = 1714554187ULL * 1000000000ULL;
  EXPECT_EQ(StdoutLogger::formatTimestamp(second + 7000000ULL, false), "[2024-05-01 09:03:07.007] ");
  // 45999999 ns is just under 46 ms and prints as 045: the fraction is cut, not rounded.
  EXPECT_EQ(StdoutLogger::formatTimestamp(second + 45999999ULL, false), "[2024-05-01 09:03:07.045] ");
  EXPECT_EQ(StdoutLogger::formatTimestamp(second, false), "[2024-05-01 09:03:07.000] ");

  StdoutLogger stamped(true, true, false);
  // This stamp comes from the clock, so only its surroundings are checked: a reset code and a
  // bracket at the start, then the level after the closing bracket.
  std::string line = capture([&] { stamped.info("f.c", 1, "velora", "x"); });
  ASSERT_EQ(line.rfind("\033[0m[", 0), 0u) << line;
  EXPECT_NE(line.find("] \033[0;34mI "), std::string::npos) << line;
}

TEST(LoggerRegistry, EveryRegisteredLoggerPrintsEachCall) {
  // Holds only while nothing has been registered in this process, so a test that registers a
  // logger must not run before this one.
  ASSERT_TRUE(velora::fennRegisteredLoggers.empty());
  EXPECT_EQ(capture([] { VELORA_LOG(info, "velora", "nobody listens"); }), "");
  velora::setDefaultLogger(true, false, false);
  // A second call adds another logger instead of replacing the first, which is why the text is
  // expected twice below.
  velora::setDefaultLogger(true, false, false);
  std::string out = capture([] { VELORA_LOG(info, "velora", "twice %s", "please"); });
  size_t first = out.find("twice please\n");
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first hit finds the second logger's copy.
  EXPECT_NE(out.find("twice please\n", first + 1), std::string::npos);
  EXPECT_NE(out.find("logger_test.cpp"), std::string::npos);
}

TEST(LogSafe, OutsideTextCannotForgeLinesOrReachTheTerminal) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  // The limit does not count the dots: "abcdefgh" with a limit of 5 gives five characters plus
  // "...". The case with a zero byte passes its length of 5, because the string would otherwise
  // end at that byte.
  const Case cases[] = {
      {"simuser", 128, "simuser"},
      {"a\r\nInjected: x", 128, "a\\r\\nInjected: x"},
      {"\x1b[2J\tbell\x07 del\x7f", 128, "\\x1b[2J\\tbell\\x07 del\\x7f"},
      {"back\\slash", 128, "back\\\\slash"},  // so that an escape in the log is never ambiguous
      {"Müller 用户", 128, "Müller 用户"},    // text beyond ASCII stays readable
      {std::string("nul\0x", 5), 128, "nul\\x00x"},
      {"abcdefgh", 5, "abcde..."},
      {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(velora::logSafe(c.in, c.max), c.out) << c.in;
  // Without a second argument the limit is 128, and the three dots come on top.
  EXPECT_EQ(velora::logSafe(std::string(500, 'x')).size(), 128u + 3u);
}

TEST(LoggerRegistry, RegisteringWhileAnotherThreadLogsIsSafe) {
  // Appending may move the registry's storage; a walk of it on another thread must never see
  // that half done (ThreadSanitizer and AddressSanitizer builds catch it otherwise).
  velora::setDefaultLogger(false, false, false);
  std::string out = capture([] {
    // One logger from the start, so the last line is printed however the threads interleave.
    velora::setDefaultLogger(false, false, false);
    std::thread logging([] {
      for (int i = 0; i < 300; i++) VELORA_LOG(info, "velora", "line %d", i);
    });
    for (int i = 0; i < 32; i++) velora::setDefaultLogger(false, false, false);
    // Joined inside the captured body, so that the thread's last line is written before the
    // capture ends.
    logging.join();
  });
  EXPECT_NE(out.find("line 299\n"), std::string::npos);
}

TEST(LogLevel, CallsBelowTheLevelWriteNothing) {
  velora::setDefaultLogger(false, false, false);
  struct Case {
    const char* level;
    bool debug, info, error;
  };
  const Case cases[] = {{"debug", true, true, true}, {"info", false, true, true}, {"error", false, false, true}};
  for (const Case& c : cases) {
    // Sets the level for the whole process, so each round replaces the one before.
    velora_set_log_level(velora_log_level_from_name(c.level));
    // The increments sit in the macro arguments, so a counter still at 0 shows that its call was
    // skipped before the arguments were evaluated.
    int evaluated[3] = {0, 0, 0};
    std::string out = capture([&] {
      VELORA_LOG(debug, "velora", "debugline %d", ++evaluated[0]);
      VELORA_LOG(info, "velora", "infoline %d", ++evaluated[1]);
      VELORA_LOG(error, "velora", "errorline %d", ++evaluated[2]);
      // This macro adds the line break itself, while the printf form below has to bring its own.
      VELORA_INFO_PUTS("plain info");
      VELORA_DEBUG_PRINTF("plain %s\n", "debug");
    });
    EXPECT_EQ(out.find("debugline") != std::string::npos, c.debug) << c.level << out;
    EXPECT_EQ(out.find("infoline") != std::string::npos, c.info) << c.level << out;
    EXPECT_EQ(out.find("errorline") != std::string::npos, c.error) << c.level << out;
    EXPECT_EQ(out.find("plain info\n") != std::string::npos, c.info) << c.level << out;
    EXPECT_EQ(out.find("plain debug\n") != std::string::npos, c.debug) << c.level << out;
    // A call that is not written does not even evaluate its arguments.
    EXPECT_EQ(evaluated[0] > 0, c.debug) << c.level;
    EXPECT_EQ(evaluated[1] > 0, c.info) << c.level;
    EXPECT_EQ(evaluated[2] > 0, c.error) << c.level;
  }
  EXPECT_EQ(velora_log_level_from_name("warning"), -1);
  // The loop ends at level "error", which would silence the info lines that the following tests
  // wait for.
  velora_set_log_level(VELORA_LEVEL_DEBUG);
}

TEST(LogRepeat, ALoopLineIsWrittenOnceThenItsCount) {
  velora::setDefaultLogger(false, false, false);
  // The macro stands at one place in the code, and its memory of the last line outlasts a call of
  // the lambda. That is why the second single turn with state 1 counts as a repeat.
  auto loop = [](int turns, int state) {
    for (int i = 0; i < turns; i++) VELORA_LOG_REPEAT(info, "velora", "hasTracks: %d isFinished: 1", state);
  };
  std::string out = capture([&] {
    loop(53, 0);  // an idle player: the same line every turn
    loop(1, 1);   // its state changed
    loop(1, 1);
    loop(1, 0);
  });
  // Every registered logger prints each line: count the lines of one.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  // Earlier tests may have left loggers behind, so the expected counts are multiplied by the
  // number registered now.
  size_t loggers = velora::fennRegisteredLoggers.size();
  // State 0 is written at the start and again on the last turn. The line break in the search text
  // keeps the "(repeated" lines out of this count.
  EXPECT_EQ(count("hasTracks: 0 isFinished: 1\n"), 2 * loggers) << out;
  // Of the 53 equal turns the first is written and the other 52 are folded. Their count comes out
  // when the state changes to 1.
  EXPECT_EQ(count("hasTracks: 0 isFinished: 1 (repeated 52 times)\n"), loggers) << out;
  EXPECT_EQ(count("hasTracks: 1 isFinished: 1\n"), loggers) << out;
  EXPECT_EQ(count("hasTracks: 1 isFinished: 1 (repeated 1 times)\n"), loggers) << out;
  size_t first = out.find("hasTracks: 0 isFinished: 1\n");
  EXPECT_LT(first, out.find("(repeated 52 times)")) << out;
  EXPECT_LT(out.find("(repeated 52 times)"), out.find("hasTracks: 1 isFinished: 1\n")) << out;
}

TEST(LogRepeat, LeavingTheLoopWritesTheCountAndTheNextRunStartsAfresh) {
  // take gives 0 for a new line with no repeats waiting and -1 for a line to be swallowed. end
  // gives the number swallowed, hands back the text they belong to and clears the fold, so a
  // second end gives 0.
  velora::RepeatFold fold;
  std::string previous;
  EXPECT_EQ(fold.take("connecting to UDS...\n", &previous), 0);
  EXPECT_EQ(fold.take("connecting to UDS...\n", &previous), -1);
  EXPECT_EQ(fold.take("connecting to UDS...\n", &previous), -1);
  EXPECT_EQ(fold.end(&previous), 2);
  EXPECT_EQ(velora::repeatedText(previous, 2), "connecting to UDS... (repeated 2 times)\n");
  EXPECT_EQ(fold.end(&previous), 0);
  EXPECT_EQ(fold.take("connecting to UDS...\n", &previous), 0);  // a later loss is written again
  // The count goes in before the final control character, so a line ending in a carriage return
  // keeps that ending.
  EXPECT_EQ(velora::repeatedText("Waiting\r", 3), "Waiting (repeated 3 times)\r");
  EXPECT_EQ(velora::formatLogText("%s %d", "x", 7), "x 7");
  // A long text must come back whole, not cut to the size of some fixed buffer.
  EXPECT_EQ(velora::formatLogText("%s", std::string(1000, 'y').c_str()).size(), 1000u);
}
