// Placement of connections on the runtime's I/O contexts.
#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace orv::platform {
namespace {

size_t total(const std::vector<size_t>& v) { return std::accumulate(v.begin(), v.end(), size_t{0}); }

size_t spread(const std::vector<size_t>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

// The index of `ex`'s context in ConnectionsPerContext, found by counting
// one connection there.
size_t indexOf(const IoExec& ex) {
  const auto before = ConnectionsPerContext();
  auto share = CountConnection(ex);
  const auto after = ConnectionsPerContext();
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i] + 1) return i;
  }
  ADD_FAILURE() << "no context counted the connection";
  return 0;
}

TEST(RuntimeTest, ConnectionsSpreadEvenlyAndLeaveWhenTheirPlacesAreDropped) {
  const size_t n = IoThreads();
  ASSERT_GE(n, 2u);
  ASSERT_EQ(total(ConnectionsPerContext()), 0u);

  // placed one after another, before any of them runs: evenly, every
  // context takes its share before any takes two more
  std::vector<Place> held;
  for (size_t i = 0; i < 3 * n; ++i) {
    held.push_back(PlaceConnection());
    EXPECT_LE(spread(ConnectionsPerContext()), 1u) << "after " << i + 1 << " places";
  }
  EXPECT_EQ(ConnectionsPerContext(), std::vector<size_t>(n, 3));

  // the places of one context go: the next connections go there
  const size_t emptied = indexOf(held.front().ex);
  std::erase_if(held, [&](const Place& p) { return indexOf(p.ex) == emptied; });
  EXPECT_EQ(ConnectionsPerContext()[emptied], 0u);
  for (int i = 0; i < 3; ++i) {
    held.push_back(PlaceConnection());
    EXPECT_EQ(indexOf(held.back().ex), emptied);
  }
  EXPECT_EQ(ConnectionsPerContext(), std::vector<size_t>(n, 3));

  // a copy of a share (a spare handed to its dial) counts once, until the
  // last copy goes
  std::shared_ptr<void> copy = held.back().share;
  held.pop_back();
  EXPECT_EQ(ConnectionsPerContext()[emptied], 3u);
  copy.reset();
  EXPECT_EQ(ConnectionsPerContext()[emptied], 2u);

  held.clear();
  EXPECT_EQ(ConnectionsPerContext(), std::vector<size_t>(n, 0));
}

TEST(RuntimeTest, CountConnectionCountsOnlyOnTheRuntimesOwnContexts) {
  const IoExec ex = NextExecutor();
  const size_t i = indexOf(ex);
  {
    auto share = CountConnection(ex);
    ASSERT_TRUE(share);
    EXPECT_EQ(ConnectionsPerContext()[i], 1u);
    // the next connection goes elsewhere
    Place p = PlaceConnection();
    EXPECT_NE(indexOf(p.ex), i);
  }
  EXPECT_EQ(total(ConnectionsPerContext()), 0u);

  asio::io_context foreign;
  EXPECT_FALSE(CountConnection(foreign.get_executor()));
  EXPECT_EQ(total(ConnectionsPerContext()), 0u);
}

TEST(RuntimeTest, PlacesTakenAndDroppedOnManyThreadsAtOnceBalanceOut) {
  // Placements at the same moment may see the same least loaded context,
  // so the spread can be one off per placer, never more; no count is lost.
  constexpr int kThreads = 8, kEach = 50;
  const size_t n = IoThreads();
  std::atomic<int> placed{0};
  std::atomic<bool> checked{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<Place> mine;
      // churn first: places taken and dropped while the others do the same
      for (int i = 0; i < 1000; ++i) {
        mine.push_back(PlaceConnection());
        if (mine.size() > 3) mine.erase(mine.begin());
      }
      mine.clear();
      for (int i = 0; i < kEach; ++i) mine.push_back(PlaceConnection());
      ++placed;
      while (!checked) std::this_thread::yield();
    });
  }
  while (placed < kThreads) std::this_thread::yield();
  const auto held = ConnectionsPerContext();
  checked = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(total(held), size_t{kThreads * kEach});
  EXPECT_LE(spread(held), size_t{kThreads});
  EXPECT_EQ(ConnectionsPerContext(), std::vector<size_t>(n, 0));
}

}  // namespace
}  // namespace orv::platform
