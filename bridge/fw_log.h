/*
 * Log function of the controller bridge: "[LVL][hh:mm:ss] " plus the formatted text and a
 * newline on standard output. Levels above g_log_level are not printed, nor lines below the
 * process's `log_level` setting (ERR and WRN count as error, INF as info, DBG as debug).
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

#include "Logger.h"

// fw_log for a line a loop may write unchanged turn after turn: the first is written, the
// repeats are counted in `fold` (see velora::RepeatFold).
void fw_log_fold(velora::RepeatFold& fold, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The loop is left: the count of the repeats `fold` held back, if any, as one line.
void fw_log_fold_end(velora::RepeatFold& fold, int level);
#endif

#endif
