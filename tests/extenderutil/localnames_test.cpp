// The local addresses and host name offered for a new certificate.
#include "extenderutil/localnames.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "stderr_capture.hpp"

namespace orv::extenderutil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// An address that does not parse comes back empty, so a typo in a test table fails here with its
// text. EXPECT is used because gtest's ASSERT macros need a function returning void; the caller
// still gets the empty value.
misc::IP IP(const char* text) {
  const misc::IP ip = misc::ParseIP(text);
  EXPECT_FALSE(ip.empty()) << text;
  return ip;
}

TEST(IsValidLocalIP, Classification) {
  struct Case {
    const char* text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:224.0.0.5", false},
      {"10.0.0.1", true},
      {"192.168.1.20", true},
      {"172.16.0.1", true},
      {"8.8.8.8", true},
      {"169.254.10.1", true},
      {"fe80::1", true},
      {"2001:db8::1", true},
      {"fd00::5", true},
      {"::ffff:10.0.0.1", true},
      {"255.255.255.255", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidLocalIP(IP(c.text)), c.want) << c.text;

  // Absent or malformed (neither 4 nor 16 bytes).
  EXPECT_FALSE(isValidLocalIP(misc::IP()));
  const uint8_t three[] = {10, 0, 0};
  EXPECT_FALSE(isValidLocalIP(misc::IP::FromBytes(three)));
  const uint8_t four[] = {10, 0, 0, 7};
  EXPECT_TRUE(isValidLocalIP(misc::IP::FromBytes(four)));
}

class LocalNames : public ::testing::Test {
 protected:
  // Drops the installed functions, one of which holds a pointer to this fixture; left in place, it
  // could be called after the fixture is gone.
  void TearDown() override { SetLocalNameSourcesForTesting({}); }

  // The lists are captured by value because the functions run after this method has returned. That
  // copies only the pointers, so callers pass string literals.
  LocalNameSources Sources(std::vector<const char*> ifaces, std::vector<const char*> looked) {
    LocalNameSources s;
    s.interfaceAddrs = [ifaces]() -> Result<std::vector<misc::IP>> {
      std::vector<misc::IP> out;
      for (const char* t : ifaces) out.push_back(misc::ParseIP(t));
      return out;
    };
    s.hostname = []() -> Result<std::string> { return std::string("myhost"); };
    s.lookupHost = [this, looked](const std::string& host) -> Result<std::vector<misc::IP>> {
      lookedUp.push_back(host);
      std::vector<misc::IP> out;
      for (const char* t : looked) out.push_back(misc::ParseIP(t));
      return out;
    };
    return s;
  }

  std::vector<std::string> lookedUp;
};

TEST_F(LocalNames, FiltersAndDeduplicatesThenAddsTheHostName) {
  SetLocalNameSourcesForTesting(Sources({"127.0.0.1", "10.0.0.5", "fe80::1", "10.0.0.5", "::1", "224.0.0.1", "::"},
                                        {"10.0.0.5", "192.0.2.9", "::ffff:192.0.2.9", "127.0.1.1", "2001:db8::7"}));
  const std::vector<std::string> got = resolveSubjectAltNames();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "myhost");
  // Only the host name has a fixed place, at the end; the addresses before it may come in any
  // order. The ASSERT above must stop the test first, since end() - 1 is invalid on an empty
  // vector.
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.end() - 1),
              UnorderedElementsAre("10.0.0.5", "fe80::1", "192.0.2.9", "2001:db8::7"));
  EXPECT_THAT(lookedUp, ElementsAre("myhost"));
}

// A failed interface listing yields nothing at all, not even the host name. A failed host name or
// look-up keeps the interface addresses already found, but the host name is left out in both
// cases.
TEST_F(LocalNames, FailuresAreLoggedAndShortenTheList) {
  struct Case {
    const char* name;
    int failAt;  // 0 interfaces, 1 host name, 2 look-up
    std::string log;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"interfaces", 0, "[ERROR] Failed to resolve local IP addresses: list interface addresses: boom\n", {}},
      {"host name", 1, "[ERROR] Failed to get hostname: gethostname: boom\n", {"10.0.0.5"}},
      {"look-up", 2, "[ERROR] Failed to resolve hostname: lookup myhost: boom\n", {"10.0.0.5"}},
  };
  for (const auto& c : cases) {
    LocalNameSources s = Sources({"10.0.0.5", "127.0.0.1"}, {"192.0.2.1"});
    if (c.failAt == 0)
      s.interfaceAddrs = []() -> Result<std::vector<misc::IP>> { return Errorf("list interface addresses: boom"); };
    if (c.failAt == 1) s.hostname = []() -> Result<std::string> { return Errorf("gethostname: boom"); };
    if (c.failAt == 2)
      s.lookupHost = [](const std::string&) -> Result<std::vector<misc::IP>> { return Errorf("lookup myhost: boom"); };
    SetLocalNameSourcesForTesting(s);
    orv::testing::CaptureLog();
    const std::vector<std::string> got = resolveSubjectAltNames();
    const std::string log = orv::testing::CapturedLog();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_THAT(log, HasSubstr(c.log)) << c.name;
  }
}

TEST_F(LocalNames, RealInterfacesAndLookup) {
  // Real interface list and resolver; "localhost" resolves from the hosts file.
  LocalNameSources s;
  s.hostname = []() -> Result<std::string> { return std::string("localhost"); };
  SetLocalNameSourcesForTesting(s);
  const std::vector<std::string> got = resolveSubjectAltNames();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "localhost");
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    const misc::IP ip = misc::ParseIP(got[i]);
    EXPECT_FALSE(ip.empty()) << got[i];
    EXPECT_TRUE(isValidLocalIP(ip)) << got[i];
    // The offered text has to be the canonical spelling, because duplicates here and the interface
    // check below are found by comparing strings.
    EXPECT_EQ(ip.String(), got[i]);
    EXPECT_TRUE(seen.insert(got[i]).second) << "duplicate " << got[i];
  }
  // Every non-loopback interface address of the host is offered.
  auto ifaces = misc::InterfaceAddrs();
  ASSERT_TRUE(ifaces);
  // Checked in one direction only: the look-up may add addresses that no interface carries. The
  // interfaces are listed anew here, so they must not change during the test.
  for (const auto& ip : *ifaces) {
    if (isValidLocalIP(ip)) {
      EXPECT_TRUE(seen.count(ip.String())) << ip.String();
    }
  }
}

}  // namespace
}  // namespace orv::extenderutil
