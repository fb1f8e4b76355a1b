// The connection supervisor on a fake clock: back-off, giving up, the process
// exit outside HA mode, the reconnect after a dropped session, and in HA mode
// the resolve, drop, verify and refresh paths with the registry and the
// session board they keep.
//
// The handlers run on an io_context of the test with three threads; the test
// moves the fake clock only while a handler waits with both its timers armed
// and has taken every report of a finished Run (see Harness::WaitIdle).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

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
using extenderutil::ClientConnectParameters;
using extenderutil::ErrMismatchingAppID;
using extenderutil::FormatAppIds;
using extenderutil::HandlerPass;
using extenderutil::SnapshotAppIds;
using TimePoint = platform::Deadline;

constexpr const char* kAllGone = "All client connections disconnected from Orvane server";

std::vector<std::chrono::seconds> Gaps(const std::vector<TimePoint>& times) {
  std::vector<std::chrono::seconds> out;
  for (size_t i = 1; i < times.size(); ++i) {
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(times[i] - times[i - 1]));
  }
  return out;
}

// The parts of a FormatAppIds text: the count and the set of cookie texts.
std::pair<std::string, std::multiset<std::string>> SplitAppIds(const std::string& s) {
  const size_t open = s.find(" [");
  if (open == std::string::npos || s.back() != ']') return {s, {}};
  std::multiset<std::string> items;
  const std::string inner = s.substr(open + 2, s.size() - open - 3);
  size_t i = 0;
  for (;;) {
    const size_t c = inner.find(',', i);
    items.insert(inner.substr(i, c == std::string::npos ? std::string::npos : c - i));
    if (c == std::string::npos) break;
    i = c + 1;
  }
  return {s.substr(0, open), items};
}

// "instance:state" of every instance of `service` on the session board.
std::vector<std::string> BoardStates(const std::string& service) {
  std::vector<std::string> out;
  for (const auto& s : extenderutil::Sessions().Snapshot().services) {
    if (s.service != service) continue;
    for (const auto& i : s.instances)
      out.push_back(i.instance + ":" + std::string(extenderutil::SessionStateName(i.state)));
  }
  return out;
}

// The board's status of the one instance of `service`.
extenderutil::SessionStatus BoardStatus(const std::string& service) {
  for (const auto& s : extenderutil::Sessions().Snapshot().services) {
    if (s.service == service && s.instances.size() == 1) return s.instances[0];
  }
  ADD_FAILURE() << "no single instance of " << service << " on the board";
  return {};
}

// The last element, or a default value when there is none.
template <class T>
T Last(const std::vector<T>& v) {
  return v.empty() ? T{} : v.back();
}

const extenderutil::ClientInstanceSnapshot* Find(const HandlerPass& p, const std::string& id) {
  for (auto& i : p.Instances) {
    if (i.serviceIdentifier == id) return &i;
  }
  return nullptr;
}

bool AllRunning(const HandlerPass& p, size_t n) {
  return p.Instances.size() == n &&
         std::all_of(p.Instances.begin(), p.Instances.end(), [](auto& i) { return i.running; });
}

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetLoggingLevel("DEBUG");
    platform::SetClockForTesting(&clock_);
    extenderutil::ResetAppIdsForTesting();
    extenderutil::ResetSessionsForTesting();
    extenderutil::SetStatusReportingStarter([this] { ++starters_; });
    extenderutil::SetProcessExitHookForTesting([this](const std::string& m) {
      std::lock_guard lk(m_);
      exits_.push_back(m);
    });
    extenderutil::SetHandlerPassObserverForTesting([this](const HandlerPass& p) {
      std::lock_guard lk(m_);
      passes_.push_back(p);
    });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    t0_ = clock_.Mono();
  }

  void TearDown() override {
    extenderutil::StopHandlersForTesting();
    for (auto& f : factories_) f->CloseAll();
    guard_.reset();
    if (!Eventually([&] { return io_.stopped(); }, 10s)) {
      ADD_FAILURE() << "handler tasks did not end";
      io_.stop();
    }
    for (auto& t : threads_) t.join();
    extenderutil::SetHandlerPassObserverForTesting(nullptr);
    extenderutil::SetProcessExitHookForTesting(nullptr);
    extenderutil::SetStatusReportingStarter(nullptr);
    platform::SetClockForTesting(nullptr);
    extenderutil::ResetAppIdsForTesting();
    extenderutil::ResetSessionsForTesting();
    logging::SetLoggingLevel("INFO");
  }

  std::shared_ptr<FakeFactory> NewFactory() {
    auto f = std::make_shared<FakeFactory>(io_.get_executor());
    factories_.push_back(f);
    return f;
  }

  void Start(std::vector<ClientConnectParameters> params) {
    extenderutil::Connect(std::move(params), io_.get_executor());
  }

  // Waits until the newest pass of the handler of `protocol` satisfies
  // `pred`, the handler has taken the report of every Run of `factory` that
  // has ended, and `sleepers` timers wait on the fake clock (both of this
  // handler's when it is the only one). Returns that pass.
  HandlerPass WaitIdle(const std::string& protocol, FakeFactory& factory,
                       const std::function<bool(const HandlerPass&)>& pred, size_t sleepers = 2) {
    HandlerPass found;
    const bool ok = Eventually([&] {
      size_t n;
      {
        std::lock_guard lk(m_);
        auto it = std::find_if(passes_.rbegin(), passes_.rend(), [&](auto& p) { return p.Protocol == protocol; });
        if (it == passes_.rend()) return false;
        found = *it;
        n = passes_.size();
      }
      if (!pred(found) || found.Reports != factory.RunsEnded() || clock_.Sleepers() != sleepers) return false;
      std::lock_guard lk(m_);
      return passes_.size() == n;
    });
    if (!ok) {
      ADD_FAILURE() << "the handler of " << protocol << " did not reach the expected state; last pass has "
                    << found.Instances.size() << " instances, " << found.Reports << " reports, " << factory.RunsEnded()
                    << " runs ended, " << clock_.Sleepers() << " sleepers";
    }
    return found;
  }

  void AdvanceTo(TimePoint t) {
    ASSERT_GE(t, clock_.Mono());
    clock_.Advance(t - clock_.Mono());
  }

  std::vector<std::string> Exits() {
    std::lock_guard lk(m_);
    return exits_;
  }

  asio::any_io_executor Executor() { return io_.get_executor(); }

  StderrCapture log_;
  platform::FakeClock clock_;
  TimePoint t0_;
  std::atomic<int> starters_{0};

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<FakeFactory>> factories_;
  std::mutex m_;
  std::vector<std::string> exits_;
  std::vector<HandlerPass> passes_;
};

// ---- outside HA mode ----

// The process's own exit: the default hook logs the line at FATAL and ends
// the process with status 1.
TEST(SupervisorDeathTest, GivingUpTheOnlyConnectionOutsideHAEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::FakeClock clock;
        platform::SetClockForTesting(&clock);
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        std::thread t([&] { io.run(); });
        auto factory = std::make_shared<FakeFactory>(io.get_executor());
        factory->SetFailFirst(1000);
        extenderutil::Connect({ClientConnectParameters{nullptr, 0s, factory, "extender-service"}}, io.get_executor());
        for (int i = 0; i < 1000 && clock.WaitForSleepers(2, 2000ms); ++i) clock.AdvanceToNextDeadline();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] .*All client connections disconnected from Orvane server");
}

TEST_F(Harness, ServerDownOutsideHAIsRetriedTenTimesThenTheProcessExits) {
  auto factory = NewFactory();
  factory->SetFailFirst(1000);
  Start({ClientConnectParameters{nullptr, 300s, factory, "extender-service"}});

  const std::vector<int> delays = {2, 4, 8, 16, 32, 60, 60, 60, 60, 60};
  for (unsigned k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    auto pass = WaitIdle("extender-service", *factory, [&](const HandlerPass& p) {
      auto* i = Find(p, "1");
      return i && !i->running && i->errorCount == k;
    });
    // the retry timer is the earlier one; the refresh timer an hour after start
    EXPECT_EQ(pass.Wake - clock_.Mono(), std::chrono::seconds(delays[k - 1]));
    EXPECT_EQ(pass.NextRefresh, t0_ + 1h);
    EXPECT_EQ(Count(log_.Lines(), "INFO", Sprintf("Waiting %d sec before reconnect attempt %d", delays[k - 1], k)), 1u);
    EXPECT_TRUE(Exits().empty());
    AdvanceTo(pass.Wake);
  }

  ASSERT_TRUE(Eventually([&] { return !Exits().empty(); }));
  EXPECT_THAT(Exits(), ::testing::ElementsAre(kAllGone));
  EXPECT_EQ(Count(log_.Lines(), "ERROR", "Connection to Orvane server '1' has permanently failed after 10 retries"),
            1u);
  EXPECT_EQ(CountContaining(log_.Lines(), "INFO", "Waiting "), 10u);

  ASSERT_EQ(factory->Made().size(), 1u);
  auto conn = factory->Made()[0];
  EXPECT_EQ(conn->Fails(), 1);
  const auto runs = conn->RunTimes();
  ASSERT_EQ(runs.size(), 11u);
  EXPECT_EQ(runs[0], t0_);
  std::vector<std::chrono::seconds> want;
  for (int d : delays) want.push_back(std::chrono::seconds(d));
  EXPECT_EQ(Gaps(runs), want);

  EXPECT_EQ(Count(log_.Lines(), "DEBUG", "New client instance: appId '1' cookie ''"), 1u);
  EXPECT_EQ(starters_.load(), 1);
  // nothing is registered outside HA mode
  EXPECT_TRUE(SnapshotAppIds().empty());
  EXPECT_EQ(FormatAppIds("extender-service"), "0");
}

TEST_F(Harness, DroppedSessionIsReconnectedAfterTwoSecondsWithTheBackOffReset) {
  auto factory = NewFactory();
  factory->SetFailFirst(2);  // two failed attempts, then a session
  Start({ClientConnectParameters{nullptr, 0s, factory, "ssh-proxy"}});

  for (unsigned k = 1; k <= 2; ++k) {
    auto pass = WaitIdle("ssh-proxy", *factory, [&](const HandlerPass& p) {
      auto* i = Find(p, "1");
      return i && !i->running && i->errorCount == k;
    });
    AdvanceTo(pass.Wake);
  }
  auto conn = factory->Latest("1");
  ASSERT_TRUE(conn && conn->WaitInSession());
  EXPECT_EQ(Count(log_.Lines(), "INFO", "Waiting 4 sec before reconnect attempt 2"), 1u);

  // an hour of session: both timers of the handler run out meanwhile
  auto serving = WaitIdle("ssh-proxy", *factory, [](const HandlerPass& p) { return AllRunning(p, 1); });
  EXPECT_EQ(serving.Wake, clock_.Mono() + 1h);
  clock_.Advance(1h);
  WaitIdle("ssh-proxy", *factory,
           [&](const HandlerPass& p) { return AllRunning(p, 1) && p.Wake == clock_.Mono() + 1h; });

  const TimePoint dropped = clock_.Mono();
  conn->EndSession(Error());
  auto pass = WaitIdle("ssh-proxy", *factory, [&](const HandlerPass& p) {
    auto* i = Find(p, "1");
    return i && !i->running;
  });
  EXPECT_EQ(Find(pass, "1")->errorCount, 1u);
  EXPECT_EQ(pass.Wake, dropped + 2s);
  EXPECT_EQ(Count(log_.Lines(), "INFO", "Waiting 2 sec before reconnect attempt 1"), 2u);
  AdvanceTo(pass.Wake);
  ASSERT_TRUE(conn->WaitInSession());
  const auto runs = conn->RunTimes();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3], dropped + 2s);
  EXPECT_EQ(factory->Made().size(), 1u);
  EXPECT_TRUE(Exits().empty());
}

TEST_F(Harness, TheSessionBoardFollowsTheInstanceUnderItsServiceName) {
  auto factory = NewFactory();
  factory->SetFailFirst(1);
  factory->SetError(Error::New("Failed to connect: parse \"wss://gw:pw@h.example/ssh-proxy\": bad port"));
  extenderutil::Sessions().Configure({"ssh-proxy"}, {});
  // the endpoint style: the registry's protocol is not the service
  Start({ClientConnectParameters{nullptr, 0s, factory, "extender-service", "ssh-proxy"}});
  auto pass = WaitIdle("extender-service", *factory, [](const HandlerPass& p) {
    auto* i = Find(p, "1");
    return i && !i->running && i->errorCount == 1;
  });
  auto st = BoardStatus("ssh-proxy");
  EXPECT_EQ(st.state, extenderutil::SessionState::Retrying);
  EXPECT_EQ(st.lastError, "Failed to connect: parse \"wss://h.example/ssh-proxy\": bad port");
  EXPECT_EQ(st.since, clock_.Now());
  EXPECT_FALSE(extenderutil::Sessions().Snapshot().Ready());
  EXPECT_TRUE(BoardStates("extender-service").empty());

  clock_.Advance(pass.Wake - clock_.Mono());
  auto conn = factory->Latest("1");
  ASSERT_TRUE(conn && conn->WaitInSession());
  st = BoardStatus("ssh-proxy");
  EXPECT_EQ(st.state, extenderutil::SessionState::Registered);
  EXPECT_EQ(st.since, clock_.Now());
  EXPECT_NE(st.lastError.find("bad port"), std::string::npos);  // the last failure stays on show
  EXPECT_TRUE(extenderutil::Sessions().Snapshot().Ready());

  // the session drops: not ready while it waits to reconnect
  conn->EndSession(Error());
  WaitIdle("extender-service", *factory, [](const HandlerPass& p) {
    auto* i = Find(p, "1");
    return i && !i->running;
  });
  EXPECT_EQ(BoardStatus("ssh-proxy").state, extenderutil::SessionState::Retrying);
  EXPECT_FALSE(extenderutil::Sessions().Snapshot().Ready());
}

TEST_F(Harness, ARunThatEndsMakesTheHandlerRecomputeItsWakeUpAtOnce) {
  auto factory = NewFactory();
  Start({ClientConnectParameters{nullptr, 0s, factory, "rdp-proxy"}});
  ASSERT_TRUE(Eventually([&] { return factory->Latest("1") != nullptr; }));
  auto conn = factory->Latest("1");
  ASSERT_TRUE(conn->WaitInSession());
  auto serving = WaitIdle("rdp-proxy", *factory, [](const HandlerPass& p) { return AllRunning(p, 1); });
  EXPECT_EQ(serving.Wake, t0_ + 1h);

  // the session fails; time does not move, yet the handler wakes and arms its
  // retry timer for 2 s from now instead of sleeping out the hour
  conn->EndSession(Error::New("read: connection reset by peer"));
  auto pass = WaitIdle("rdp-proxy", *factory, [](const HandlerPass& p) {
    auto* i = Find(p, "1");
    return i && !i->running;
  });
  EXPECT_EQ(clock_.Mono(), t0_);
  EXPECT_EQ(pass.Wake, t0_ + 2s);
  EXPECT_EQ(pass.Reports, 1u);
  EXPECT_EQ(clock_.AdvanceToNextDeadline(), 2s);
  ASSERT_TRUE(conn->WaitInSession());
  EXPECT_EQ(Last(conn->RunTimes()), t0_ + 2s);
}

TEST_F(Harness, EveryServiceGetsItsOwnHandlerAndStatusReporting) {
  auto a = NewFactory();
  auto b = NewFactory();
  Start({ClientConnectParameters{nullptr, 0s, a, "ssh-proxy"}, ClientConnectParameters{nullptr, 0s, b, "rdp-mitm"}});
  ASSERT_TRUE(Eventually([&] { return a->Latest("1") && b->Latest("1"); }));
  ASSERT_TRUE(a->Latest("1")->WaitInSession());
  ASSERT_TRUE(b->Latest("1")->WaitInSession());
  EXPECT_EQ(starters_.load(), 2);
  EXPECT_EQ(a->Made().size(), 1u);
  EXPECT_EQ(b->Made().size(), 1u);
  EXPECT_EQ(FormatAppIds("ssh-proxy"), "0");
  EXPECT_EQ(FormatAppIds("rdp-mitm"), "0");
}

// ---- HA mode ----

class HAHarness : public Harness {
 protected:
  void TearDown() override {
    // a verification still held would keep its handler from ending
    if (resolver_) resolver_->ReleaseAll();
    Harness::TearDown();
  }
  void StartHA(int failFirst = 0) {
    factory_ = NewFactory();
    factory_->SetFailFirst(failFirst);
    resolver_ = std::make_shared<FakeResolver>();
    resolver_->SetInstances(three_);
    Start({ClientConnectParameters{resolver_, 300s, factory_, "ssh-mitm"}});
  }
  HandlerPass Idle(const std::function<bool(const HandlerPass&)>& pred) {
    return WaitIdle("ssh-mitm", *factory_, pred);
  }
  std::string Cookies(const std::string& id) {
    auto all = SnapshotAppIds();
    auto it = all.find(id);
    return it == all.end() ? "<absent>" : it->second.CookieValue;
  }
  std::set<std::string> RegisteredIds() {
    std::set<std::string> ids;
    for (auto& [id, info] : SnapshotAppIds()) ids.insert(id);
    return ids;
  }

  const extenderutil::InstanceMap three_ = {{"a", Cookie{"LB", "a"}}, {"b", Cookie{"LB", "b"}}, {"c", std::nullopt}};
  std::shared_ptr<FakeFactory> factory_;
  std::shared_ptr<FakeResolver> resolver_;
};

TEST_F(HAHarness, InstancesFollowTheResolver) {
  StartHA();
  auto pass = Idle([](const HandlerPass& p) { return AllRunning(p, 3); });
  EXPECT_THAT(resolver_->ResolveTimes(), ::testing::ElementsAre(t0_));
  EXPECT_EQ(pass.NextRefresh, t0_ + 300s);
  EXPECT_EQ(pass.Wake, t0_ + 1h);
  EXPECT_THAT(factory_->MadeWith(), ::testing::UnorderedElementsAre(::testing::Pair("a", OptCookie(Cookie{"LB", "a"})),
                                                                    ::testing::Pair("b", OptCookie(Cookie{"LB", "b"})),
                                                                    ::testing::Pair("c", OptCookie())));
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(factory_->Latest(id)->WaitInSession()) << id;
  EXPECT_EQ(Count(log_.Lines(), "DEBUG", "New client instance: appId 'a' cookie 'LB=a'"), 1u);
  EXPECT_EQ(Count(log_.Lines(), "DEBUG", "New client instance: appId 'c' cookie ''"), 1u);

  auto reg = SnapshotAppIds();
  ASSERT_EQ(reg.size(), 3u);
  for (auto id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    auto& info = reg.at(id);
    EXPECT_EQ(info.Protocol, "ssh-mitm");
    EXPECT_EQ(info.ClientInstance.serviceIdentifier, id);
    EXPECT_EQ(info.ClientInstance.conn, factory_->Latest(id));
    EXPECT_TRUE(info.ClientInstance.running);
  }
  EXPECT_EQ(reg.at("a").CookieValue, "LB=a");
  EXPECT_EQ(reg.at("c").CookieValue, "");
  auto [count, items] = SplitAppIds(FormatAppIds("ssh-mitm"));
  EXPECT_EQ(count, "3");
  EXPECT_EQ(items, (std::multiset<std::string>{"LB=a", "LB=b", "No cookie"}));
  EXPECT_EQ(FormatAppIds("ssh-proxy"), "0");

  // the next resolve reports two instances, one with a new cookie
  auto c1 = factory_->Latest("c");
  resolver_->SetInstances({{"a", Cookie{"LB", "a2"}}, {"b", Cookie{"LB", "b"}}});
  AdvanceTo(pass.NextRefresh);
  ASSERT_TRUE(c1->WaitEnded(1));
  pass = Idle([](const HandlerPass& p) { return AllRunning(p, 2) && !Find(p, "c"); });
  EXPECT_EQ(Count(log_.Lines(), "INFO", "Deleting connection 'c'"), 1u);
  EXPECT_EQ(BoardStates("ssh-mitm"), (std::vector<std::string>{"a:registered", "b:registered"}));
  EXPECT_EQ(CountContaining(log_.Lines(), "INFO", "Deleting connection"), 1u);
  EXPECT_EQ(c1->Fails(), 1);
  EXPECT_FALSE(c1->InSession());
  EXPECT_EQ(factory_->Latest("a")->Fails(), 0);
  EXPECT_EQ(RegisteredIds(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(Cookies("a"), "LB=a2");
  EXPECT_EQ(Last(factory_->Latest("a")->SetCookies()), OptCookie(Cookie{"LB", "a2"}));
  EXPECT_EQ(Last(factory_->Latest("b")->SetCookies()), OptCookie(Cookie{"LB", "b"}));
  EXPECT_EQ(pass.NextRefresh, t0_ + 600s);
  // the dropped instance is not reconnected
  EXPECT_EQ(c1->RunTimes().size(), 1u);

  // reported again, it comes back as a new instance
  resolver_->SetInstances({{"a", Cookie{"LB", "a2"}}, {"b", Cookie{"LB", "b"}}, {"c", Cookie{"LB", "c2"}}});
  AdvanceTo(pass.NextRefresh);
  pass = Idle([](const HandlerPass& p) { return AllRunning(p, 3); });
  EXPECT_EQ(factory_->CountMade("c"), 2);
  auto c2 = factory_->Latest("c");
  ASSERT_NE(c2, c1);
  ASSERT_TRUE(c2->WaitInSession());
  EXPECT_EQ(c2->GetSessionCookie(), OptCookie(Cookie{"LB", "c2"}));
  EXPECT_EQ(Cookies("c"), "LB=c2");
  EXPECT_EQ(BoardStates("ssh-mitm"), (std::vector<std::string>{"a:registered", "b:registered", "c:registered"}));
  EXPECT_EQ(factory_->CountMade("a"), 1);
  EXPECT_EQ(c1->RunTimes().size(), 1u);
}

TEST_F(HAHarness, AResolveWithNoInstancesDropsThemAll) {
  StartHA();
  auto pass = Idle([](const HandlerPass& p) { return AllRunning(p, 3); });
  auto before = factory_->Made();

  resolver_->SetInstances({});
  AdvanceTo(pass.NextRefresh);
  for (auto& c : before) ASSERT_TRUE(c->WaitEnded(1)) << c->id();
  pass = Idle([](const HandlerPass& p) { return p.Instances.empty(); });
  for (auto id : {"a", "b", "c"})
    EXPECT_EQ(Count(log_.Lines(), "INFO", Sprintf("Deleting connection '%s'", id)), 1u) << id;
  for (auto& c : before) EXPECT_EQ(c->Fails(), 1) << c->id();
  EXPECT_TRUE(SnapshotAppIds().empty());
  EXPECT_EQ(FormatAppIds("ssh-mitm"), "0");
  // with a resolver an empty map does not end the process
  EXPECT_TRUE(Exits().empty());
  EXPECT_EQ(pass.NextRefresh, t0_ + 600s);

  resolver_->SetInstances({{"b", Cookie{"LB", "b"}}});
  AdvanceTo(pass.NextRefresh);
  pass = Idle([](const HandlerPass& p) { return AllRunning(p, 1); });
  EXPECT_EQ(factory_->CountMade("b"), 2);
  EXPECT_EQ(RegisteredIds(), (std::set<std::string>{"b"}));
}

TEST_F(HAHarness, AFailedResolveChangesNothing) {
  factory_ = NewFactory();
  resolver_ = std::make_shared<FakeResolver>();
  resolver_->SetResolveError(Error::New("failed to resolve HA instances"));
  Start({ClientConnectParameters{resolver_, 300s, factory_, "ssh-mitm"}});

  // the first resolve fails: no instance, no exit, the next one in 300 s
  auto pass = Idle([](const HandlerPass& p) { return p.Instances.empty(); });
  EXPECT_EQ(pass.NextRefresh, t0_ + 300s);
  EXPECT_TRUE(Exits().empty());
  EXPECT_TRUE(factory_->Made().empty());

  resolver_->SetInstances(three_);
  AdvanceTo(pass.NextRefresh);
  pass = Idle([](const HandlerPass& p) { return AllRunning(p, 3); });
  const auto regBefore = SnapshotAppIds();
  std::map<std::string, size_t> cookieCalls;
  for (auto& c : factory_->Made()) cookieCalls[c->id()] = c->SetCookies().size();

  resolver_->SetResolveError(Error::New("failed to resolve HA instances"));
  const TimePoint refreshAt = pass.NextRefresh;
  AdvanceTo(refreshAt);
  pass = Idle([&](const HandlerPass& p) { return AllRunning(p, 3) && p.NextRefresh == refreshAt + 300s; });
  EXPECT_EQ(resolver_->ResolveTimes().size(), 3u);
  EXPECT_EQ(CountContaining(log_.Lines(), "INFO", "Deleting connection"), 0u);
  EXPECT_EQ(factory_->Made().size(), 3u);
  for (auto& c : factory_->Made()) {
    EXPECT_EQ(c->Fails(), 0) << c->id();
    EXPECT_TRUE(c->InSession()) << c->id();
    EXPECT_EQ(c->SetCookies().size(), cookieCalls[c->id()]) << c->id();
  }
  auto regAfter = SnapshotAppIds();
  ASSERT_EQ(regAfter.size(), regBefore.size());
  for (auto& [id, info] : regBefore) {
    EXPECT_EQ(regAfter.at(id).CookieValue, info.CookieValue);
    EXPECT_EQ(regAfter.at(id).ClientInstance.conn, info.ClientInstance.conn);
  }
}

// A retry in HA mode verifies the instance first. The mismatch sentinel (also
// when wrapped) drops the instance and re-resolves 5 s later; any other error,
// even one with the sentinel's text, counts as a failure of the instance.
struct VerifyCase {
  const char* name;
  Error err;
  bool mismatch;
  friend void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }
};

class VerifyTest : public HAHarness, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTest, RetryVerifiesTheInstanceFirst) {
  const VerifyCase& tc = GetParam();
  factory_ = NewFactory();
  factory_->SetFailFirst("a", 1);
  resolver_ = std::make_shared<FakeResolver>();
  resolver_->SetInstances({{"a", Cookie{"LB", "a"}}});
  resolver_->ScriptVerify("a", {tc.err});
  Start({ClientConnectParameters{resolver_, 300s, factory_, "ssh-mitm"}});

  auto pass = Idle([](const HandlerPass& p) {
    auto* i = Find(p, "a");
    return i && !i->running && i->errorCount == 1;
  });
  auto first = factory_->Latest("a");
  EXPECT_EQ(Cookies("a"), "LB=a");
  ASSERT_EQ(pass.Wake, t0_ + 2s);
  AdvanceTo(pass.Wake);
  const TimePoint verifiedAt = t0_ + 2s;

  if (tc.mismatch) {
    factory_->SetFailFirst("a", 0);
    pass = Idle([](const HandlerPass& p) { return p.Instances.empty(); });
    EXPECT_THAT(resolver_->VerifyCalls(), ::testing::ElementsAre(::testing::Pair("a", OptCookie(Cookie{"LB", "a"}))));
    EXPECT_EQ(Count(log_.Lines(), "ERROR", Sprintf("Connection 'a' could not be verified: %v", tc.err)), 1u);
    EXPECT_EQ(first->Fails(), 1);
    EXPECT_EQ(first->RunTimes().size(), 1u);
    EXPECT_TRUE(SnapshotAppIds().empty());
    // an early re-resolve brings the instance back as a new one
    EXPECT_EQ(pass.NextRefresh, verifiedAt + 5s);
    AdvanceTo(pass.NextRefresh);
    pass = Idle([](const HandlerPass& p) { return AllRunning(p, 1); });
    EXPECT_THAT(resolver_->ResolveTimes(), ::testing::ElementsAre(t0_, verifiedAt + 5s));
    EXPECT_EQ(factory_->CountMade("a"), 2);
    EXPECT_NE(factory_->Latest("a"), first);
    EXPECT_EQ(Cookies("a"), "LB=a");
  } else {
    pass = Idle([](const HandlerPass& p) {
      auto* i = Find(p, "a");
      return i && !i->running && i->errorCount == 2;
    });
    EXPECT_EQ(Count(log_.Lines(), "ERROR", Sprintf("Failed to verify connection 'a': %v", tc.err)), 1u);
    EXPECT_EQ(Count(log_.Lines(), "INFO", "Waiting 4 sec before reconnect attempt 2"), 1u);
    EXPECT_EQ(pass.Wake, verifiedAt + 4s);
    // not started, not failed, still registered
    EXPECT_EQ(first->RunTimes().size(), 1u);
    EXPECT_EQ(first->Fails(), 0);
    EXPECT_EQ(Cookies("a"), "LB=a");

    // the next verify succeeds with a refreshed cookie: it is handed to the
    // connection and the registry, and the instance starts
    resolver_->ScriptVerify("a", {OptCookie(Cookie{"LB", "a9"})});
    AdvanceTo(pass.Wake);
    ASSERT_TRUE(first->WaitInSession());
    EXPECT_EQ(Last(first->RunTimes()), verifiedAt + 4s);
    EXPECT_EQ(Last(first->SetCookies()), OptCookie(Cookie{"LB", "a9"}));
    EXPECT_TRUE(Eventually([&] { return Cookies("a") == "LB=a9"; }));
    EXPECT_EQ(factory_->CountMade("a"), 1);
    EXPECT_EQ(resolver_->ResolveTimes().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, VerifyTest,
    ::testing::Values(VerifyCase{"Sentinel", ErrMismatchingAppID(), true},
                      VerifyCase{"WrappedSentinel",
                                 Error::Wrap("verify instance a: mismatching appID", ErrMismatchingAppID()), true},
                      VerifyCase{"SameTextOtherError", Error::New("mismatching appID"), false},
                      VerifyCase{"ProbeFailed", Error::New("unexpected status 503 Service Unavailable"), false}),
    [](const ::testing::TestParamInfo<VerifyCase>& i) { return std::string(i.param.name); });

// Verifications run side by side: while the verification of "a" hangs, "b"
// is verified and started, and the handler goes on serving (a dropped session
// of "b" is retried on time). What "a"'s verification answers when it ends is
// applied, unless a resolve has dropped "a" meanwhile.
struct HeldVerifyCase {
  const char* name;
  bool droppedMeanwhile;
  friend void PrintTo(const HeldVerifyCase& c, std::ostream* os) { *os << c.name; }
};

class HeldVerifyTest : public HAHarness, public ::testing::WithParamInterface<HeldVerifyCase> {};

TEST_P(HeldVerifyTest, AHangingVerificationHoldsNoOtherInstance) {
  const HeldVerifyCase& tc = GetParam();
  factory_ = NewFactory();
  factory_->SetFailFirst(1);  // both fail once: both are due at t0 + 2 s
  resolver_ = std::make_shared<FakeResolver>();
  resolver_->SetInstances({{"a", Cookie{"LB", "a"}}, {"b", Cookie{"LB", "b"}}});
  resolver_->Hold("a", Executor());
  resolver_->ScriptVerify("a", {OptCookie(Cookie{"LB", "a9"})});
  resolver_->ScriptVerify("b", {OptCookie(Cookie{"LB", "b9"}), OptCookie(Cookie{"LB", "b10"})});
  Start({ClientConnectParameters{resolver_, 300s, factory_, "ssh-mitm"}});

  auto pass = Idle([](const HandlerPass& p) {
    return p.Instances.size() == 2 &&
           std::all_of(p.Instances.begin(), p.Instances.end(), [](auto& i) { return !i.running && i.errorCount == 1; });
  });
  ASSERT_EQ(pass.Wake, t0_ + 2s);
  auto a = factory_->Latest("a");
  auto b = factory_->Latest("b");
  AdvanceTo(pass.Wake);

  // "a" (first in order) hangs; "b" is verified and started meanwhile
  ASSERT_TRUE(b->WaitInSession());
  EXPECT_EQ(Last(b->RunTimes()), t0_ + 2s);
  EXPECT_EQ(Last(b->SetCookies()), OptCookie(Cookie{"LB", "b9"}));
  EXPECT_TRUE(Eventually([&] { return Cookies("b") == "LB=b9"; }));
  auto calls = resolver_->VerifyCalls();
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre(::testing::Pair("a", OptCookie(Cookie{"LB", "a"})),
                                                     ::testing::Pair("b", OptCookie(Cookie{"LB", "b"}))));
  EXPECT_EQ(a->RunTimes().size(), 1u);

  // the handler is not held either: a dropped session of "b" is retried 2 s
  // later while "a" still hangs; the hanging one arms no timer of its own
  const TimePoint dropped = clock_.Mono();
  b->EndSession(Error());
  pass = Idle([](const HandlerPass& p) {
    auto* i = Find(p, "b");
    return i && !i->running;
  });
  EXPECT_EQ(pass.Wake, dropped + 2s);
  AdvanceTo(pass.Wake);
  ASSERT_TRUE(Eventually([&] { return b->RunTimes().size() == 3u; }));
  ASSERT_TRUE(b->WaitInSession());
  EXPECT_EQ(Last(b->SetCookies()), OptCookie(Cookie{"LB", "b10"}));
  EXPECT_EQ(a->RunTimes().size(), 1u);
  EXPECT_EQ(a->SetCookies().size(), 0u);

  if (tc.droppedMeanwhile) {
    // the resolve no longer reports "a": it is dropped while its
    // verification hangs, and the late success does not bring it back
    resolver_->SetInstances({{"b", Cookie{"LB", "b10"}}});
    pass = Idle([](const HandlerPass& p) { return p.Instances.size() == 2 && Find(p, "b")->running; });
    AdvanceTo(pass.NextRefresh);
    Idle([](const HandlerPass& p) { return AllRunning(p, 1) && Find(p, "b"); });
    EXPECT_EQ(Count(log_.Lines(), "INFO", "Deleting connection 'a'"), 1u);
    EXPECT_EQ(a->Fails(), 1);
    resolver_->Release("a");
    EXPECT_TRUE(Eventually(
        [&] { return CountContaining(log_.Lines(), "DEBUG", "Verification of connection 'a' ignored") == 1u; }));
    pass = Idle([](const HandlerPass& p) { return AllRunning(p, 1) && Find(p, "b"); });
    EXPECT_EQ(a->RunTimes().size(), 1u);
    EXPECT_EQ(a->SetCookies().size(), 0u);
    EXPECT_EQ(RegisteredIds(), (std::set<std::string>{"b"}));
    EXPECT_EQ(factory_->CountMade("a"), 1);
  } else {
    resolver_->Release("a");
    ASSERT_TRUE(a->WaitInSession());
    EXPECT_EQ(Last(a->RunTimes()), dropped + 2s);
    EXPECT_EQ(Last(a->SetCookies()), OptCookie(Cookie{"LB", "a9"}));
    EXPECT_TRUE(Eventually([&] { return Cookies("a") == "LB=a9"; }));
    Idle([](const HandlerPass& p) { return AllRunning(p, 2); });
    EXPECT_EQ(factory_->CountMade("a"), 1);
  }
  EXPECT_EQ(CountContaining(log_.Lines(), "ERROR", "verif"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, HeldVerifyTest,
                         ::testing::Values(HeldVerifyCase{"ReleasedLater", false},
                                           HeldVerifyCase{"DroppedMeanwhile", true}),
                         [](const ::testing::TestParamInfo<HeldVerifyCase>& i) { return std::string(i.param.name); });

// A verification that finds a mismatch while a resolve is on its way: the
// early re-resolve it asks for is not lost when that resolve ends.
TEST_F(HAHarness, AMismatchDuringAResolveStillGetsItsEarlyReResolve) {
  factory_ = NewFactory();
  factory_->SetFailFirst("a", 1);
  resolver_ = std::make_shared<FakeResolver>();
  resolver_->SetInstances({{"a", Cookie{"LB", "a"}}});
  resolver_->Hold("a", Executor());
  resolver_->ScriptVerify("a", {ErrMismatchingAppID()});
  Start({ClientConnectParameters{resolver_, 300s, factory_, "ssh-mitm"}});

  auto pass = Idle([](const HandlerPass& p) {
    auto* i = Find(p, "a");
    return i && !i->running && i->errorCount == 1;
  });
  AdvanceTo(pass.Wake);
  const TimePoint verifying = clock_.Mono();
  ASSERT_TRUE(Eventually([&] { return resolver_->VerifyCalls().size() == 1u; }));
  // the held verification arms no retry timer: the refresh comes first
  pass = Idle([&](const HandlerPass& p) { return p.Instances.size() == 1u && p.Wake == verifying + 1h; });
  EXPECT_EQ(pass.NextRefresh, t0_ + 300s);

  resolver_->HoldResolve(Executor());
  resolver_->SetInstances({});
  AdvanceTo(pass.NextRefresh);
  ASSERT_TRUE(Eventually([&] { return resolver_->ResolveTimes().size() == 2u; }));
  resolver_->Release("a");
  ASSERT_TRUE(Eventually([&] { return RegisteredIds().empty(); }));
  EXPECT_EQ(Count(log_.Lines(), "ERROR", Sprintf("Connection 'a' could not be verified: %v", ErrMismatchingAppID())),
            1u);
  resolver_->ReleaseResolve();

  pass = Idle([](const HandlerPass& p) { return p.Instances.empty(); });
  EXPECT_EQ(pass.NextRefresh, t0_ + 300s + 5s);
  EXPECT_EQ(factory_->Latest("a")->Fails(), 1);
}

TEST_F(HAHarness, AnInstanceThatKeepsFailingIsGivenUpWithoutEndingTheProcess) {
  factory_ = NewFactory();
  factory_->SetFailFirst(1000);
  resolver_ = std::make_shared<FakeResolver>();
  resolver_->SetInstances({{"a", Cookie{"LB", "a"}}});
  // 1000 s between refreshes: the retries of the first instance all fall
  // before the second resolve
  Start({ClientConnectParameters{resolver_, 1000s, factory_, "ssh-mitm"}});
  for (unsigned k = 1; k <= 10; ++k) {
    auto pass = Idle([&](const HandlerPass& p) {
      auto* i = Find(p, "a");
      return i && !i->running && i->errorCount == k;
    });
    AdvanceTo(pass.Wake);
  }
  auto pass = Idle([](const HandlerPass& p) { return p.Instances.empty(); });
  EXPECT_EQ(Count(log_.Lines(), "ERROR", "Connection to Orvane server 'a' has permanently failed after 10 retries"),
            1u);
  auto first = factory_->Latest("a");
  EXPECT_EQ(first->Fails(), 1);
  EXPECT_EQ(first->RunTimes().size(), 11u);
  EXPECT_EQ(resolver_->VerifyCalls().size(), 10u);
  EXPECT_TRUE(Exits().empty());
  // its registry entry stays until a resolve decides otherwise
  EXPECT_EQ(RegisteredIds(), (std::set<std::string>{"a"}));
  EXPECT_EQ(pass.NextRefresh, t0_ + 1000s);
  // so does its place on the session board
  EXPECT_EQ(BoardStates("ssh-mitm"), (std::vector<std::string>{"a:given up"}));
  // the next resolve still reports it: it is tried again as a new instance,
  // which takes the given-up one's place
  AdvanceTo(pass.NextRefresh);
  Idle([&](const HandlerPass& p) {
    auto* i = Find(p, "a");
    return i && !i->running && i->errorCount == 1;
  });
  EXPECT_EQ(factory_->CountMade("a"), 2);
  EXPECT_EQ(BoardStates("ssh-mitm"), (std::vector<std::string>{"a:retrying"}));
}

}  // namespace
}  // namespace orv::connecttest
