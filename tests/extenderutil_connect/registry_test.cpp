// The back-off of one instance and the process-wide app-id registry.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>

#include "extenderutil/connect.hpp"
#include "fakes.hpp"
#include "logging/logging.hpp"
#include "stderr_capture.hpp"

namespace orv::connecttest {
namespace {

using orv::testing::Count;
using orv::testing::CountContaining;
using orv::testing::StderrCapture;

using namespace std::chrono_literals;
using extenderutil::clientInstance;
using extenderutil::DeleteAppId;
using extenderutil::FormatAppIds;
using extenderutil::SnapshotAppIds;
using extenderutil::StoreAppId;

class ClockScope {
 public:
  ClockScope() { platform::SetClockForTesting(&clock); }
  ~ClockScope() { platform::SetClockForTesting(nullptr); }
  platform::FakeClock clock;
};

struct BackoffCase {
  unsigned start;  // errorCount before
  unsigned n;      // added
  int delay;       // seconds; the message is logged exactly when the count is at most 10
};

TEST(Backoff, DelayDoublesFromTwoSecondsUpToAMinuteAndStopsAfterTen) {
  const BackoffCase cases[] = {
      {0, 1, 2},  {1, 1, 4},  {2, 1, 8},  {3, 1, 16}, {4, 1, 32},  {5, 1, 60}, {6, 1, 60},
      {9, 1, 60}, {10, 1, 0}, {11, 1, 0}, {0, 3, 8},  {0, 10, 60}, {0, 11, 0}, {4, 7, 0},
  };
  ClockScope cs;
  logging::SetLoggingLevel("INFO");
  for (const auto& c : cases) {
    const unsigned count = c.start + c.n;
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " + " << c.n);
    StderrCapture log;
    clientInstance inst("1", nullptr);
    {
      misc::MutexLock lk(inst.m);
      inst.errorCount = c.start;
      inst.incErrorCountLocked(c.n);
    }
    EXPECT_EQ(inst.getErrorCount(), count);
    EXPECT_EQ(inst.getNextRetry(), cs.clock.Mono() + std::chrono::seconds(c.delay));
    const size_t lines = CountContaining(log.Lines(), "INFO", "Waiting ");
    if (count <= 10) {
      EXPECT_EQ(lines, 1u);
      EXPECT_EQ(Count(log.Lines(), "INFO", Sprintf("Waiting %d sec before reconnect attempt %d", c.delay, count)), 1u);
    } else {
      EXPECT_EQ(lines, 0u);
    }
    cs.clock.Advance(1s);
  }
}

TEST(Backoff, NextRetryIsZeroWhileRunning) {
  ClockScope cs;
  clientInstance inst("1", nullptr);
  {
    misc::MutexLock lk(inst.m);
    inst.incErrorCountLocked(1);
    inst.running = true;
  }
  EXPECT_EQ(inst.getNextRetry(), platform::Deadline{});
  {
    misc::MutexLock lk(inst.m);
    inst.running = false;
  }
  EXPECT_EQ(inst.getNextRetry(), cs.clock.Mono() + 2s);
}

// ---- registry ----

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { extenderutil::ResetAppIdsForTesting(); }
  void TearDown() override { extenderutil::ResetAppIdsForTesting(); }
  std::shared_ptr<clientInstance> Instance(const std::string& id) {
    return std::make_shared<clientInstance>(
        id, std::make_shared<FakeConn>(id, std::nullopt, asio::any_io_executor(io.get_executor()), 0, Error()));
  }
  asio::io_context io;
};

TEST_F(RegistryTest, FormatAppIdsCountsTheEntriesOfOneProtocol) {
  EXPECT_EQ(FormatAppIds("rdp-proxy"), "0");
  StoreAppId(*Instance("x"), "rdp-proxy", Cookie{"AWSALB", "abc"});
  EXPECT_EQ(FormatAppIds("rdp-proxy"), "1 [AWSALB=abc]");
  StoreAppId(*Instance("y"), "rdp-proxy", std::nullopt);
  StoreAppId(*Instance("z"), "ssh-proxy", Cookie{"LB", "z"});
  const std::string two = FormatAppIds("rdp-proxy");
  EXPECT_TRUE(two == "2 [AWSALB=abc,No cookie]" || two == "2 [No cookie,AWSALB=abc]") << two;
  EXPECT_EQ(FormatAppIds("ssh-proxy"), "1 [LB=z]");
  EXPECT_EQ(FormatAppIds("ssh-mitm"), "0");
  EXPECT_EQ(FormatAppIds(""), "0");

  DeleteAppId("x");
  EXPECT_EQ(FormatAppIds("rdp-proxy"), "1 [No cookie]");
  DeleteAppId("x");  // absent: nothing happens
  DeleteAppId("y");
  EXPECT_EQ(FormatAppIds("rdp-proxy"), "0");
  EXPECT_EQ(FormatAppIds("ssh-proxy"), "1 [LB=z]");
}

TEST_F(RegistryTest, EntriesAreKeyedByAppIdAloneAndTheLastStoreWins) {
  auto first = Instance("same");
  auto second = Instance("same");
  StoreAppId(*first, "ssh-proxy", Cookie{"LB", "1"});
  StoreAppId(*second, "rdp-mitm", Cookie{"LB", "2"});
  auto all = SnapshotAppIds();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("same").Protocol, "rdp-mitm");
  EXPECT_EQ(all.at("same").CookieValue, "LB=2");
  EXPECT_EQ(all.at("same").ClientInstance.conn, second->conn);
  EXPECT_EQ(FormatAppIds("ssh-proxy"), "0");
  EXPECT_EQ(FormatAppIds("rdp-mitm"), "1 [LB=2]");
}

TEST_F(RegistryTest, AnEntryHoldsACopyOfTheCountersAndTheSharedConnection) {
  ClockScope cs;
  auto inst = Instance("a");
  {
    misc::MutexLock lk(inst->m);
    inst->incErrorCountLocked(3);
    inst->running = true;
  }
  StoreAppId(*inst, "extender-service", std::nullopt);
  {
    misc::MutexLock lk(inst->m);
    inst->errorCount = 0;
    inst->running = false;
  }
  auto all = SnapshotAppIds();
  ASSERT_EQ(all.count("a"), 1u);
  const auto& snap = all.at("a").ClientInstance;
  EXPECT_EQ(snap.serviceIdentifier, "a");
  EXPECT_EQ(snap.errorCount, 3u);
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.nextRetry, cs.clock.Mono() + 8s);
  EXPECT_EQ(snap.conn, inst->conn);
  EXPECT_EQ(all.at("a").CookieValue, "");
  EXPECT_EQ(FormatAppIds("extender-service"), "1 [No cookie]");
}

}  // namespace
}  // namespace orv::connecttest
