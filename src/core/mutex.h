// A mutex, its scoped lock and a condition variable that waits on it,
// annotated so that clang can check which members a lock guards
// (core/thread_annotations.h). Behave exactly like std::mutex,
// std::lock_guard and std::condition_variable; lock()/unlock() in lower
// case let std::unique_lock work with the mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

namespace tide {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see
  // it (a callback run under the lock); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  friend class CondVar;
  std::mutex m_mutex;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->Lock(); }
  ~MutexLock() RELEASE() { m_mutex->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const m_mutex;
};

// A condition variable bound to a Mutex. Waits on the mutex's own
// std::mutex: std::condition_variable_any, which accepts any lock, keeps a
// second mutex inside that every wait and every notify take as well, and a
// woken waiter then often sleeps once more on it, an extra wake-up on each
// hand-over between two threads.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    m_cv.wait(lock);
    lock.release();
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    std::cv_status status = m_cv.wait_until(lock, deadline);
    lock.release();
    return status;
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mutex) {
    return wait_until(mutex, std::chrono::steady_clock::now() + timeout);
  }
  void notify_one() noexcept { m_cv.notify_one(); }
  void notify_all() noexcept { m_cv.notify_all(); }

 private:
  std::condition_variable m_cv;
};

}  // namespace tide
