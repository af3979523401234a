#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "ThreadAnnotations.h"

namespace velora {

/**
 * A long-running activity on its own detached POSIX thread. Subclasses supply runTask().
 * Construction only stores the parameters; startTask() launches the thread.
 *
 * A subclass that is started and stopped more than once, or stopped from several threads,
 * keeps its body in a TaskLifecycle instead (a joinable thread under one lifecycle state).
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

/**
 * Start and stop of one task body: one state (STOPPED, RUNNING, STOPPING) under one mutex and
 * a joinable thread. A start waits while a stop is in progress; a stop marks the body to end,
 * wakes it and returns once it has ended (joined, with the mutex released). A second stop
 * waits for the first one. The body reads keepRunning() between its steps.
 *
 * Lock order: `mutex` is a leaf (logging aside); it is never held while the wake-up runs or
 * the body is joined.
 */
class TaskLifecycle {
 public:
  TaskLifecycle() = default;
  // The owner stops its body before it goes (the thread would otherwise terminate the process).
  ~TaskLifecycle();
  TaskLifecycle(const TaskLifecycle&) = delete;
  TaskLifecycle& operator=(const TaskLifecycle&) = delete;

  // Runs `body` on a new thread unless one runs already. False when the thread could not be
  // created.
  [[nodiscard]] bool start(std::function<void()> body) EXCLUDES(mutex);
  // Ends the body: keepRunning() turns false, `wake` is called (to end the body's waits), and
  // the thread is joined. Called from the body itself (one of its callbacks), the thread is
  // detached instead: the body returns right after.
  void stop(const std::function<void()>& wake) EXCLUDES(mutex);
  // True while the body is to go on; read by the body without the lock.
  bool keepRunning() const { return running.load(); }

 private:
  enum class State { STOPPED, RUNNING, STOPPING };
  Mutex mutex;
  CondVar changed;
  State state GUARDED_BY(mutex) = State::STOPPED;
  std::thread thread GUARDED_BY(mutex);
  // Set by start, cleared by stop (under `mutex`); read by the body between its steps.
  std::atomic<bool> running{false};
};

}  // namespace velora
