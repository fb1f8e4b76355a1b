// The allowed-subnet check of the target-access policy.
#include <gtest/gtest.h>

#include "extender/policy.hpp"

namespace orv {
namespace {

// An allowed result must have an empty Text(), so one string comparison covers both outcomes and
// also pins the exact wording of a refusal.
TEST(TargetPolicy, AllowedSubnets) {
  struct Case {
    const char* name;
    std::vector<std::string> subnets;
    std::vector<std::string> addrs;
    std::string want;  // empty: allowed
  };
  // The last case has a prefix of 33 bits, more than an IPv4 address has, so the subnet list
  // itself fails and the error names no address.
  const Case cases[] = {
      {"inside", {"10.0.0.0/8"}, {"10.1.2.3"}, ""},
      {"one of several", {"192.0.2.0/24", "10.0.0.0/8"}, {"10.1.2.3"}, ""},
      {"outside", {"10.0.0.0/8"}, {"192.0.2.7"}, "Target 192.0.2.7 does not match any allowed subnet"},
      // every resolved address must be inside: the first outside decides
      {"one address outside", {"10.0.0.0/8"}, {"10.0.0.1", "192.0.2.7", "192.0.2.8"},
       "Target 192.0.2.7 does not match any allowed subnet"},
      {"IPv6", {"2001:db8::/32"}, {"2001:db8::1"}, ""},
      {"IPv6 outside", {"2001:db8::/32"}, {"2001:db9::1"}, "Target 2001:db9::1 does not match any allowed subnet"},
      {"not an address", {"10.0.0.0/8"}, {"example"}, "Target example does not match any allowed subnet"},
      {"bad subnet", {"10.0.0.0/33"}, {"10.1.2.3"}, "Failed to parse allowed subnets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No expected text contains "target:22": a refusal names the resolved address that failed, not
    // the target as given.
    EXPECT_EQ(extender::CheckAllowedSubnets(c.subnets, c.addrs, "target:22").Text(), c.want);
  }
}

}  // namespace
}  // namespace orv
