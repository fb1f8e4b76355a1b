// The one seam through which all waiting goes: back-off pauses, keep-alive
// intervals, quiet periods, deadlines and retry pauses. Production code uses
// the real clock; unit tests install a FakeClock and move time by hand, so
// that minute-long sequences run in milliseconds.
//
// Two times: the wall clock (Now) for timestamps only, and the monotonic
// clock (Mono) for every deadline and interval, so that a step of the
// system's clock neither stretches a time-out nor ends a healthy connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/asio.hpp"

namespace orv::platform {

using Duration = std::chrono::nanoseconds;
// A wall-clock time: timestamps (logs, reports, certificate validity).
using TimePoint = std::chrono::system_clock::time_point;
// A monotonic time: deadlines, retry times, last signs of life.
using Deadline = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual TimePoint Now() = 0;
  // The current monotonic time.
  virtual Deadline Mono() = 0;
  // Blocks the calling thread for `d`.
  virtual void Sleep(Duration d) = 0;
  // Suspends the calling coroutine for `d`. Returns true when the time has
  // passed and false when the wait was cancelled (for example by the losing
  // side of an || of awaitables).
  virtual awaitable<bool> AsyncSleep(Duration d) = 0;
};

// The process's clock.
Clock& GetClock();
// Installs `c` as the process's clock; nullptr restores the real clock.
void SetClockForTesting(Clock* c);

// Shorthands over GetClock().
inline TimePoint Now() { return GetClock().Now(); }
inline Deadline Mono() { return GetClock().Mono(); }
// The time left until `d` (zero when it has passed).
inline Duration Until(Deadline d) {
  return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(d - Mono()));
}
inline awaitable<bool> Sleep(Duration d) { return GetClock().AsyncSleep(d); }

// A clock whose time moves only when the test says so: both times move
// together. Sleepers still waiting when it is destroyed are woken (their
// sleep reports cancellation).
class FakeClock final : public Clock {
 public:
  FakeClock();
  explicit FakeClock(TimePoint start);
  ~FakeClock() override;

  TimePoint Now() override;
  Deadline Mono() override;
  void Sleep(Duration d) override;
  awaitable<bool> AsyncSleep(Duration d) override;

  // Moves time forward by `d` and wakes every sleeper whose time has come.
  void Advance(Duration d);
  // Moves time to the earliest pending deadline (if any) and wakes its
  // sleepers; returns the time moved.
  Duration AdvanceToNextDeadline();
  // Number of sleepers currently waiting.
  size_t Sleepers();
  // Waits, in real time and for at most `timeout`, until at least `n`
  // sleepers wait. Returns false on time-out.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Every duration asked for so far, in order (both blocking and async).
  std::vector<Duration> Requested();

 private:
  struct Waiter;
  struct Shared;
  // The state lives apart from the clock object, so that a sleeper that
  // resumes after the clock is gone touches nothing freed.
  std::shared_ptr<Shared> s_;
};

}  // namespace orv::platform
