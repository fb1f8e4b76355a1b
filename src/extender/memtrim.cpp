#include "extender/memtrim.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>

#include "misc/mutex.hpp"
#include "platform/asio.hpp"
#include "platform/runtime.hpp"

namespace orv::extender {

namespace {

std::atomic<size_t> live{0};  // relays and UDP flows of the process
std::atomic<size_t> peak{0};  // the most since the last look
std::atomic<bool> checkPending{false};

misc::Mutex hooksMu;
std::function<HeapUse()> probeHook GUARDED_BY(hooksMu);
std::function<void()> trimHook GUARDED_BY(hooksMu);

HeapUse heapUse() {
  {
    misc::MutexLock lk(hooksMu);
    if (probeHook) return probeHook();
  }
  const struct mallinfo2 mi = ::mallinfo2();
  return HeapUse{mi.fordblks, mi.uordblks};
}

void trim() {
  {
    misc::MutexLock lk(hooksMu);
    if (trimHook) {
      trimHook();
      return;
    }
  }
  ::malloc_trim(0);
}

void check() {
  peak.store(live.load());
  checkPending.store(false);
  if (ShouldTrim(heapUse())) trim();
}

}  // namespace

bool ShouldTrim(const HeapUse& u) { return u.freeBytes >= kTrimFreeBytes && u.freeBytes > u.usedBytes; }

void ConnectionOpened() {
  const size_t n = live.fetch_add(1) + 1;
  size_t p = peak.load();
  while (n > p && !peak.compare_exchange_weak(p, n)) {}
}

void ConnectionEnded() {
  const size_t n = live.fetch_sub(1) - 1;
  const size_t p = peak.load();
  if (p < kTrimAfterPeak || n > p / 2 || checkPending.exchange(true)) return;
  // (a timer of the real clock, what the allocator holds being no test's
  // time, on an I/O context: the look and the trim then run on the pool for
  // blocking work, as they hold the allocator's locks for a while)
  auto timer = std::make_shared<asio::steady_timer>(platform::IoExecutor(), kTrimCheckDelay);
  timer->async_wait([timer](const boost::system::error_code&) { asio::post(platform::BlockingPool(), check); });
}

void SetHeapHooksForTesting(std::function<HeapUse()> probe, std::function<void()> trimFn) {
  misc::MutexLock lk(hooksMu);
  probeHook = std::move(probe);
  trimHook = std::move(trimFn);
}

}  // namespace orv::extender
