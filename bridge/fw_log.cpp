/*
 * Turns printf-style calls into finished lines on standard output. Unwanted levels are dropped
 * before any formatting; the rest are built as text and handed to one writer that adds prefix and
 * newline. The folding calls also consult a fold passed in by the caller, which decides whether a
 * text is written or held back.
 */
#include "fw_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "log_level.h"

namespace {

// Longest text of a line; a longer one is cut.
const size_t kLineMax = 1024;

bool written(int level) {
  // These bounds also keep the table index valid: FW_LOG_DBG (3) exceeds the threshold of 2 and
  // returns here.
  if (level < FW_LOG_ERR || level > g_log_level) return false;
  static const int kProcessLevel[] = {VELORA_LEVEL_ERROR, VELORA_LEVEL_ERROR, VELORA_LEVEL_INFO, VELORA_LEVEL_DEBUG};
  return velora_log_enabled(kProcessLevel[level]) != 0;
}

std::string format(const char* fmt, va_list args) {
  char text[kLineMax];
  int m = vsnprintf(text, sizeof(text), fmt, args);
  return m < 0 ? std::string() : std::string(text, static_cast<size_t>(m) < sizeof(text) ? m : sizeof(text) - 1);
}

void writeLine(int level, const std::string& text) {
  static const char* const kNames[] = {"ERR", "WRN", "INF", "DBG"};
  time_t now = time(nullptr);
  struct tm parts;
  localtime_r(&now, &parts);

  // One write per line, so lines of other threads never land inside it. A longer text is cut.
  char line[kLineMax];
  int n = snprintf(line, sizeof(line), "[%s][%02d:%02d:%02d] ", kNames[level], parts.tm_hour, parts.tm_min,
                   parts.tm_sec);
  int m = snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "%s", text.c_str());
  size_t used = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  // snprintf returns the uncut length: 16 prefix characters plus a 1023-character text give 1039.
  // Capping at 1022 keeps the newline inside the buffer.
  if (used > sizeof(line) - 2) used = sizeof(line) - 2;
  line[used++] = '\n';
  fwrite(line, 1, used, stdout);
  fflush(stdout);
}

}  // namespace

extern "C" {

const int g_log_level = FW_LOG_INF;

void fw_log(int level, const char* fmt, ...) {
  if (!written(level)) return;
  va_list args;
  va_start(args, fmt);
  std::string text = format(fmt, args);
  va_end(args);
  writeLine(level, text);
}

}  // extern "C"

void fw_log_fold(velora::RepeatFold& fold, int level, const char* fmt, ...) {
  if (!written(level)) return;
  va_list args;
  va_start(args, fmt);
  std::string text = format(fmt, args);
  va_end(args);
  std::string previous;
  long repeats = fold.take(text, &previous);
  // A negative count writes nothing, 0 only the new text.
  if (repeats > 0) writeLine(level, velora::repeatedText(previous, repeats));
  if (repeats >= 0) writeLine(level, text);
}

void fw_log_fold_end(velora::RepeatFold& fold, int level) {
  std::string previous;
  // Taken before the level check, so the fold is ended even when its count isn't printed.
  long repeats = fold.end(&previous);
  if (repeats > 0 && written(level)) writeLine(level, velora::repeatedText(previous, repeats));
}
