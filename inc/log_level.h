/*
 * The log level of the process: debug < info < error. A line below the level is not written.
 * Set once at start from the `log_level` setting (before any other thread runs); read by every
 * log call, C modules included. The default writes everything.
 */
#ifndef VELORA_LOG_LEVEL_H
#define VELORA_LOG_LEVEL_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VELORA_LEVEL_DEBUG = 0, VELORA_LEVEL_INFO = 1, VELORA_LEVEL_ERROR = 2 };

/* 1 when a line of this level is written. */
int velora_log_enabled(int level);
/* Sets the level (VELORA_LEVEL_*). */
void velora_set_log_level(int level);
/* The level named "debug", "info" or "error"; -1 for any other text. */
int velora_log_level_from_name(const char* name);

/* Plain lines of the modules that print for themselves (process entry, album art, mDNS,
 * decoder): written only at or above their level. Lines on standard error are errors and are
 * always written. */
#define VELORA_PRINTF_AT(level, ...)                  \
  do {                                                \
    if (velora_log_enabled(level)) printf(__VA_ARGS__); \
  } while (0)
#define VELORA_PUTS_AT(level, text)              \
  do {                                           \
    if (velora_log_enabled(level)) puts(text);   \
  } while (0)
#define VELORA_INFO_PRINTF(...) VELORA_PRINTF_AT(VELORA_LEVEL_INFO, __VA_ARGS__)
#define VELORA_INFO_PUTS(text) VELORA_PUTS_AT(VELORA_LEVEL_INFO, text)
#define VELORA_DEBUG_PRINTF(...) VELORA_PRINTF_AT(VELORA_LEVEL_DEBUG, __VA_ARGS__)
#define VELORA_DEBUG_PUTS(text) VELORA_PUTS_AT(VELORA_LEVEL_DEBUG, text)

#ifdef __cplusplus
}
#endif

#endif
