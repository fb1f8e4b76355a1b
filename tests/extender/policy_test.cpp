// The target-access policy: the allowed-subnet check, the requested address
// (names resolved by a fake) and the address actually connected.
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "extender/policy.hpp"

namespace orv {
namespace {

// An allowed target gives an Error with empty text, so one string comparison covers both outcomes.
TEST(TargetPolicy, AllowedSubnets) {
  struct Case {
    const char* name;
    std::vector<std::string> subnets;
    std::vector<std::string> addrs;
    std::string want;  // empty: allowed
  };
  const Case cases[] = {
      {"inside", {"10.0.0.0/8"}, {"10.1.2.3"}, ""},
      {"one of several", {"192.0.2.0/24", "10.0.0.0/8"}, {"10.1.2.3"}, ""},
      {"outside", {"10.0.0.0/8"}, {"192.0.2.7"}, "Target 192.0.2.7 does not match any allowed subnet"},
      // every resolved address must be inside: the first outside decides
      {"one address outside",
       {"10.0.0.0/8"},
       {"10.0.0.1", "192.0.2.7", "192.0.2.8"},
       "Target 192.0.2.7 does not match any allowed subnet"},
      {"IPv6", {"2001:db8::/32"}, {"2001:db8::1"}, ""},
      {"IPv6 outside", {"2001:db8::/32"}, {"2001:db9::1"}, "Target 2001:db9::1 does not match any allowed subnet"},
      {"not an address", {"10.0.0.0/8"}, {"example"}, "Target example does not match any allowed subnet"},
      {"bad subnet", {"10.0.0.0/33"}, {"10.1.2.3"}, "Failed to parse allowed subnets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal names the offending address, not the "target:22" passed in.
    EXPECT_EQ(extender::CheckAllowedSubnets(c.subnets, c.addrs, "target:22").Text(), c.want);
  }
}

TEST(TargetPolicy, RequestedAddress) {
  const std::map<std::string, std::vector<std::string>> names = {{"inside.test", {"10.1.2.3", "10.4.5.6"}},
                                                                 {"mixed.test", {"10.1.2.3", "192.0.2.7"}}};
  // Stands in for DNS. It holds `names` by reference, so both must outlive the runs below. Its own
  // error text does not show up in the result: the case for nowhere.test expects the policy's
  // "Failed to resolve target" instead.
  extender::ResolveFn resolve = [&](std::string host) -> awaitable<Result<std::vector<std::string>>> {
    auto it = names.find(host);
    if (it == names.end()) co_return Error::New("no such host");
    co_return it->second;
  };
  struct Case {
    const char* name;
    std::vector<std::string> subnets;
    std::string address;
    bool carrier;
    std::string want;  // empty: allowed
  };
  const Case cases[] = {
      {"no subnets: anything, even a name nobody knows", {}, "nowhere.test:22", false, ""},
      {"literal inside", {"10.0.0.0/8"}, "10.1.2.3:22", false, ""},
      {"literal outside", {"10.0.0.0/8"}, "192.0.2.7:22", false, "Target 192.0.2.7 does not match any allowed subnet"},
      {"IPv6 literal in brackets", {"2001:db8::/32"}, "[2001:db8::1]:22", false, ""},
      {"name inside", {"10.0.0.0/8"}, "inside.test:22", false, ""},
      {"name with one address outside",
       {"10.0.0.0/8"},
       "mixed.test:22",
       false,
       "Target 192.0.2.7 does not match any allowed subnet"},
      {"name not found", {"10.0.0.0/8"}, "nowhere.test:22", false, "Failed to resolve target nowhere.test"},
      {"the Carrier's dials are not bound by the subnets", {"10.0.0.0/8"}, "192.0.2.7:22", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per case, since one that has run out of work must be restarted before it can
    // run again.
    asio::io_context io;
    auto f = asio::co_spawn(io, extender::CheckRequestedTarget(c.subnets, c.address, c.carrier, resolve),
                            asio::use_future);
    // Runs the coroutine to its end on this thread, so the future is ready when it is read below.
    io.run();
    EXPECT_EQ(f.get().Text(), c.want);
  }
}

// Two checks are combined here, the IP filter and the allowed subnets, applied to the address the
// socket really reached.
TEST(TargetPolicy, ConnectedPeer) {
  // Builds a filter from the loopback flag and the listed ranges. EXPECT is used because ASSERT
  // cannot appear in a lambda that returns a value.
  auto filter = [](bool loopback, const char* listed) {
    auto f = misc::NewIPFilter(loopback, false, listed);
    EXPECT_TRUE(f);
    // the host's own addresses, not this machine's
    f->interfaceAddrs = [] { return Result<std::vector<misc::IP>>(std::vector<misc::IP>{misc::ParseIP("10.9.9.9")}); };
    return *f;
  };
  struct Case {
    const char* name;
    misc::IPFilter ipf;
    std::vector<std::string> subnets;
    const char* peer;
    bool carrier;
    std::string want;
  };
  const Case cases[] = {
      {"allowed", filter(false, ""), {"10.0.0.0/8"}, "10.1.2.3", false, ""},
      {"loopback", filter(false, ""), {}, "127.0.0.1", false, "administratively prohibited"},
      {"loopback allowed", filter(true, ""), {}, "127.0.0.1", false, ""},
      {"the host's own address", filter(true, ""), {}, "10.9.9.9", false, "administratively prohibited"},
      {"listed", filter(false, "10.1.0.0/16"), {}, "10.1.2.3", false, "administratively prohibited"},
      {"unspecified", filter(true, ""), {}, "0.0.0.0", false, "invalid address"},
      // the filter holds for the Carrier too; the subnets do not
      {"the Carrier's, listed", filter(false, "10.1.0.0/16"), {}, "10.1.2.3", true, "administratively prohibited"},
      {"the Carrier's, outside the subnets", filter(false, ""), {"192.168.0.0/16"}, "10.1.2.3", true, ""},
      {"outside the subnets",
       filter(false, ""),
       {"192.168.0.0/16"},
       "10.1.2.3",
       false,
       "Target 10.1.2.3 does not match any allowed subnet"},
      // an IPv4 peer on an IPv6 socket is shown as IPv4
      {"mapped IPv4 outside",
       filter(false, ""),
       {"192.168.0.0/16"},
       "::ffff:10.1.2.3",
       false,
       "Target 10.1.2.3 does not match any allowed subnet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // make_address throws on malformed text, so the peers in the table must be valid literals. The
    // port is the same throughout and plays no part in the expected texts.
    const asio::ip::tcp::endpoint peer(asio::ip::make_address(c.peer), 22);
    EXPECT_EQ(extender::CheckConnectedPeer(c.ipf, c.subnets, peer, "target:22", c.carrier).Text(), c.want);
  }
}

}  // namespace
}  // namespace orv
