// The hosts file as the system reads it: lines, names and aliases, the
// name service switch's order, the address families in use, getaddrinfo's
// sorting of destinations, and a file read again when it changes.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "netx/dial.hpp"
#include "netx/hostsfile.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// Turns addresses into text so that a failed comparison prints readable lists.
std::vector<std::string> texts(const std::vector<asio::ip::address>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.to_string());
  return out;
}

// make_address throws on text it cannot read, so a typing error in a table ends the test instead
// of shortening the list.
std::vector<asio::ip::address> addrs(const std::vector<std::string>& ts) {
  std::vector<asio::ip::address> out;
  for (const auto& t : ts) out.push_back(make_address(t));
  return out;
}

TEST(HostsFile, LinesNameTheirAddressesInFileOrder) {
  // Each line tries one rule: tabs or blanks as separators, "#" to the end of the line, a CR
  // before the line break, a name repeated on one line, an address without names, and a last line
  // with no line break. Lines with an unreadable address are skipped without affecting those after
  // them.
  const auto t = netx::HostsTable::Parse(
      "127.0.0.1\tlocalhost\n"
      "::1 localhost ip6-localhost  # the IPv6 loopback\n"
      "# 10.0.0.1 commented.test\n"
      "10.0.0.2 Web.Test www.test www.test\r\n"
      "10.0.0.3 web.test\n"
      "127.1 short.test\n"
      "fe80::1%eth0 scoped.test\n"
      "10.0.0.4\n"
      "bogus name.test\n"
      "   10.0.0.5    spaced.test   \n"
      "10.0.0.6 last.test");
  struct Case {
    const char* name;
    std::vector<std::string> want;  // empty: not in the file
  };
  // Letter case is ignored both in the file and in the question. Nothing else is normalised:
  // "localhost." with its final dot is not found.
  const Case cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"LOCALHOST", {"127.0.0.1", "::1"}},
      {"ip6-localhost", {"::1"}},
      {"web.test", {"10.0.0.2", "10.0.0.3"}},
      {"www.test", {"10.0.0.2"}},
      {"commented.test", {}},
      {"short.test", {}},   // not an address the system's parser takes
      {"scoped.test", {}},  // nor this
      {"name.test", {}},
      {"spaced.test", {"10.0.0.5"}},
      {"last.test", {"10.0.0.6"}},
      {"localhost.", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* found = t.Find(c.name);
    if (c.want.empty()) {
      // An unknown name gives null, not an empty list.
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(texts(*found), c.want);
    }
  }
}

TEST(HostsFile, OnlyAFirstFilesSourceAnswersFromTheFile) {
  struct Case {
    const char* nsswitch;
    bool first;
  };
  // The file may answer alone only if "files" is the first source and a hit there ends the search.
  // [NOTFOUND=return] concerns misses and changes nothing, while [SUCCESS=continue] would go on to
  // the DNS after a hit. Of two "hosts:" lines the first counts.
  const Case cases[] = {
      {"passwd: files\nhosts:          files dns\n", true},
      {"hosts:files", true},
      {"hosts: files [NOTFOUND=return] dns", true},
      {"hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname", true},
      {"hosts: dns files", false},
      {"hosts: myhostname files dns", false},
      {"hosts: files [SUCCESS=continue] dns", false},
      {"#hosts: files dns\n", false},
      {"passwd: files\n", false},  // the system's default asks the DNS first
      {"", false},
      {"hosts: files\nhosts: dns\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nsswitch);
    EXPECT_EQ(netx::HostsFileFirst(c.nsswitch), c.first);
  }
}

TEST(HostsFile, AddressFamiliesAsAddrconfigKeepsThem) {
  // One address of each kind: loopback and ordinary for both families, and an IPv4 address mapped
  // into IPv6.
  const auto all = addrs({"127.0.0.1", "::1", "10.0.0.1", "fd00::1", "::ffff:10.0.0.9"});
  struct Case {
    bool v4, v6;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true, true, {"127.0.0.1", "::1", "10.0.0.1", "fd00::1", "::ffff:10.0.0.9"}},
      {false, false, {"127.0.0.1", "::1", "10.0.0.1", "fd00::1", "::ffff:10.0.0.9"}},
      // IPv4 only: ::1 and mapped addresses read as IPv4, other IPv6 dropped
      {true, false, {"127.0.0.1", "127.0.0.1", "10.0.0.1", "10.0.0.9"}},
      {false, true, {"::1", "fd00::1", "::ffff:10.0.0.9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.v4) + std::to_string(c.v6));
    EXPECT_EQ(texts(netx::WithUsableFamilies(all, c.v4, c.v6)), c.want);
  }
}

TEST(HostsFile, DestinationsAreSortedAsGetaddrinfoSortsThem) {
  // the sources a host with 192.0.2.2/24, fd00::2/64 and fe80::2 would use
  const std::map<std::string, std::pair<std::string, int>> sources = {
      {"127.0.0.1", {"127.0.0.1", 8}},     {"127.0.0.2", {"127.0.0.1", 8}},
      {"127.0.0.7", {"127.0.0.1", 8}},     {"::1", {"::1", 128}},
      {"192.0.2.9", {"192.0.2.2", 24}},    {"192.0.2.200", {"192.0.2.2", 24}},
      {"198.51.100.1", {"192.0.2.2", 24}}, {"fd00::9", {"fd00::2", 64}},
      {"2001:db8::1", {"fd00::2", 64}},    {"fe80::9", {"fe80::2", 64}},
      {"2001:db8::5", {"fe80::2", 64}},    {"::ffff:192.0.2.9", {"::ffff:192.0.2.2", 0}},
  };
  auto route = [&](const tcp::endpoint& d) {
    netx::RouteSource r;
    auto it = sources.find(d.address().to_string());
    if (it != sources.end()) {
      r.source = make_address(it->second.first);
      r.prefixLength = it->second.second;
    }
    return r;
  };
  struct Case {
    const char* what;
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {"loopback: IPv6 first (precedence)", {"127.0.0.1", "::1"}, {"::1", "127.0.0.1"}},
      {"loopback: the longer shared prefix first", {"127.0.0.7", "127.0.0.2"}, {"127.0.0.2", "127.0.0.7"}},
      {"unreachable last", {"203.0.113.1", "192.0.2.9"}, {"192.0.2.9", "203.0.113.1"}},
      {"smaller scope first", {"fd00::9", "fe80::9"}, {"fe80::9", "fd00::9"}},
      {"matching scope first: a global IPv6 reached from a link-local source last",
       {"2001:db8::5", "192.0.2.9"},
       {"192.0.2.9", "2001:db8::5"}},
      {"own subnet before another", {"198.51.100.1", "192.0.2.9"}, {"192.0.2.9", "198.51.100.1"}},
      {"within the subnet, the longer shared prefix", {"192.0.2.200", "192.0.2.9"}, {"192.0.2.9", "192.0.2.200"}},
      {"unique-local source: IPv4 before a global IPv6 (label)",
       {"2001:db8::1", "192.0.2.9"},
       {"192.0.2.9", "2001:db8::1"}},
      {"IPv6 before IPv4 of the same reach", {"192.0.2.9", "fd00::9"}, {"fd00::9", "192.0.2.9"}},
      {"mapped and IPv4 alike: the file's order", {"::ffff:192.0.2.9", "192.0.2.9"}, {"::ffff:192.0.2.9", "192.0.2.9"}},
      {"otherwise the file's order", {"203.0.113.2", "203.0.113.1"}, {"203.0.113.2", "203.0.113.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<tcp::endpoint> eps;
    // The port plays no part in the expected order; only addresses are compared below.
    for (const auto& a : c.in) eps.emplace_back(make_address(a), 80);
    std::vector<std::string> got;
    for (const auto& ep : netx::SortDestinations(eps, route)) got.push_back(ep.address().to_string());
    EXPECT_EQ(got, c.want);
  }
}

TEST(HostsFile, AChangedFileIsReadAgain) {
  testsupport::TempDir dir;
  const std::string hosts = dir.file("hosts"), nsswitch = dir.file("nsswitch.conf");
  testsupport::WriteFile(nsswitch, "hosts: files dns\n");
  // Points the look-up at files of this test. The setting is shared by the whole process.
  netx::SetNameFilesForTesting(hosts, nsswitch);
  // Reduces an answer to its first endpoint, or "none" when the file gives no answer and the
  // caller would have to ask elsewhere.
  auto first = [](const std::string& name) -> std::string {
    auto eps = netx::HostsFileEndpoints(name, 22);
    return eps ? netx::EndpointText(eps->front()) : "none";
  };
  // After the first step a null field leaves that file as an earlier step wrote it, so the steps
  // depend on their order. An empty `hosts` asks the loop for a file above the size limit.
  struct Step {
    const char* what;
    const char* hosts;  // nullptr: no file
    const char* nsswitch;
    const char* name;
    const char* want;
  };
  // The second and third texts have equal length, so only the modification time tells them apart.
  // "files first again" finds b.test in the file written two steps earlier, which shows that
  // nsswitch is watched on its own.
  const Step steps[] = {
      {"no file", nullptr, nullptr, "a.test", "none"},
      {"written", "127.0.0.5 a.test\n", nullptr, "a.test", "127.0.0.5:22"},
      {"same size, new address", "127.0.0.6 a.test\n", nullptr, "a.test", "127.0.0.6:22"},
      {"longer", "127.0.0.6 b.test\n127.0.0.7 a.test\n", nullptr, "a.test", "127.0.0.7:22"},
      {"dns first", nullptr, "hosts: dns files\n", "a.test", "none"},
      {"files first again", nullptr, "hosts: files dns\n", "b.test", "127.0.0.6:22"},
      {"too large", "", nullptr, "a.test", "none"},
  };
  // each step's files are newer than the last step's, as edits a moment
  // apart would be (writes within one tick of the clock share a time)
  time_t when = 1700000000;
  auto written = [&](const std::string& path, const std::string& data) {
    testsupport::WriteFile(path, data);
    // Access time, then modification time, both in whole seconds.
    const timespec times[2] = {{when, 0}, {when, 0}};
    // ASSERT leaves only this lambda; the step still goes on to its look-up.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ++when;
    if (s.hosts && *s.hosts) written(hosts, s.hosts);
    // The first line is valid and the rest is one long comment, so the file would parse. It is 17
    // bytes over the limit, and "none" shows that such a file is ignored as a whole, not cut off.
    if (s.hosts && !*s.hosts) written(hosts, "127.0.0.8 a.test\n" + std::string(netx::kMaxHostsFileBytes, '#'));
    if (s.nsswitch) written(nsswitch, s.nsswitch);
    EXPECT_EQ(first(s.name), s.want);
  }
  // Replaces the paths before the test ends; later tests in the process would otherwise still read
  // this test's files.
  netx::SetNameFilesForTesting("", "");
}

}  // namespace
}  // namespace orv
