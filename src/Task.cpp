#include "Task.h"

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

}  // namespace velora
