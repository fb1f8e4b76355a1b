// A mutual-exclusion lock for coroutines that run on one strand: waiters are
// suspended (never blocking a thread) and served in arrival order. Every call
// must be made on that strand.
#pragma once

#include <deque>
#include <memory>

#include "platform/asio.hpp"

namespace orv::platform {

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Suspends until the lock is held. Returns false if the wait was cancelled
  // (the lock is then not held).
  awaitable<bool> Lock() { return LockUntil(asio::steady_timer::time_point::max()); }

  // The same, giving up at `deadline` (a time of the real monotonic clock:
  // the lock of a connection being torn down is not a wait tests replay).
  // A lock handed over at the moment the wait gives up is kept, never lost.
  awaitable<bool> LockUntil(asio::steady_timer::time_point deadline) {
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    auto w = std::make_shared<Waiter>(ex_);
    w->timer.expires_at(deadline);
    waiters_.push_back(w);
    co_await w->timer.async_wait(use_nothrow);
    if (w->granted) co_return true;
    std::erase(waiters_, w);
    co_return false;
  }

  void Unlock() {
    while (!waiters_.empty()) {
      auto w = waiters_.front();
      waiters_.pop_front();
      // hand the lock over; it stays locked
      w->granted = true;
      w->timer.cancel();
      return;
    }
    locked_ = false;
  }

  // Holds the lock for a scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace orv::platform
