// Handing memory the process no longer uses back to the system. The
// allocator keeps what is freed in its arenas (one per thread that
// allocated) for reuse; after a burst of relays or UDP flows that is hundreds
// of MiB that resident memory never loses. So when the connections (relays
// and UDP flows) of the process have fallen to half the most there were
// since the last look, at least 64, the allocator is looked at a second
// later (one look for all that end meanwhile) and trimmed when it holds much
// that is free. The look walks the allocator's free lists under its locks
// (milliseconds with hundreds of MiB free), so it is not made for every
// connection that ends while others keep coming.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace orv::extender {

struct HeapUse {
  size_t freeBytes = 0;  // held by the allocator, free
  size_t usedBytes = 0;  // handed out
};

// Trimmed at this much free memory or more, when more is free than in use
// (while most of what is free will be reused soon, it is kept).
inline constexpr size_t kTrimFreeBytes = size_t{32} << 20;
bool ShouldTrim(const HeapUse& u);

// The fewest connections at their peak for their end to be looked at.
inline constexpr size_t kTrimAfterPeak = 64;
// How long after that the allocator is looked at.
inline constexpr std::chrono::milliseconds kTrimCheckDelay{1000};

// A relay or a UDP flow has begun; it has ended, and what it held is free.
void ConnectionOpened();
void ConnectionEnded();

// Replaces the allocator's figures (mallinfo2) and its trim (malloc_trim) in
// tests; empty functions restore them.
void SetHeapHooksForTesting(std::function<HeapUse()> probe, std::function<void()> trim);

}  // namespace orv::extender
