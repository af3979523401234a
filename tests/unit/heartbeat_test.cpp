#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "WrappedSemaphore.h"
#include "heartbeat.h"
#include "testutil.h"

namespace {

// Whether `thread` counts as stuck `ahead` ms from now with a limit of 1000 ms.
bool stuckIn(velora_thread_t thread, uint64_t ahead) {
  uint64_t silent = 0;
  return velora_heartbeat_stalled(velora_heartbeat_now_ms() + ahead, 1000, &silent) == thread;
}

}  // namespace

TEST(Heartbeat, OnlyARunningThreadThatStopsMarkingIsStuck) {
  EXPECT_EQ(velora_heartbeat_stalled(velora_heartbeat_now_ms() + 100000, 1000, nullptr), -1)
      << "no thread bound: nothing is watched";
  std::thread worker([] {
    velora::HeartbeatScope scope(VELORA_THREAD_DECODER);
    EXPECT_FALSE(stuckIn(VELORA_THREAD_DECODER, 0));
    EXPECT_TRUE(stuckIn(VELORA_THREAD_DECODER, 5000)) << "silent for 5 s, limit 1 s";
    velora_heartbeat();
    EXPECT_FALSE(stuckIn(VELORA_THREAD_DECODER, 500));
    velora_heartbeat_waiting();
    EXPECT_FALSE(stuckIn(VELORA_THREAD_DECODER, 100000)) << "a wait it may be in lasts as long as it lasts";
    velora_heartbeat();
    EXPECT_TRUE(stuckIn(VELORA_THREAD_DECODER, 5000));
  });
  worker.join();
  EXPECT_FALSE(stuckIn(VELORA_THREAD_DECODER, 100000)) << "an ended thread is not watched";
  EXPECT_STREQ(velora_thread_name(VELORA_THREAD_BRIDGE), "controller bridge");
}

TEST(Heartbeat, MarksOfUnboundThreadsAndSharedWaitsTouchNoSlot) {
  velora_heartbeat();  // this thread is bound to nothing
  EXPECT_EQ(velora_heartbeat_stalled(velora_heartbeat_now_ms() + 100000, 1000, nullptr), -1);

  // A semaphore wait without an end marks its thread waiting; being given marks progress.
  velora::WrappedSemaphore semaphore(0);
  std::atomic<bool> waiting{false};
  std::thread worker([&] {
    velora::HeartbeatScope scope(VELORA_THREAD_CONNECT);
    waiting = true;
    semaphore.wait();
    EXPECT_TRUE(stuckIn(VELORA_THREAD_CONNECT, 5000));
  });
  ASSERT_TRUE(testutil::waitFor([&] { return waiting.load(); }, std::chrono::seconds(10)));
  // Either not yet in the wait (running, just marked) or in it (waiting): never stuck now, and
  // once in the wait never stuck however long it lasts.
  EXPECT_FALSE(stuckIn(VELORA_THREAD_CONNECT, 0));
  semaphore.give();
  worker.join();
}
