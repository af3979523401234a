/*
 * Prints log lines to standard output and supplies what surrounds them: a process-wide level
 * threshold, folding of repeated lines, and escaping of control characters. setDefaultLogger()
 * adds a StdoutLogger to the shared list under its mutex; debug(), info() and error() pass their
 * arguments on to write(), which prints the line piece by piece. StdoutLogger does not look at the
 * threshold itself, so velora_log_enabled() has to be asked before it is called.
 */
#include "Logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
// The lowest level written. Written once at start (before other threads run) and by tests;
// read by every log call. Relaxed: it orders nothing else.
std::atomic<int> g_logThreshold{VELORA_LEVEL_DEBUG};
}  // namespace

extern "C" {

// The comparison relies on the level constants rising with severity.
int velora_log_enabled(int level) { return level >= g_logThreshold.load(std::memory_order_relaxed) ? 1 : 0; }

void velora_set_log_level(int level) { g_logThreshold.store(level, std::memory_order_relaxed); }

// Matches exactly and in lower case: "Info" gives -1, as null does. Test for that before calling
// velora_set_log_level(), which stores any value unchecked.
int velora_log_level_from_name(const char* name) {
  if (name == nullptr) return -1;
  if (strcmp(name, "debug") == 0) return VELORA_LEVEL_DEBUG;
  if (strcmp(name, "info") == 0) return VELORA_LEVEL_INFO;
  if (strcmp(name, "error") == 0) return VELORA_LEVEL_ERROR;
  return -1;
}

}  // extern "C"

namespace velora {

// Returns -1 for a repeat of the held line, otherwise how many repeats of the previous line were
// held back, with that line moved into *previous. Taking "a", "a", "a", "b" returns 0, -1, -1, 2,
// the last with "a" in *previous. On -1, *previous is left untouched.
long RepeatFold::take(const std::string& text, std::string* previous) {
  std::lock_guard<std::mutex> lock(mutex);
  // Without holding, an empty first line would equal the initial empty text and be counted as a
  // repeat.
  if (holding && text == last) {
    ++repeats;
    return -1;
  }
  long held = holding ? repeats : 0;
  if (previous != nullptr) *previous = std::move(last);
  last = text;
  repeats = 0;
  holding = true;
  return held;
}

// Gives out the pending count as take() does, but holds no new line, so the same text coming next
// counts as new.
long RepeatFold::end(std::string* previous) {
  std::lock_guard<std::mutex> lock(mutex);
  long held = holding ? repeats : 0;
  if (previous != nullptr) *previous = std::move(last);
  // Needed even after the move: previous may be null, and a moved-from string has no specified
  // content.
  last.clear();
  repeats = 0;
  holding = false;
  return held;
}

std::string formatLogText(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) return "";
  // n leaves out the terminator, so 255 characters still fit the buffer and 256 take the second
  // pass.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(args, format);
  vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string repeatedText(const std::string& line, long repeats) {
  // A line that ends in its own line break (or a carriage return) gets the count before it.
  size_t end = line.find_last_not_of("\r\n");
  // With 3 repeats, "x\n" becomes "x (repeated 3 times)\n". A line of nothing but line breaks has
  // an empty body, and the count goes in front of them.
  std::string body = end == std::string::npos ? "" : line.substr(0, end + 1);
  return body + " (repeated " + std::to_string(repeats) + " times)" + line.substr(body.size());
}

// Both are never destroyed: detached threads may still log while the process exits.
std::vector<std::unique_ptr<AbstractLogger>>& fennRegisteredLoggers =
    *new std::vector<std::unique_ptr<AbstractLogger>>();
std::mutex& fennRegisteredLoggersMutex = *new std::mutex();

// maxLength counts input bytes, not output: one byte can grow to four characters, and "..." marks
// a cut. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable, though the cut may split
// a character.
std::string logSafe(const std::string& text, size_t maxLength) {
  std::string out;
  size_t shown = text.size() > maxLength ? maxLength : text.size();
  out.reserve(shown + 8);
  for (size_t i = 0; i < shown; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      // Doubled so that a backslash followed by n in the text cannot be mistaken for an escaped
      // line feed.
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Four characters and the terminator: 0x1b becomes \x1b.
          char escaped[5];
          snprintf(escaped, sizeof(escaped), "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (shown < text.size()) out += "...";
  return out;
}

// Each call appends another logger; earlier ones are not replaced.
void setDefaultLogger(bool enableSubmodule, bool enableTimestamp, bool shortTime) {
  std::unique_ptr<AbstractLogger> logger(new StdoutLogger(enableSubmodule, enableTimestamp, shortTime));
  std::lock_guard<std::mutex> lock(fennRegisteredLoggersMutex);
  fennRegisteredLoggers.push_back(std::move(logger));
}

// The short form is local time, the long one UTC. 1500000000 nanoseconds split into 1 second and
// 500 ms, giving "[1970-01-01 00:00:01.500] " in the long form. strftime has no milliseconds, so
// they are added with the closing bracket.
std::string StdoutLogger::formatTimestamp(unsigned long long nanos, bool shortTime) {
  time_t seconds = static_cast<time_t>(nanos / 1000000000ULL);
  unsigned millis = static_cast<unsigned>((nanos / 1000000ULL) % 1000);
  struct tm parts;
  char text[48];
  if (shortTime) {
    localtime_r(&seconds, &parts);
    strftime(text, sizeof(text), "[%H:%M:%S", &parts);
  } else {
    gmtime_r(&seconds, &parts);
    strftime(text, sizeof(text), "[%Y-%m-%d %H:%M:%S", &parts);
  }
  char millisText[8];
  snprintf(millisText, sizeof(millisText), ".%03u] ", millis);
  return std::string(text) + millisText;
}

void StdoutLogger::printTimestamp() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  unsigned long long nanos = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + ts.tv_nsec;
  // write() leaves red switched on after an error line; this keeps it off the next timestamp.
  printf("\033[0m");
  printf("%s", formatTimestamp(nanos, shortTime).c_str());
}

void StdoutLogger::printFilename(const std::string& filename) {
  size_t slash = filename.rfind('/');
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  printf("\033[0;%dm", 31);
  printf("%s", base.c_str());
  printf("\033[0m");
}

// Takes no lock over its several printf calls, so a line stays whole only if the caller lets one
// thread in at a time.
void StdoutLogger::write(Level level, const std::string& filename, int line, const std::string& submodule,
                         const char* format, va_list args) {
  if (enableTimestamp) printTimestamp();
  switch (level) {
    case Level::Info:
      printf("\033[0;34m");
      printf("I ");
      break;
    case Level::Error:
      printf("\033[0;31m");
      printf("E ");
      break;
    case Level::Debug:
      printf("\033[0;31m");
      printf("D ");
      break;
  }
  if (enableSubmodule) {
    printf("\033[0m");
    printf("[%s] ", submodule.c_str());
  }
  printFilename(filename);
  printf(":%d: ", line);
  if (level == Level::Info) printf("\033[0m");
  if (level == Level::Error) printf("\033[0;31m");
  // This uses up args; the calling wrapper may only end the list afterwards.
  vprintf(format, args);
  printf("\n");
}

void StdoutLogger::debug(std::string filename, int line, std::string submodule, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(Level::Debug, filename, line, submodule, format, args);
  va_end(args);
}

void StdoutLogger::error(std::string filename, int line, std::string submodule, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(Level::Error, filename, line, submodule, format, args);
  va_end(args);
}

void StdoutLogger::info(std::string filename, int line, std::string submodule, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(Level::Info, filename, line, submodule, format, args);
  va_end(args);
}

}  // namespace velora
