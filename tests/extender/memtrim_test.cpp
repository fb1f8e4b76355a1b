// When the allocator's free memory is handed back: at 32 MiB free or more,
// and only when more is free than in use; looked at after connections end
// in bulk.
#include "extender/memtrim.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "testsupport.hpp"

namespace orv {
namespace {

using extender::HeapUse;
using namespace std::chrono_literals;
using extender::kTrimFreeBytes;

TEST(MemoryTrim, MuchFreeAndMoreFreeThanInUse) {
  constexpr size_t MiB = size_t{1} << 20;
  struct Case {
    const char* name;
    HeapUse heap;
    bool trim;
  };
  const Case cases[] = {
      {"nothing free", {0, 0}, false},
      {"just below the threshold", {kTrimFreeBytes - 1, 1 * MiB}, false},
      {"at the threshold", {kTrimFreeBytes, 1 * MiB}, true},
      {"after a burst", {180 * MiB, 20 * MiB}, true},
      {"busy: less free than in use", {100 * MiB, 300 * MiB}, false},
      {"as much free as in use", {64 * MiB, 64 * MiB}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extender::ShouldTrim(c.heap), c.trim);
  }
}

// Connections that end in bulk are followed by one look at the allocator.
TEST(MemoryTrim, ABulkEndIsLookedAt) {
  std::atomic<int> looks{0}, trims{0};
  extender::SetHeapHooksForTesting(
      [&] {
        ++looks;
        return HeapUse{kTrimFreeBytes, 0};
      },
      [&] { ++trims; });
  const size_t n = extender::kTrimAfterPeak;
  for (size_t i = 0; i < n; ++i) extender::ConnectionOpened();
  for (size_t i = 0; i < n; ++i) extender::ConnectionEnded();
  EXPECT_TRUE(testsupport::WaitFor([&] { return trims.load() == 1; }, 10s));
  EXPECT_GE(looks.load(), 1);
  extender::SetHeapHooksForTesting({}, {});
}

}  // namespace
}  // namespace orv
