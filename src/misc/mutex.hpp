// Locks the compiler can check. clang's -Wthread-safety follows which lock
// guards which field and refuses code that touches a field without holding
// its lock, but only for types that say they are locks: the standard
// library's mutexes do not, so shared state is guarded by these instead.
//
//   class Queue {
//     misc::Mutex m_;
//     std::deque<Item> items_ GUARDED_BY(m_);
//     void pushLocked(Item i) REQUIRES(m_);
//   };
//   { misc::MutexLock lk(m_); pushLocked(std::move(i)); }
//
// Waiting on a condition is written as a loop around CondVar::Wait, so that
// the test of the condition is visibly made with the lock held:
//   while (items_.empty()) cv_.Wait(lk);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ORV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orv::misc {

class CondVar;

// A mutual-exclusion lock (std::mutex with the annotations).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// A lock many readers may hold at once, or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its scope; it may be let go and taken again within it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) m_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    m_.Unlock();
  }
  void Lock() ACQUIRE() {
    m_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& m_;
  bool held_ = true;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~WriterLock() RELEASE() { m_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.LockShared(); }
  ~ReaderLock() RELEASE() { m_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// A condition variable for a Mutex held by a MutexLock. Every wait may wake
// without a notification: test the condition in a loop.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Releases the lock while waiting; holds it again on return.
  void Wait(MutexLock& lk) {
    std::unique_lock<std::mutex> u(lk.m_.m_, std::adopt_lock);
    cv_.wait(u);
    u.release();
  }
  // The same, giving up at `deadline`; false when it passed.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lk, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> u(lk.m_.m_, std::adopt_lock);
    const bool notified = cv_.wait_until(u, deadline) == std::cv_status::no_timeout;
    u.release();
    return notified;
  }
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lk, const std::chrono::duration<Rep, Period>& d) {
    return WaitUntil(lk, std::chrono::steady_clock::now() + d);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace orv::misc
