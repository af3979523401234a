#pragma once

// Lock annotations checked by clang's thread-safety analysis (-Wthread-safety): a member
// marked GUARDED_BY(m) may only be touched while `m` is held, a function marked REQUIRES(m)
// only be called with `m` held, one marked EXCLUDES(m) only without it. The clang builds
// that treat warnings as errors thus refuse an unlocked access. Other compilers see nothing
// (the macros are empty) and get plain std::mutex behaviour.
//
// The standard library's mutexes carry no annotations, so the classes whose locks are checked
// use velora::Mutex, velora::MutexLock and velora::CondVar below.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELORA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELORA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velora {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m.lock(); }
  void unlock() RELEASE() { m.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m.try_lock(); }

 private:
  std::mutex m;
};

// A std::recursive_mutex the analysis knows as a lock. The analysis cannot follow a second
// acquisition by the same thread; such re-entry only happens through callbacks, out of its sight.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { m.lock(); }
  void unlock() RELEASE() { m.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m.try_lock(); }

 private:
  std::recursive_mutex m;
};

// Holds a Mutex (or RecursiveMutex) for its scope; unlock() and lock() release it and take it
// again inside the scope.
template <typename M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mutex) ACQUIRE(mutex) : mu(mutex) { mu.lock(); }
  ~BasicMutexLock() RELEASE() {
    if (held) mu.unlock();
  }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  void unlock() RELEASE() {
    mu.unlock();
    held = false;
  }
  void lock() ACQUIRE() {
    mu.lock();
    held = true;
  }

 private:
  M& mu;
  bool held = true;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

// A condition variable over a Mutex. The caller holds the mutex and tests its condition in
// a loop around wait (a predicate lambda would be analysed without the lock):
//   MutexLock lock(m); while (!ready) changed.wait(m);
class CondVar {
 public:
  void wait(Mutex& mutex) REQUIRES(mutex) { cv.wait(mutex); }
  // False when the time ran out.
  template <typename Rep, typename Period>
  bool waitFor(Mutex& mutex, std::chrono::duration<Rep, Period> timeout) REQUIRES(mutex) {
    return cv.wait_for(mutex, timeout) == std::cv_status::no_timeout;
  }
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mutex) {
    return cv.wait_until(mutex, deadline) == std::cv_status::no_timeout;
  }
  void notify_one() { cv.notify_one(); }
  void notify_all() { cv.notify_all(); }

 private:
  std::condition_variable_any cv;
};

}  // namespace velora
