#include "hostport/hostport.hpp"

#include <gtest/gtest.h>
#include <regex.h>

#include <string>
#include <vector>

namespace orv::hostport {
namespace {

struct ParseCase {
  std::string in;
  std::string host;
  std::string port;
};

TEST(Parse, Addresses) {
  const ParseCase cases[] = {
      {"10.0.0.1:22", "10.0.0.1", "22"},
      {"[fe80::1]:22", "fe80::1", "22"},
      {"fe80::1:22", "fe80::1:22", ""},  // the whole text is an IPv6 address
      {"[::ffff:10.0.0.1]", "10.0.0.1", ""},
      {"db1:8443", "db1", "8443"},
      {"gw/10.0.0.1:22", "gw/10.0.0.1", "22"},
      {"db1:ssh", "db1:ssh", ""},  // non-numeric port: all of it is the host
      {"10.0.0.1:ssh", "10.0.0.1:ssh", ""},
      {"db1:22a", "db1:22a", ""},
      {"db1:", "db1:", ""},
      {"db1", "db1", ""},
      {"", "", ""},
      {":22", "", "22"},
      {"10.0.0.1", "10.0.0.1", ""},
      {"10.0.0.1:022", "10.0.0.1", "022"},
      {"10.0.0.1:99999", "10.0.0.1", "99999"},  // no range check here
      {"db1:-1", "db1:-1", ""},
      {"db1:+22", "db1:+22", ""},
      {"db1: 22", "db1: 22", ""},
      {"db1:22 ", "db1:22 ", ""},
      // Canonical text of IP hosts.
      {"[FE80::0001]:22", "fe80::1", "22"},
      {"[2001:db8:0:0:1:0:0:1]", "2001:db8::1:0:0:1", ""},
      {"::ffff:10.0.0.1:22", "10.0.0.1", "22"},
      {"::ffff:a00:1", "10.0.0.1", ""},  // a whole-text IPv6 address, printed as IPv4
      {"::1:22", "::1:22", ""},
      {"[::1]:22", "::1", "22"},
      {"::", "::", ""},
      {"1:2:3:4:5:6:7:8:22", "1:2:3:4:5:6:7:8", "22"},
      {"0:0:0:0:0:0:0:1:443", "::1", "443"},
      {"010.0.0.1:22", "010.0.0.1", "22"},  // not an IP: left as written
      {"fe80::1%eth0:22", "fe80::1%eth0", "22"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22"},
      // Brackets.
      {"[fe80::1]", "fe80::1", ""},
      {"[db1]:22", "db1", "22"},
      {"[db1]", "db1", ""},
      {"[x]", "x", ""},
      {"[]", "[]", ""},
      {"[]:22", "[]", "22"},
      {"[[x]]", "[x]", ""},
      {"[fe80::1]:ssh", "[fe80::1]:ssh", ""},
      {"[fe80::1", "[fe80:", "1"},  // unbalanced: the last colon splits
      {"fe80::1]", "fe80::1]", ""},
      {"[fe80::1]:22:33", "[fe80::1]:22", "33"},
      {"[10.0.0.1]:22", "10.0.0.1", "22"},
      // Newlines are ordinary characters: nothing is matched line by line.
      {"db1:22\n", "db1:22\n", ""},
      {"x\ndb1:22", "x\ndb1", "22"},
      {"[x\ny]", "x\ny", ""},
      // Extender prefixes.
      {"gw/[fe80::1]:22", "gw/fe80::1", "22"},
      {"gw/fe80::1:22", "gw/fe80::1:22", ""},
      {"gw/[::ffff:10.0.0.1]", "gw/10.0.0.1", ""},
      {"gw/::ffff:a00:0001", "gw/10.0.0.1", ""},
      {"gw/FE80::1", "gw/fe80::1", ""},
      {"gw/db1", "gw/db1", ""},
      {"gw/db1:ssh", "gw/db1:ssh", ""},
      {"gw/", "gw/", ""},
      {"gw/:22", "gw/", "22"},
      {"gw/x/10.0.0.1:22", "gw/x/10.0.0.1", "22"},
      {"/10.0.0.1:22", "/10.0.0.1", "22"},        // empty prefix: no prefix
      {"a:b/10.0.0.1:22", "a:b/10.0.0.1", "22"},  // a colon before the slash: no prefix
      {"[fe80::1]/x", "[fe80::1]/x", ""},
      {"10.0.0.1/24", "10.0.0.1/24", ""},  // prefix "10.0.0.1", rest "24"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const HostPort got = Parse(c.in);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
  }
}

TEST(ParseExtenderPrefix, Splits) {
  const struct {
    std::string in, prefix, rest;
  } cases[] = {
      {"gw/10.0.0.1:22", "gw", "10.0.0.1:22"},
      {"10.0.0.1:22", "", "10.0.0.1:22"},
      {"gw/", "gw", ""},
      {"a/b/c", "a", "b/c"},
      {"/x", "", "/x"},
      {"/", "", "/"},
      {"a:b/c", "", "a:b/c"},
      {"[::1]/x", "", "[::1]/x"},
      {"gw", "", "gw"},
      {"", "", ""},
      {"gw/[fe80::1]:22", "gw", "[fe80::1]:22"},
      {"g w/x", "g w", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const PrefixRest got = ParseExtenderPrefix(c.in);
    EXPECT_EQ(got.prefix, c.prefix);
    EXPECT_EQ(got.rest, c.rest);
  }
}

// The hand-written matchers against the C library's POSIX extended regular
// expressions (leftmost-longest, whole-text anchors without REG_NEWLINE).
class PatternsVsRegex : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(regcomp(&hostPort_, "^(.*):([0-9]+)$", REG_EXTENDED), 0);
    ASSERT_EQ(regcomp(&brackets_, "^[[](.+)[]]$", REG_EXTENDED), 0);
  }
  void TearDown() override {
    regfree(&hostPort_);
    regfree(&brackets_);
  }

  void Compare(const std::string& s) {
    SCOPED_TRACE(testing::PrintToString(s));
    regmatch_t m[3];
    const bool refHP = regexec(&hostPort_, s.c_str(), 3, m, 0) == 0;
    std::string_view h, p;
    ASSERT_EQ(internal::MatchHostPort(s, &h, &p), refHP);
    if (refHP) {
      EXPECT_EQ(h, s.substr(m[1].rm_so, m[1].rm_eo - m[1].rm_so));
      EXPECT_EQ(p, s.substr(m[2].rm_so, m[2].rm_eo - m[2].rm_so));
    }
    const bool refB = regexec(&brackets_, s.c_str(), 2, m, 0) == 0;
    std::string_view inner;
    ASSERT_EQ(internal::MatchBrackets(s, &inner), refB);
    if (refB) {
      EXPECT_EQ(inner, s.substr(m[1].rm_so, m[1].rm_eo - m[1].rm_so));
    }
  }

  regex_t hostPort_{};
  regex_t brackets_{};
};

TEST_F(PatternsVsRegex, AllShortTextsOverTheRelevantCharacters) {
  // Every text of up to six characters over the characters the patterns
  // care about, plus one ordinary letter and a newline.
  const std::string alphabet = ":1[]a\n";
  std::vector<std::string> level{""};
  for (int len = 0; len <= 6; ++len) {
    std::vector<std::string> next;
    for (const auto& s : level) {
      Compare(s);
      if (HasFatalFailure()) return;
      if (len < 6) {
        for (char c : alphabet) next.push_back(s + c);
      }
    }
    level.swap(next);
  }
}

TEST_F(PatternsVsRegex, LongerTexts) {
  for (const char* s : {"gw/10.0.0.1:22", "[fe80::1]:22", "fe80::1:22", "[::ffff:10.0.0.1]", "db1:8443", "a:b:c:123",
                        "[[]]", "[]]", "[[]", "x:0123456789", "\xff\xfe:1", "[\xc3\xa9]"}) {
    Compare(s);
  }
}

}  // namespace
}  // namespace orv::hostport
