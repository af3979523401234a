#pragma once

#include <semaphore.h>

namespace velora {

// Counting semaphore (process-private) with a timed wait in milliseconds.
class WrappedSemaphore {
 public:
  explicit WrappedSemaphore(int count = 0);
  ~WrappedSemaphore();
  WrappedSemaphore(const WrappedSemaphore&) = delete;
  WrappedSemaphore& operator=(const WrappedSemaphore&) = delete;

  // Blocks until the count is positive; 0 on success, non-zero if the wait failed.
  int wait();
  // Waits at most `ms` milliseconds against a wall-clock deadline; 0 if taken, 1 otherwise.
  int twait(long ms);
  void give();

 private:
  sem_t semaphore;
};

}  // namespace velora
