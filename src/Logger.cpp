#include "Logger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace velora {

// Both are never destroyed: detached threads may still log while the process exits.
std::vector<std::unique_ptr<AbstractLogger>>& fennRegisteredLoggers =
    *new std::vector<std::unique_ptr<AbstractLogger>>();
std::mutex& fennRegisteredLoggersMutex = *new std::mutex();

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
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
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

void setDefaultLogger(bool enableSubmodule, bool enableTimestamp, bool shortTime) {
  std::unique_ptr<AbstractLogger> logger(new StdoutLogger(enableSubmodule, enableTimestamp, shortTime));
  std::lock_guard<std::mutex> lock(fennRegisteredLoggersMutex);
  fennRegisteredLoggers.push_back(std::move(logger));
}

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
