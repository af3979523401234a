#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_level.h"

namespace velora {

// The three levels of a log call, lowest first; the `log_level` setting says from which one on
// lines are written (see log_level.h).
enum class LogLevel { debug = VELORA_LEVEL_DEBUG, info = VELORA_LEVEL_INFO, error = VELORA_LEVEL_ERROR };

inline bool logEnabled(LogLevel level) { return velora_log_enabled(static_cast<int>(level)) != 0; }

class AbstractLogger {
 public:
  AbstractLogger(bool enableSubmodule, bool enableTimestamp, bool shortTime)
      : enableSubmodule(enableSubmodule), enableTimestamp(enableTimestamp), shortTime(shortTime) {}
  virtual ~AbstractLogger() = default;
  virtual void debug(std::string filename, int line, std::string submodule, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void error(std::string filename, int line, std::string submodule, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void info(std::string filename, int line, std::string submodule, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;

  bool enableSubmodule;
  bool enableTimestamp;
  bool shortTime;
};

// Writes one coloured line per call to standard output.
class StdoutLogger : public AbstractLogger {
 public:
  using AbstractLogger::AbstractLogger;
  void debug(std::string filename, int line, std::string submodule, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void error(std::string filename, int line, std::string submodule, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void info(std::string filename, int line, std::string submodule, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));

  // "[date time.mmm] " for a wall-clock reading in nanoseconds since the epoch.
  static std::string formatTimestamp(unsigned long long nanos, bool shortTime);

 private:
  enum class Level { Debug, Error, Info };
  void write(Level level, const std::string& filename, int line, const std::string& submodule,
             const char* format, va_list args);
  void printTimestamp();
  void printFilename(const std::string& filename);
};

// Every registered logger receives every log call; entries are only appended. The registry
// is never destroyed: detached threads may still log while the process exits.
// Guarded by fennRegisteredLoggersMutex (appending and every walk of it).
extern std::vector<std::unique_ptr<AbstractLogger>>& fennRegisteredLoggers;

// One process-wide lock: serialises the walks of the registry (so whole lines never interleave)
// against each other and against appending. Innermost lock of the process: it may be taken while
// any other lock is held, and nothing else is ever taken while it is held (loggers only print).
extern std::mutex& fennRegisteredLoggersMutex;

// Outside text (user names, names and values from servers, apps and the hub) as it may
// appear in a log line: control characters become visible escapes ("\\r", "\\n", "\\t",
// "\\x1b", ...), a backslash is doubled, and text longer than maxLength is cut and ends in
// "...". Every such value is logged through it, so that it can neither forge a log line nor
// send escape sequences to a terminal.
std::string logSafe(const std::string& text, size_t maxLength = 128);

// Appends a StdoutLogger with the given flags. Safe while other threads log.
void setDefaultLogger(bool enableSubmodule = true, bool enableTimestamp = true, bool shortTime = false);

// Folds a line that a loop writes unchanged turn after turn: the first one is written, the
// repeats are only counted, and the count is written ("<line> (repeated N times)") before the
// next different line of the same place, or by end() when the loop is left.
class RepeatFold {
 public:
  // -1 when `text` repeats the last line (counted, not to be written); otherwise the number
  // of repeats of the last line that were not written (*previous is that line), and `text`
  // becomes the last line.
  long take(const std::string& text, std::string* previous);
  // The repeats of the last line not written yet (*previous is that line); the next line is
  // written whatever it says.
  long end(std::string* previous);

 private:
  // Guards `last` and `repeats`; a leaf, taken by the thread that logs at this place.
  std::mutex mutex;
  std::string last;
  long repeats = 0;
  bool holding = false;
};

// printf-style formatting into a string.
std::string formatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<line> (repeated N times)", the line that closes a run of folded repeats.
std::string repeatedText(const std::string& line, long repeats);

}  // namespace velora

// Call-site log macro: VELORA_LOG(info, "velora", "format %d", value);
// The level is one of info, error, debug; a call below the `log_level` setting writes nothing
// (its arguments are not even evaluated).
#define VELORA_LOG(level, tag, ...)                                                     \
  do {                                                                                  \
    if (velora::logEnabled(velora::LogLevel::level)) {                                  \
      std::lock_guard<std::mutex> veloraLogGuard(velora::fennRegisteredLoggersMutex);   \
      for (auto& veloraLogger : velora::fennRegisteredLoggers) {                        \
        veloraLogger->level(__FILE__, __LINE__, tag, __VA_ARGS__);                      \
      }                                                                                 \
    }                                                                                   \
  } while (0)

// A log call in a loop that may write the same line turn after turn: VELORA_LOG through
// `fold` (a velora::RepeatFold), so a run of identical lines is written once, then its count.
#define VELORA_LOG_FOLD(fold, level, tag, ...)                                                  \
  do {                                                                                          \
    if (velora::logEnabled(velora::LogLevel::level)) {                                          \
      std::string veloraFoldText = velora::formatLogText(__VA_ARGS__);                          \
      std::string veloraFoldLast;                                                               \
      long veloraFoldRepeats = (fold).take(veloraFoldText, &veloraFoldLast);                    \
      if (veloraFoldRepeats > 0) {                                                              \
        VELORA_LOG(level, tag, "%s", velora::repeatedText(veloraFoldLast, veloraFoldRepeats).c_str()); \
      }                                                                                         \
      if (veloraFoldRepeats >= 0) VELORA_LOG(level, tag, "%s", veloraFoldText.c_str());         \
    }                                                                                           \
  } while (0)

// Leaving the loop: the count of the repeats `fold` held back, if any.
#define VELORA_LOG_FOLD_END(fold, level, tag)                                                   \
  do {                                                                                          \
    std::string veloraFoldLast;                                                                 \
    long veloraFoldRepeats = (fold).end(&veloraFoldLast);                                       \
    if (veloraFoldRepeats > 0) {                                                                \
      VELORA_LOG(level, tag, "%s", velora::repeatedText(veloraFoldLast, veloraFoldRepeats).c_str()); \
    }                                                                                           \
  } while (0)

// VELORA_LOG_FOLD with a fold of its own for this call site: for a loop whose line changes
// when its state does.
#define VELORA_LOG_REPEAT(level, tag, ...)                  \
  do {                                                      \
    static velora::RepeatFold veloraSiteFold;               \
    VELORA_LOG_FOLD(veloraSiteFold, level, tag, __VA_ARGS__); \
  } while (0)
