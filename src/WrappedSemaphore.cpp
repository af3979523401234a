#include "WrappedSemaphore.h"

#include <cstdio>
#include <ctime>

#include "heartbeat.h"

namespace velora {

WrappedSemaphore::WrappedSemaphore(int count) { sem_init(&semaphore, 0, count); }

WrappedSemaphore::~WrappedSemaphore() { sem_destroy(&semaphore); }

// A wait without an end is one a watched thread may be in for good (credentials, say); a timed
// wait returns on its own, and its return counts as progress.
int WrappedSemaphore::wait() {
  velora_heartbeat_waiting();
  int rc = sem_wait(&semaphore);
  velora_heartbeat();
  return rc;
}

int WrappedSemaphore::twait(long ms) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) == -1) {
    perror("clock_gettime failed");
    return 1;
  }
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000;
  if (ts.tv_nsec > 999999999) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  int rc = sem_timedwait(&semaphore, &ts) == 0 ? 0 : 1;
  velora_heartbeat();
  return rc;
}

void WrappedSemaphore::give() { sem_post(&semaphore); }

}  // namespace velora
