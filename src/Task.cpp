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

void Task::startTask() {
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stackSize);
  if (pthread_create(&thread, &attributes, &Task::taskEntryFunc, this) == 0) {
    // Thread names are limited to 15 characters; the name only helps debuggers.
    pthread_setname_np(thread, taskName.substr(0, 15).c_str());
  }
  pthread_attr_destroy(&attributes);
}

void* Task::taskEntryFunc(void* arg) {
  static_cast<Task*>(arg)->runTask();
  return nullptr;
}

}  // namespace velora
