#include "Task.h"

#include <system_error>
#include <utility>

namespace velora {

Task::Task(std::string taskName, uint32_t stackSize, uint32_t priority, uint32_t affinity,
           bool placement)
    : taskName(std::move(taskName)),
      stackSize(stackSize),
      priority(priority),
      placement(placement),
      affinity(affinity) {}

Task::~Task() = default;

void Task::startTask() { (void)launchThread(); }

bool Task::launchThread() {
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stackSize);
  bool started = pthread_create(&thread, &attributes, &Task::taskEntryFunc, this) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

void* Task::taskEntryFunc(void* arg) {
  Task* task = static_cast<Task*>(arg);
  // Thread names are limited to 15 characters; the name only helps debuggers. Set here, as the
  // creator cannot know whether the detached thread still exists once pthread_create returned.
  pthread_setname_np(pthread_self(), task->taskName.substr(0, 15).c_str());
  task->runTask();
  return nullptr;
}

TaskLifecycle::~TaskLifecycle() { stop([] {}); }

bool TaskLifecycle::start(std::function<void()> body) {
  MutexLock lock(mutex);
  // A stop in progress ends first: its body is gone before a new one starts.
  while (state == State::STOPPING) changed.wait(mutex);
  if (state == State::RUNNING) return true;
  running = true;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    running = false;
    return false;
  }
  state = State::RUNNING;
  return true;
}

void TaskLifecycle::stop(const std::function<void()>& wake) {
  std::thread body;
  {
    MutexLock lock(mutex);
    if (state == State::STOPPING) {
      // Another caller is stopping it: return once it has (a start may follow at once).
      while (state == State::STOPPING) changed.wait(mutex);
      return;
    }
    if (state == State::STOPPED) return;
    state = State::STOPPING;
    running = false;
    body = std::move(thread);
  }
  if (wake) wake();
  if (body.get_id() == std::this_thread::get_id()) {
    body.detach();  // stopped from its own callbacks: it returns right after
  } else if (body.joinable()) {
    body.join();
  }
  {
    MutexLock lock(mutex);
    state = State::STOPPED;
  }
  changed.notify_all();
}

}  // namespace velora
