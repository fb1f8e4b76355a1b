// Dead-peer detection on connected sockets, and name look-ups that neither
// queue behind a slow one nor outlast their time limit.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "netx/dial.hpp"
#include "netx/lookup.hpp"
#include "platform/runtime.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testsupport::RunAsync;

// The expected rows fit idle as half the time-out and the interval as a sixth of the rest, both
// rounded down but at least 1. For 30 s that gives 15 and 15/6 = 2, so six probes end at 15 + 2*6
// = 27 s. For 6 s the interval is raised to 1 and the probes would end at 3 + 6 = 9 s, so there
// the 6000 ms user time-out is the bound that counts.
TEST(DeadPeer, ProbesFollowTheTimeOut) {
  struct Case {
    int timeout;
    int idle, interval, count;
    unsigned userTimeoutMs;
  };
  const Case cases[] = {
      {120, 60, 10, 6, 120000},  // the default: noticed within about two minutes
      {30, 15, 2, 6, 30000},    {6, 3, 1, 6, 6000}, {1, 1, 1, 6, 1000},  // never a zero interval
      {0, 0, 0, 0, 0},                                                   // off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    const auto p = netx::DeadPeerProbesFor(std::chrono::seconds(c.timeout));
    EXPECT_EQ(p.idle, c.idle);
    EXPECT_EQ(p.interval, c.interval);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.userTimeoutMs, c.userTimeoutMs);
    // from 12 s on the probes themselves end within the time-out (below it
    // the user time-out, which the kernel applies to probes too, does)
    if (c.timeout >= 12) EXPECT_LE(p.idle + p.interval * p.count, c.timeout);
  }
}

// A failed getsockopt is recorded without stopping the test, and the caller then gets the initial
// -1.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(DeadPeer, EveryDialledSocketWatchesItsPeer) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. Nothing accepts or runs io: the kernel completes the
  // handshake from the listen backlog, which is enough for a dial to succeed.
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(acc.local_endpoint().port());
  struct Case {
    int timeout;
    int keepalive, idle;
    unsigned userTimeoutMs;
  };
  // An idle of -1 skips the TCP_KEEPIDLE check, because the kernel reports its own default there
  // even with keep-alive off.
  for (const Case c : {Case{30, 1, 15, 30000}, Case{0, 0, -1, 0}}) {
    SCOPED_TRACE(c.timeout);
    // ConnectTCP takes no time-out argument, so the setting has to be in place before the dial.
    netx::SetDeadPeerTimeout(std::chrono::seconds(c.timeout));
    auto sock = RunAsync(
        asio::co_spawn(platform::NextExecutor(), netx::ConnectTCP("127.0.0.1", port), asio::use_awaitable));
    ASSERT_TRUE(sock) << sock.error().Text();
    const int fd = sock->native_handle();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, c.keepalive != 0);
    if (c.idle > 0) EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(static_cast<unsigned>(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)), c.userTimeoutMs);
  }
  netx::SetDeadPeerTimeout(netx::kDefaultDeadPeerTimeout);
}

// Blocks its calling thread for the slow name and cannot be interrupted. Address literals become
// one endpoint; other names, the slow one included, end as host_not_found.
netx::LookupAnswer slowResolver(const std::string& host, const std::string& port, netx::LookupLane) {
  if (host == "slow.invalid") std::this_thread::sleep_for(3s);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return {asio::error::host_not_found, {}};
  return {{}, {asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(std::stoi(port)))}};
}

// The times are staggered: the fast answer is due before 700 ms, the slow look-up's limit is 800
// ms, and its resolver returns only after 3 s. An end before 2500 ms with a time-out error
// therefore comes from the limit and not from the resolver.
TEST(Lookup, ASlowLookUpDelaysNoOtherAndEndsAtItsLimit) {
  netx::SetResolverForTesting(&slowResolver);
  const auto start = std::chrono::steady_clock::now();
  auto slow = asio::co_spawn(platform::NextExecutor(),
                             netx::Lookup("slow.invalid", "22", netx::LookupLane::Dial, 800ms), asio::use_future);
  // a look-up started after the slow one is answered while it still waits
  auto fast = RunAsync(asio::co_spawn(platform::NextExecutor(), netx::Lookup("127.0.0.1", "22"), asio::use_awaitable));
  ASSERT_TRUE(fast) << fast.error().Text();
  EXPECT_EQ(fast->front().port(), 22);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms) << "queued behind the slow look-up";
  // Waiting 5 s outlasts the resolver's sleep, so a missed limit shows up in the checks below
  // instead of as a hang.
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  auto r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the limit was not kept";
  netx::SetResolverForTesting(nullptr);
}

TEST(Lookup, UnknownNamesFailAsTheResolverSays) {
  // the resolver's answer, without asking a real DNS server
  netx::SetResolverForTesting([](const std::string& host, const std::string&, netx::LookupLane) {
    // Any other name gets a different error, so a host altered on its way to the resolver fails
    // the text checks.
    return netx::LookupAnswer{host == "no-such-host.invalid" ? asio::error::host_not_found : asio::error::no_data, {}};
  });
  auto r = RunAsync(
      asio::co_spawn(platform::NextExecutor(), netx::Lookup("no-such-host.invalid", "22"), asio::use_awaitable));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "host not found (authoritative)");
  auto dial = RunAsync(
      asio::co_spawn(platform::NextExecutor(), netx::ConnectTCP("no-such-host.invalid", "22"), asio::use_awaitable));
  // Reset ahead of the remaining asserts, since a failing ASSERT returns from the test at once.
  netx::SetResolverForTesting(nullptr);
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Text(), "dial tcp: lookup no-such-host.invalid: host not found (authoritative)");
}

}  // namespace
}  // namespace orv
