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

// One body at a time: a second start while it runs changes nothing, a stop wakes it and
// returns only once it has ended (joined), a start after the stop runs a new body, and a stop
// from inside the body (one of its callbacks) returns without waiting for itself.
TEST(TaskLifecycle, OneBodyAtATimeStopJoinsAndStartsAgain) {
  velora::TaskLifecycle lifecycle;
  WrappedSemaphore wake(0);
  std::atomic<int> bodies{0};
  std::atomic<int> running{0};
  auto body = [&] {
    bodies++;
    running++;
    while (lifecycle.keepRunning()) wake.twait(1000);
    running--;
  };
  auto stop = [&] { lifecycle.stop([&] { wake.give(); }); };

  ASSERT_TRUE(lifecycle.start(body));
  EXPECT_TRUE(lifecycle.keepRunning());
  ASSERT_TRUE(lifecycle.start(body));
  stop();
  EXPECT_EQ(bodies, 1);
  EXPECT_EQ(running, 0);  // ended before stop returned
  EXPECT_FALSE(lifecycle.keepRunning());
  stop();  // a second stop of a stopped body returns at once

  ASSERT_TRUE(lifecycle.start(body));
  // Two stops at once: both return once the body has ended.
  std::thread other(stop);
  stop();
  other.join();
  EXPECT_EQ(bodies, 2);
  EXPECT_EQ(running, 0);

  WrappedSemaphore stoppedFromInside(0);
  ASSERT_TRUE(lifecycle.start([&] {
    lifecycle.stop(nullptr);
    stoppedFromInside.give();
  }));
  EXPECT_EQ(stoppedFromInside.twait(60000), 0);
}
