#include "heartbeat.h"

#include <time.h>

#include <atomic>

namespace {

enum Phase : int { kNotRunning = 0, kRunning = 1, kWaiting = 2 };

struct Slot {
  // Written by the bound thread only (one store per mark), read by the supervision loop.
  // A mark stores `lastMs` before `phase` (release) and the reader loads `phase` first
  // (acquire), so a running phase is never read together with an older time.
  std::atomic<uint64_t> lastMs{0};
  std::atomic<int> phase{kNotRunning};
};

Slot g_slots[VELORA_THREAD_COUNT];

// The slot of the calling thread, or -1.
thread_local int t_slot = -1;

void mark(int phase) {
  if (t_slot < 0) return;
  Slot& s = g_slots[t_slot];
  s.lastMs.store(velora_heartbeat_now_ms(), std::memory_order_relaxed);
  s.phase.store(phase, std::memory_order_release);
}

}  // namespace

extern "C" {

uint64_t velora_heartbeat_now_ms(void) {
  struct timespec ts;
  // The coarse clock is read without a system call and is precise to a few ms.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void velora_heartbeat_bind(velora_thread_t thread) {
  if (thread < 0 || thread >= VELORA_THREAD_COUNT) return;
  t_slot = thread;
  mark(kRunning);
}

void velora_heartbeat_unbind(void) {
  mark(kNotRunning);
  t_slot = -1;
}

void velora_heartbeat(void) { mark(kRunning); }

void velora_heartbeat_waiting(void) { mark(kWaiting); }

int velora_heartbeat_stalled(uint64_t now_ms, uint64_t limit_ms, uint64_t* silent_ms) {
  // One stuck thread soon holds up the ones that wait for it: the one silent longest is named.
  int stuck = -1;
  uint64_t longest = limit_ms;
  for (int i = 0; i < VELORA_THREAD_COUNT; ++i) {
    if (g_slots[i].phase.load(std::memory_order_acquire) != kRunning) continue;
    uint64_t last = g_slots[i].lastMs.load(std::memory_order_relaxed);
    uint64_t silent = now_ms > last ? now_ms - last : 0;
    if (silent > longest) {
      longest = silent;
      stuck = i;
    }
  }
  if (stuck >= 0 && silent_ms != nullptr) *silent_ms = longest;
  return stuck;
}

const char* velora_thread_name(int thread) {
  static const char* const kNames[VELORA_THREAD_COUNT] = {"connect task", "Mercury dispatcher", "track player",
                                                          "decoder", "controller bridge"};
  return thread >= 0 && thread < VELORA_THREAD_COUNT ? kNames[thread] : "?";
}

}  // extern "C"
