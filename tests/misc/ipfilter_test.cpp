/*
 * Checks the address filter, from its blacklist text to the verdict on an address or socket
 * address. Most tests build filters through SimHost, whose faked interface listing makes the
 * results independent of the machine, and outcome() turns the returned error into a word for the
 * tables. Together they fix the order of the rules: unspecified addresses are invalid first, then
 * come loopback, the host's own addresses and at last the blacklist. Allowing loopback or host
 * addresses skips only that rule, not the blacklist. The last test uses the real listing.
 */
#include "misc/ipfilter.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace orv::misc {
namespace {

// A filter on a simulated host whose interfaces carry `hostAddrs`; counts
// the listings it makes.
struct SimHost {
  // One IPv4 address, one private IPv6 address and one link-local address, so the host rule is
  // tried on each sort.
  std::vector<IP> hostAddrs{ParseIP("192.0.2.2"), ParseIP("fd00::2"), ParseIP("fe80::fc:ff:fe00:1")};
  // While this is set, the listing fails with it and hostAddrs is not used.
  Error listError;
  // Counts for all filters made from this host together, so a test that makes several must compare
  // with an earlier count.
  int listings = 0;

  IPFilter Make(bool allowLoopBack, bool allowHostInterfaceAddrs, std::string_view blacklist) {
    auto f = NewIPFilter(allowLoopBack, allowHostInterfaceAddrs, blacklist);
    EXPECT_TRUE(f.ok()) << f.error().Text();
    // After a failed build an empty filter stands in, so that a result without a value is not
    // read. The EXPECT above has already marked the test as failed.
    IPFilter out = f.ok() ? *f : IPFilter{};
    // The lambda holds a pointer to this SimHost, so the host must outlive the filter and stay in
    // place. Changes to hostAddrs or listError after Make() still take effect.
    out.interfaceAddrs = [this]() -> Result<std::vector<IP>> {
      ++listings;
      if (listError) return listError;
      return hostAddrs;
    };
    return out;
  }
};

// The outcome of a check as a short word, so tables read plainly.
std::string outcome(const Error& e) {
  // An empty Error is the filter's way of saying that the address is allowed.
  if (!e) return "allow";
  if (e.Is(ErrInvalidAddress())) return "invalid";
  if (e.Is(ErrAdministrativelyProhibited())) return "prohibited";
  if (e.Is(ErrUnsupportedAddressType())) return "unsupported";
  // An unexpected error keeps its text, so a failed table row shows what came back.
  return "other: " + e.Text();
}

TEST(IPFilterErrors, FixedTextsAndOneIdentity) {
  EXPECT_EQ(ErrInvalidAddress().Text(), "invalid address");
  EXPECT_EQ(ErrAdministrativelyProhibited().Text(), "administratively prohibited");
  EXPECT_EQ(ErrUnsupportedAddressType().Text(), "unsupported address type");
  // Made once: every call hands out the same error.
  EXPECT_EQ(ErrInvalidAddress(), ErrInvalidAddress());
  // Errors compare by identity and not by text, so callers must test against the shared error and
  // not make their own.
  EXPECT_FALSE(ErrInvalidAddress() == Error::New("invalid address"));
  EXPECT_FALSE(ErrInvalidAddress().Is(ErrAdministrativelyProhibited()));
}

TEST(NewIPFilter, BlacklistTexts) {
  // An empty text means no blacklist, but a single blank is one empty item and is refused, as is
  // the gap left by a spare comma. Blanks are trimmed around an item, not inside it. The literal
  // with the Unicode blanks is split because a hex escape would otherwise swallow the digits that
  // follow.
  const struct {
    const char* text;
    std::vector<std::string> nets;  // as printed; empty with `error`
    const char* error;              // nullptr when it builds
  } cases[] = {
      {"", {}, nullptr},
      {"10.0.0.0/8, 192.168.1.5", {"10.0.0.0/8", "192.168.1.5/32"}, nullptr},
      {" 10.0.0.0/8 ,\t192.168.1.5\n", {"10.0.0.0/8", "192.168.1.5/32"}, nullptr},
      {"::ffff:10.0.0.1", {"10.0.0.1/32"}, nullptr},
      {"2001:db8::1,fe80::/10", {"2001:db8::1/128", "fe80::/10"}, nullptr},
      {"10.1.2.3/8", {"10.0.0.0/8"}, nullptr},
      {"\xc2\xa0"
       "10.0.0.1\xe3\x80\x80",
       {"10.0.0.1/32"},
       nullptr},  // Unicode blanks trimmed too
      {"10.0.0.0/8,", {}, "invalid CIDR address: "},
      {"10.0.0.0/8, ", {}, "invalid CIDR address: "},
      {",10.0.0.0/8", {}, "invalid CIDR address: "},
      {"10.0.0.0/8,,192.168.1.5", {}, "invalid CIDR address: "},
      {" ", {}, "invalid CIDR address: "},
      {"db1", {}, "invalid CIDR address: db1"},
      {"10.0.0.0/8, 300.1.1.1", {}, "invalid CIDR address: 300.1.1.1"},
      {"10.0.0.0/33", {}, "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.1 /32", {}, "invalid CIDR address: 10.0.0.1 /32"},
      {"fe80::1%eth0", {}, "invalid CIDR address: fe80::1%eth0"},
      {"010.0.0.1", {}, "invalid CIDR address: 010.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The two flags differ on purpose, so that swapping them would show in the checks below.
    const auto f = NewIPFilter(true, false, c.text);
    // the list of every bad item starts with the one NewIPFilter refuses
    const std::vector<Error> all = BlacklistErrors(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Text(), c.error);
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all[0].Text(), c.error);
      // A refused text gives no filter, so there is nothing further to look at in this row.
      continue;
    }
    EXPECT_TRUE(all.empty());
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_TRUE(f->allowLoopBack);
    EXPECT_FALSE(f->allowHostInterfaceAddrs);
    std::vector<std::string> got;
    // The networks must come out in the order of the text.
    for (const auto& n : f->blacklist) got.push_back(n.String());
    EXPECT_EQ(got, c.nets);
  }
}

TEST(NewIPFilter, BlacklistErrorsNameEveryBadItem) {
  std::vector<std::string> got;
  // Six items: db1, a good network, an empty one between the commas, a length of 33, a good
  // address and x. The four bad ones are reported in that order, with the blanks around them
  // trimmed.
  for (const Error& e : BlacklistErrors("db1, 10.0.0.0/8,, 10.0.0.0/33 ,::1, x")) got.push_back(e.Text());
  EXPECT_EQ(got, (std::vector<std::string>{"invalid CIDR address: db1", "invalid CIDR address: ",
                                           "invalid CIDR address: 10.0.0.0/33", "invalid CIDR address: x"}));
}

struct CheckCase {
  const char* ip;
  const char* want;
};

// A failed ASSERT in here only leaves this helper; the test that called it goes on.
void runChecks(const IPFilter& f, std::initializer_list<CheckCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const IP ip = ParseIP(c.ip);
    ASSERT_FALSE(ip.empty());
    EXPECT_EQ(outcome(f.checkIP(ip)), c.want);
  }
}

TEST(IPFilter, Blacklist) {
  SimHost host;
  // Loopback and host addresses are both refused by this filter, so the rows keep clear of them
  // and show the blacklist alone. The neighbours .4 and .6 prove that a bare address blocks one
  // host only.
  const IPFilter f = host.Make(false, false, "10.0.0.0/8, 192.168.1.5");
  runChecks(f, {
                   {"10.1.2.3", "prohibited"},
                   {"::ffff:10.1.2.3", "prohibited"},
                   {"192.168.1.5", "prohibited"},
                   {"192.168.1.6", "allow"},
                   {"192.168.1.4", "allow"},
                   {"11.0.0.1", "allow"},
                   {"::a01:203", "allow"},  // IPv4-compatible ::10.1.2.3 is IPv6
                   {"2001:db8::1", "allow"},
               });
  // An address in mapped form is a one-host IPv4 network; an IPv6 one a /128.
  const IPFilter g = host.Make(false, false, "::ffff:10.0.0.1, 2001:db8::1");
  runChecks(g, {
                   {"10.0.0.1", "prohibited"},
                   {"::ffff:10.0.0.1", "prohibited"},
                   {"10.0.0.0", "allow"},
                   {"10.0.0.2", "allow"},
                   {"2001:db8::1", "prohibited"},
                   {"2001:db8::", "allow"},
                   {"2001:db8::2", "allow"},
               });
}

TEST(IPFilter, Loopback) {
  SimHost host;
  // Host addresses are allowed here, so a refusal can only come from the loopback rule.
  runChecks(host.Make(false, true, ""), {
                                            {"127.0.0.1", "prohibited"},
                                            {"127.1.2.3", "prohibited"},
                                            {"::ffff:127.0.0.1", "prohibited"},
                                            {"::1", "prohibited"},
                                            {"128.0.0.1", "allow"},
                                        });
  runChecks(host.Make(true, true, ""), {
                                           {"127.0.0.1", "allow"},
                                           {"127.1.2.3", "allow"},
                                           {"::1", "allow"},
                                       });
  // Allowed loopback is still subject to the blacklist.
  runChecks(host.Make(true, true, "127.0.0.1, ::1"), {
                                                         {"127.0.0.1", "prohibited"},
                                                         {"::ffff:127.0.0.1", "prohibited"},
                                                         {"::1", "prohibited"},
                                                         {"127.0.0.2", "allow"},
                                                     });
}

TEST(IPFilter, UnspecifiedIsInvalidEvenWhenAllIsAllowed) {
  SimHost host;
  // A listing would now fail and come out as "other: listing broke", which none of the rows below
  // expects.
  host.listError = Error::New("listing broke");
  const IPFilter f = host.Make(true, true, "");
  runChecks(f, {{"0.0.0.0", "invalid"}, {"::ffff:0.0.0.0", "invalid"}, {"::", "invalid"}});
  // An empty IP is treated like an unspecified one and not let through.
  EXPECT_EQ(outcome(f.checkIP(IP())), "invalid");
  // It comes first: before the loopback rule and before any listing.
  const IPFilter g = host.Make(false, false, "0.0.0.0/0, ::/0");
  runChecks(g, {{"0.0.0.0", "invalid"}, {"::", "invalid"}});
  // Covers both filters above, since they share the counter.
  EXPECT_EQ(host.listings, 0);
}

TEST(IPFilter, HostInterfaceAddresses) {
  SimHost host;
  // As16() gives the mapped 16 bytes, so this checks that a host address listed in that form still
  // matches the plain IPv4 one.
  host.hostAddrs.push_back(IP::FromBytes(ParseIP("10.9.9.9").As16()));  // listed in mapped form
  const IPFilter f = host.Make(false, false, "");
  runChecks(f, {
                   {"192.0.2.2", "prohibited"},
                   {"::ffff:192.0.2.2", "prohibited"},
                   {"10.9.9.9", "prohibited"},
                   {"fd00::2", "prohibited"},
                   {"fe80::fc:ff:fe00:1", "prohibited"},
                   {"192.0.2.3", "allow"},
                   {"fd00::3", "allow"},
                   {"::c000:202", "allow"},  // ::192.0.2.2, IPv6
               });
  // Only asks that the listing was used; how often it runs is left open.
  EXPECT_GT(host.listings, 0);

  // The counter already holds the listings of f, so g is measured against this value.
  const int before = host.listings;
  const IPFilter g = host.Make(false, true, "");
  runChecks(g, {{"192.0.2.2", "allow"}, {"::ffff:192.0.2.2", "allow"}, {"fd00::2", "allow"}});
  EXPECT_EQ(host.listings, before);  // no listing when host addresses are allowed

  // Allowed host addresses still go through the blacklist.
  runChecks(host.Make(false, true, "192.0.2.0/24"), {{"192.0.2.2", "prohibited"}});
}

TEST(IPFilter, ListingFailureIsReturned) {
  SimHost host;
  host.listError = Error::New("list interface addresses: no buffer space available");
  const IPFilter f = host.Make(false, false, "10.0.0.0/8");
  const Error e = f.checkIP(ParseIP("192.0.2.50"));
  // The very same error must come back, not a wrapped copy or a refusal. When the listing fails,
  // the address is not allowed.
  EXPECT_TRUE(e == host.listError);
  // A blacklisted address is not decided before the listing.
  EXPECT_TRUE(f.checkIP(ParseIP("10.1.1.1")) == host.listError);
  // Loopback is refused before the listing is needed.
  EXPECT_EQ(outcome(f.checkIP(ParseIP("127.0.0.1"))), "prohibited");
  // Allowing host addresses skips the listing and its failure.
  EXPECT_EQ(outcome(host.Make(false, true, "").checkIP(ParseIP("192.0.2.50"))), "allow");
}

TEST(IPFilter, CheckSocketAddresses) {
  SimHost host;
  const IPFilter f = host.Make(false, false, "10.0.0.0/8");
  const struct {
    const char* ip;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "prohibited"}, {"192.0.2.99", "allow"},  {"::1", "prohibited"},
      {"0.0.0.0", "invalid"},     {"2001:db8::5", "allow"}, {"192.0.2.2", "prohibited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    sockaddr_storage ss{};
    const socklen_t len = ToSockaddr(ParseIP(c.ip), 22, &ss);
    // Length 0 would mean that no socket address was made, and the checks below would then test
    // nothing.
    ASSERT_GT(len, 0u);
    EXPECT_EQ(outcome(f.Check(reinterpret_cast<const sockaddr*>(&ss), len)), c.want);
    // The form that takes the whole storage must agree with the one that takes a pointer and a
    // length.
    EXPECT_EQ(outcome(f.Check(ss)), c.want);
  }
  // A dual-stack socket reports IPv4 peers in mapped form.
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // Copied in by hand, because ToSockaddr would turn this address into AF_INET and miss the
  // dual-stack case.
  std::memcpy(in6.sin6_addr.s6_addr, ParseIP("10.1.2.3").As16().data(), 16);
  EXPECT_EQ(outcome(f.Check(reinterpret_cast<const sockaddr*>(&in6), sizeof in6)), "prohibited");

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // A family without an IP address is refused with an error of its own. The same goes for a null
  // pointer and an unset family below.
  EXPECT_EQ(outcome(f.Check(reinterpret_cast<const sockaddr*>(&un), sizeof un)), "unsupported");
  EXPECT_EQ(outcome(f.Check(nullptr, 0)), "unsupported");
  sockaddr_storage none{};
  none.ss_family = AF_UNSPEC;
  EXPECT_EQ(outcome(f.Check(none)), "unsupported");
}

// With the real lister: every address of this host is refused unless host
// addresses are allowed.
TEST(IPFilter, RealHostAddresses) {
  const auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.ok()) << addrs.error().Text();
  const auto strict = NewIPFilter(true, false, "");
  const auto open = NewIPFilter(true, true, "");
  ASSERT_TRUE(strict.ok() && open.ok());
  for (const IP& ip : *addrs) {
    // An unspecified address would come out as "invalid" from both filters and fit neither
    // expectation.
    if (ip.IsUnspecified()) continue;
    SCOPED_TRACE(ip.String());
    EXPECT_EQ(outcome(strict->checkIP(ip)), "prohibited");
    EXPECT_EQ(outcome(open->checkIP(ip)), "allow");
  }
}

}  // namespace
}  // namespace orv::misc
