#include "WrappedSemaphore.h"

#include <cstdio>
#include <ctime>

namespace velora {

WrappedSemaphore::WrappedSemaphore(int count) { sem_init(&semaphore, 0, count); }

WrappedSemaphore::~WrappedSemaphore() { sem_destroy(&semaphore); }

int WrappedSemaphore::wait() { return sem_wait(&semaphore); }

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
  return sem_timedwait(&semaphore, &ts) == 0 ? 0 : 1;
}

void WrappedSemaphore::give() { sem_post(&semaphore); }

}  // namespace velora
