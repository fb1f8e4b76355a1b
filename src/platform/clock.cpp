#include "platform/clock.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace orv::platform {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  awaitable<bool> AsyncSleep(Duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    auto [ec] = co_await t.async_wait(use_nothrow);
    co_return !ec;
  }
};

RealClock& realClock() {
  static RealClock c;
  return c;
}

std::atomic<Clock*> current{nullptr};

}  // namespace

Clock& GetClock() {
  Clock* c = current.load(std::memory_order_acquire);
  return c ? *c : realClock();
}

void SetClockForTesting(Clock* c) { current.store(c, std::memory_order_release); }

// One sleeper. Async sleepers park on a timer that never expires by itself;
// the fake clock cancels it (on the timer's executor) when their time comes.
struct FakeClock::Waiter {
  TimePoint deadline;
  bool fired = false;
  bool done = false;             // the async sleeper has resumed
  asio::steady_timer* timer = nullptr;
  asio::any_io_executor ex;
};

FakeClock::FakeClock() : FakeClock(TimePoint(std::chrono::seconds(1'700'000'000))) {}
FakeClock::FakeClock(TimePoint start) : now_(start) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard lk(m_);
  return now_;
}

void FakeClock::Sleep(Duration d) {
  std::unique_lock lk(m_);
  requested_.push_back(d);
  auto w = std::make_shared<Waiter>();
  w->deadline = now_ + d;
  if (d <= Duration::zero()) return;
  waiters_.push_back(w);
  cv_.notify_all();
  cv_.wait(lk, [&] { return w->fired; });
}

awaitable<bool> FakeClock::AsyncSleep(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(m_);
    requested_.push_back(d);
    w->deadline = now_ + d;
    if (d <= Duration::zero()) co_return true;
    w->timer = &timer;
    w->ex = ex;
    waiters_.push_back(w);
    cv_.notify_all();
  }
  co_await timer.async_wait(use_nothrow);
  bool fired;
  {
    std::lock_guard lk(m_);
    w->done = true;
    fired = w->fired;
    std::erase(waiters_, w);
    cv_.notify_all();
  }
  co_return fired;
}

void FakeClock::fireDueLocked() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto w = *it;
    if (w->deadline > now_ || w->fired) {
      ++it;
      continue;
    }
    w->fired = true;
    if (w->timer) {
      // the sleeper removes itself when it resumes
      asio::post(w->ex, [this, w] {
        std::lock_guard lk(m_);
        if (!w->done) w->timer->cancel();
      });
      ++it;
    } else {
      it = waiters_.erase(it);
    }
  }
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(m_);
  now_ += d;
  fireDueLocked();
}

Duration FakeClock::AdvanceToNextDeadline() {
  std::lock_guard lk(m_);
  std::optional<TimePoint> next;
  for (auto& w : waiters_) {
    if (!w->fired && (!next || w->deadline < *next)) next = w->deadline;
  }
  if (!next) return Duration::zero();
  const Duration moved = std::max(Duration::zero(), *next - now_);
  now_ = std::max(now_, *next);
  fireDueLocked();
  return moved;
}

size_t FakeClock::Sleepers() {
  std::lock_guard lk(m_);
  return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [](auto& w) { return !w->fired; }));
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [](auto& w) { return !w->fired; })) >= n;
  });
}

std::vector<Duration> FakeClock::Requested() {
  std::lock_guard lk(m_);
  return requested_;
}

}  // namespace orv::platform
