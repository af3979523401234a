#pragma once

#include <pthread.h>
#include <cstdint>
#include <string>

namespace velora {

/**
 * A long-running activity on its own detached POSIX thread. Subclasses supply runTask().
 * Construction only stores the parameters; startTask() launches the thread.
 *
 * Stopping follows one convention in every subclass: clear an atomic running flag, wake
 * the body, then lock and unlock the running mutex that runTask() holds for its whole run.
 */
class Task {
 public:
  Task(std::string taskName, uint32_t stackSize, uint32_t priority, uint32_t affinity,
       bool placement = true);
  virtual ~Task();

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  virtual void runTask() = 0;
  // Launches the thread (detached, stackSize bytes of stack). Virtual so that a subclass that
  // keeps its own start-up state is started correctly through a Task pointer or reference.
  virtual void startTask();
  // Thread entry: names the thread after the task (from inside, while it surely exists),
  // then runs runTask().
  static void* taskEntryFunc(void* arg);

  const std::string& name() const { return taskName; }

 protected:
  // Creates the detached thread; false (nothing started) when it cannot be created.
  [[nodiscard]] bool launchThread();

  std::string taskName;
  uint32_t stackSize;
  uint32_t priority;
  bool placement;
  pthread_t thread{};
  pthread_attr_t attributes{};
  uint32_t affinity;
};

}  // namespace velora
