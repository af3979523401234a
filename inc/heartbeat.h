/*
 * Heartbeats of the threads the daemon depends on. Each watched thread binds itself to its
 * slot when it starts and marks progress as it goes (one atomic store of a monotonic time);
 * before a wait it is allowed to be in (credentials, the next track, a paused decoder, the
 * access point's next packet) it marks itself waiting, which counts as alive however long the
 * wait lasts. The supervision loop asks whether one of them has been silent for too long and
 * then stops pinging the systemd watchdog.
 *
 * The marks act on the slot the calling thread is bound to and do nothing on any other thread,
 * so shared code (a semaphore, the byte ring) can mark its waits for whichever thread runs it.
 */
#ifndef VELORA_HEARTBEAT_H
#define VELORA_HEARTBEAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  VELORA_THREAD_CONNECT = 0, /* connect task "velora" */
  VELORA_THREAD_MERCURY,     /* Mercury dispatcher */
  VELORA_THREAD_PLAYER,      /* track player */
  VELORA_THREAD_DECODER,     /* decoder */
  VELORA_THREAD_BRIDGE,      /* controller bridge */
  VELORA_THREAD_COUNT
} velora_thread_t;

/* The calling thread is the watched thread `thread` from now on; marks progress. */
void velora_heartbeat_bind(velora_thread_t thread);
/* The calling thread ends: its slot is no longer watched. */
void velora_heartbeat_unbind(void);
/* Progress of the calling thread. */
void velora_heartbeat(void);
/* The calling thread is about to block in a wait it is allowed to be in. */
void velora_heartbeat_waiting(void);

/* Of the watched threads that are running (not waiting) and have not marked progress for more
 * than limit_ms at now_ms (milliseconds of velora_heartbeat_now_ms), the one silent longest,
 * or -1; *silent_ms is how long. */
int velora_heartbeat_stalled(uint64_t now_ms, uint64_t limit_ms, uint64_t* silent_ms);
/* The monotonic clock of the marks, in milliseconds. */
uint64_t velora_heartbeat_now_ms(void);
/* "connect task", "Mercury dispatcher", ... */
const char* velora_thread_name(int thread);

#ifdef __cplusplus
}

namespace velora {
// Binds the current thread for the life of the object (a thread body's first line).
class HeartbeatScope {
 public:
  explicit HeartbeatScope(velora_thread_t thread) { velora_heartbeat_bind(thread); }
  ~HeartbeatScope() { velora_heartbeat_unbind(); }
  HeartbeatScope(const HeartbeatScope&) = delete;
  HeartbeatScope& operator=(const HeartbeatScope&) = delete;
};
}  // namespace velora
#endif

#endif
