#include "fw_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

extern "C" {

const int g_log_level = FW_LOG_INF;

void fw_log(int level, const char* fmt, ...) {
  if (level < FW_LOG_ERR || level > g_log_level) return;
  static const char* const kNames[] = {"ERR", "WRN", "INF", "DBG"};
  time_t now = time(nullptr);
  struct tm parts;
  localtime_r(&now, &parts);

  // One write per line, so lines of other threads never land inside it. A longer text is cut.
  char line[1024];
  int n = snprintf(line, sizeof(line), "[%s][%02d:%02d:%02d] ", kNames[level], parts.tm_hour, parts.tm_min,
                   parts.tm_sec);
  va_list args;
  va_start(args, fmt);
  int m = vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, args);
  va_end(args);
  size_t used = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  if (used > sizeof(line) - 2) used = sizeof(line) - 2;
  line[used++] = '\n';
  fwrite(line, 1, used, stdout);
  fflush(stdout);
}

}  // extern "C"
