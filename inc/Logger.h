#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velora {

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

}  // namespace velora

// Call-site log macro: VELORA_LOG(info, "velora", "format %d", value);
// The level is one of info, error, debug.
#define VELORA_LOG(level, tag, ...)                                                   \
  do {                                                                                \
    std::lock_guard<std::mutex> veloraLogGuard(velora::fennRegisteredLoggersMutex);   \
    for (auto& veloraLogger : velora::fennRegisteredLoggers) {                        \
      veloraLogger->level(__FILE__, __LINE__, tag, __VA_ARGS__);                      \
    }                                                                                 \
  } while (0)
