/*
 * Log function of the controller bridge: "[LVL][hh:mm:ss] " plus the formatted text and a
 * newline on standard output. Levels above g_log_level are not printed.
 */
#ifndef VELORA_FW_LOG_H
#define VELORA_FW_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum { FW_LOG_ERR = 0, FW_LOG_WRN = 1, FW_LOG_INF = 2, FW_LOG_DBG = 3 };

/* Print threshold; nothing changes it. */
extern const int g_log_level;

void fw_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
