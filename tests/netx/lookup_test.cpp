// Name look-ups against a resolver that answers only when the test lets it:
// a look-up whose caller gave up never runs, the queue of each lane is
// bounded, and the control sessions' lane, address literals and names of
// the hosts file never wait behind a burst of dials.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "netx/dial.hpp"
#include "netx/hostsfile.hpp"
#include "netx/lookup.hpp"
#include "platform/runtime.hpp"
#include "fake_resolver.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using netx::LookupLane;
using testsupport::WaitFor;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using testsupport::FakeResolver;

using Future = std::future<Result<Endpoints>>;

Future lookUp(const std::string& host, LookupLane lane = LookupLane::Dial, platform::Duration limit = 30s) {
  return testsupport::StartLookup(host, "443", lane, limit);
}

// A look-up that its caller abandons after `after`, by cancelling it.
std::future<bool> lookUpAndCancel(const std::string& host, std::chrono::milliseconds after) {
  auto strand = asio::make_strand(platform::NextExecutor());
  return asio::co_spawn(
      strand,
      [host, after]() -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, after);
        auto r = co_await (netx::Lookup(host, "443", LookupLane::Dial, 30s) || t.async_wait(use_nothrow));
        co_return r.index() == 1;
      },
      asio::use_future);
}

bool settled(LookupLane lane) {
  const auto s = netx::LookupLaneStateOf(lane);
  return s.waiting == 0 && s.running == 0 && s.held == 0;
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitFor([] { return settled(LookupLane::Dial) && settled(LookupLane::Control); }, 30s))
        << "look-ups of an earlier test are still held";
    install();
  }
  void TearDown() override {
    stuck_.reset();
    EXPECT_TRUE(WaitFor([] { return settled(LookupLane::Dial) && settled(LookupLane::Control); }, 30s))
        << "look-ups still held after the resolver answered";
    netx::SetResolverForTesting(nullptr);
  }
  void install() {
    fake_ = std::make_shared<FakeResolver>();
    testsupport::UseFakeResolver(fake_);
    stuck_ = std::make_unique<testsupport::StuckDials>(fake_);
  }

  std::shared_ptr<FakeResolver> fake_;
  std::unique_ptr<testsupport::StuckDials> stuck_;
};

TEST_F(LookupTest, ALookUpWhoseCallerGaveUpIsNeverRun) {
  struct Case {
    const char* name;
    bool cancel;  // else the look-up's own time limit passes
  };
  for (const Case c : {Case{"time limit", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stuck_->OccupyThreads());
    const std::string prefix = std::string("late-") + (c.cancel ? "c-" : "t-");
    constexpr int kLate = 40;
    std::vector<Future> timed;
    std::vector<std::future<bool>> cancelled;
    for (int i = 0; i < kLate; ++i) {
      const std::string name = prefix + std::to_string(i);
      if (c.cancel) {
        cancelled.push_back(lookUpAndCancel(name, 200ms));
      } else {
        timed.push_back(lookUp(name, LookupLane::Dial, 300ms));
      }
    }
    for (auto& f : timed) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      auto r = f.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "i/o timeout");
    }
    for (auto& f : cancelled) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(f.get()) << "the look-up ended before its caller gave up";
    }
    // the abandoned look-ups leave the queue while every thread is still busy
    EXPECT_TRUE(WaitFor([] { return netx::LookupLaneStateOf(LookupLane::Dial).waiting == 0; }, 10s))
        << netx::LookupLaneStateOf(LookupLane::Dial).waiting << " abandoned look-ups still queued";
    ASSERT_TRUE(stuck_->Release());
    // a look-up made now is answered, and by then the resolver would have
    // seen any abandoned look-up that a thread ran
    auto after = lookUp(prefix + "after");
    ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(after.get());
    EXPECT_EQ(fake_->CallsStartingWith(prefix), 1u) << "abandoned look-ups were run";
    ASSERT_TRUE(WaitFor([] { return settled(LookupLane::Dial); }, 30s));
    install();
  }
}

TEST_F(LookupTest, ABurstOfDialsFillsOnlyItsOwnBoundedLane) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("hosts"), "127.0.0.5 files.test\n");
  testsupport::WriteFile(dir.file("nsswitch.conf"), "hosts: files dns\n");
  netx::SetNameFilesForTesting(dir.file("hosts"), dir.file("nsswitch.conf"));
  struct Restore {
    ~Restore() { netx::SetNameFilesForTesting("", ""); }
  } restore;
  ASSERT_TRUE(stuck_->OccupyThreads());
  ASSERT_TRUE(stuck_->FillQueue()) << netx::LookupLaneStateOf(LookupLane::Dial).waiting;

  struct Case {
    const char* host;
    LookupLane lane;
    const char* error;    // expected error text; nullptr: answered
    const char* address;  // the first address when answered
  };
  const Case cases[] = {
      {"one-too-many.test", LookupLane::Dial, "too many look-ups waiting for the resolver", nullptr},
      {"server.test", LookupLane::Control, nullptr, "127.0.0.1"},
      {"127.0.0.1", LookupLane::Dial, nullptr, "127.0.0.1"},
      {"127.1", LookupLane::Dial, nullptr, "127.0.0.1"},
      {"files.test", LookupLane::Dial, nullptr, "127.0.0.5"},
      {"FILES.test", LookupLane::Control, nullptr, "127.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto start = std::chrono::steady_clock::now();
    auto f = lookUp(c.host, c.lane);
    // at once: well before any time limit
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << "the look-up waited behind the dials";
    auto r = f.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->front().address().to_string(), c.address);
      EXPECT_EQ(r->front().port(), 443);
    }
  }
  // the control lane's own threads ran its look-up; literals and names of
  // the hosts file reach no resolver
  EXPECT_EQ(fake_->LanesOf("server.test"), std::vector<LookupLane>{LookupLane::Control});
  EXPECT_EQ(fake_->CallsStartingWith("127."), 0u);
  EXPECT_TRUE(fake_->LanesOf("files.test").empty());
  EXPECT_TRUE(fake_->LanesOf("FILES.test").empty());
  // a dial reports the bound in its own words
  auto dial = asio::co_spawn(platform::NextExecutor(), netx::ConnectTCP("one-too-many.test", "22"), asio::use_future);
  ASSERT_EQ(dial.wait_for(3s), std::future_status::ready);
  auto d = dial.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "dial tcp: lookup one-too-many.test: too many look-ups waiting for the resolver");

  // the queued look-ups are answered once the resolver is
  ASSERT_TRUE(stuck_->Release());
  for (auto& f : stuck_->Futures()) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), netx::ErrorText(asio::error::host_not_found));
  }
}

}  // namespace
}  // namespace orv
