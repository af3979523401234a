#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Task.h"
#include "WrappedSemaphore.h"

using velora::WrappedSemaphore;

TEST(WrappedSemaphore, ZeroMillisecondWait) {
  WrappedSemaphore empty(0);
  EXPECT_EQ(empty.twait(0), 1);
  WrappedSemaphore one(1);
  EXPECT_EQ(one.twait(0), 0);
  EXPECT_EQ(one.twait(0), 1);
}

TEST(WrappedSemaphore, TwoHundredCountDrainsThenTimesOut) {
  WrappedSemaphore sem(200);
  for (int i = 0; i < 200; i++) ASSERT_EQ(sem.twait(0), 0) << i;
  EXPECT_EQ(sem.twait(10), 1);
  sem.give();
  EXPECT_EQ(sem.twait(0), 0);
}

TEST(WrappedSemaphore, TimedWaitWaitsAtLeastItsTimeAndWakesOnGive) {
  WrappedSemaphore sem(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sem.twait(1050), 1);  // crosses a second boundary in the deadline arithmetic
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

  std::thread giver([&] { sem.give(); });
  EXPECT_EQ(sem.twait(60000), 0);  // generous bound: the give arrives almost at once
  giver.join();
}

namespace {
class OneShotTask : public velora::Task {
 public:
  explicit OneShotTask(WrappedSemaphore& done) : Task("oneshot", 65536, 0, 0), done(done) {}
  void runTask() override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    nameSeen = name;
    ran = true;
    done.give();
  }
  std::atomic<bool> ran{false};
  std::string nameSeen;  // written by the body before it gives `done`
  WrappedSemaphore& done;
};
}  // namespace

TEST(Task, RunsOnlyAfterStartAndLeavesObjectValid) {
  WrappedSemaphore done(0);
  OneShotTask task(done);
  EXPECT_EQ(done.twait(50), 1);
  EXPECT_FALSE(task.ran);
  task.startTask();
  ASSERT_EQ(done.twait(60000), 0);
  EXPECT_TRUE(task.ran);
  EXPECT_EQ(task.name(), "oneshot");
  // The thread carries the task's name from the body's first instruction on.
  EXPECT_EQ(task.nameSeen, "oneshot");
}
