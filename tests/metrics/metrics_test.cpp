// The Prometheus text format of the registry (HELP and TYPE lines, label
// escaping, value forms), the endpoint's answers by path and method, the
// listen-address rule, and counting from many threads.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "metrics/server.hpp"

namespace orv::metrics {
namespace {

// The two escapers differ only in the double quote. The case holding a backslash, a quote and a
// newline grows to six characters as a label value, but to five as help text, where the quote
// stays bare. The backslash that an escape adds must not be escaped again, so the order of
// replacements matters to any change here.
TEST(TextFormat, EscapesLabelValuesAndHelpTexts) {
  struct Case {
    std::string in, label, help;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},  // quotes only in label values
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"", "", ""},
      {"ünïcode {}=,", "ünïcode {}=,", "ünïcode {}=,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLabelValue(c.in), c.label);
    EXPECT_EQ(EscapeHelp(c.in), c.help);
  }
}

// Whole numbers print without a decimal point, and fractions print in a short form, so 0.1 does
// not show its binary tail. 1766030400 stays in plain digits, while 1e20 switches to an exponent.
// Comparing text also makes the NaN row possible, since NaN is not equal to itself.
TEST(TextFormat, ValueForms) {
  struct Case {
    double v;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {1766030400, "1766030400"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.text;
}

// Compares the complete output, so the order counts as well as the content: families appear as
// they were added, and the label sets within a family in order of first use.
TEST(TextFormat, FamiliesRenderInOrderWithHelpTypeAndLabels) {
  Registry reg;
  auto& sessions = reg.Add<Gauge>("orv_sessions_up", "Sessions up.\nPer service.", {"service", "instance"});
  auto& dials = reg.Add<Counter>("orv_dials_total", "Dials.", {"outcome"});
  auto& plain = reg.Add<Gauge>("orv_flows_open", "Flows \\ open.");
  // No label set is ever requested here, so only the HELP and TYPE lines are expected, with no
  // sample line.
  reg.Add<Counter>("orv_unused_total", "Nothing yet.", {"kind"});
  // The callback supplies label values and numbers at render time instead of stored children. Its
  // label values still need escaping, as b"c shows.
  reg.AddCollected("orv_read_total", "Read when scraped.", Kind::Counter, {"reason"}, [] {
    return std::vector<Collected::Sample>{{{"a"}, 3}, {{"b\"c"}, 0.25}};
  });
  // Two Inc calls and one Dec reach the same label values through separate With calls and must
  // leave 1, so With has to find the existing child again.
  sessions.With({"ssh-proxy", "app \"1\""}).Inc();
  sessions.With({"ssh-proxy", "app \"1\""}).Inc();
  sessions.With({"rdp-proxy", "a\\b\nc"}).Set(1);
  sessions.With({"ssh-proxy", "app \"1\""}).Dec();
  dials.With({"connected"}).Inc(5);
  dials.With({"failed"}).Inc();
  // A family without label names takes an empty list, and its sample line carries no braces.
  plain.With({}).Add(-3);
  EXPECT_EQ(reg.Render(),
            "# HELP orv_sessions_up Sessions up.\\nPer service.\n"
            "# TYPE orv_sessions_up gauge\n"
            "orv_sessions_up{service=\"ssh-proxy\",instance=\"app \\\"1\\\"\"} 1\n"
            "orv_sessions_up{service=\"rdp-proxy\",instance=\"a\\\\b\\nc\"} 1\n"
            "# HELP orv_dials_total Dials.\n"
            "# TYPE orv_dials_total counter\n"
            "orv_dials_total{outcome=\"connected\"} 5\n"
            "orv_dials_total{outcome=\"failed\"} 1\n"
            "# HELP orv_flows_open Flows \\\\ open.\n"
            "# TYPE orv_flows_open gauge\n"
            "orv_flows_open -3\n"
            "# HELP orv_unused_total Nothing yet.\n"
            "# TYPE orv_unused_total counter\n"
            "# HELP orv_read_total Read when scraped.\n"
            "# TYPE orv_read_total counter\n"
            "orv_read_total{reason=\"a\"} 3\n"
            "orv_read_total{reason=\"b\\\"c\"} 0.25\n");
}

// Lost updates would show up as totals that are too small, or as a gauge that does not return to
// zero.
TEST(TextFormat, CountsFromManyThreadsAddUp) {
  Registry reg;
  auto& bytes = reg.Add<Counter>("orv_bytes_total", "Bytes.", {"direction"});
  auto& open = reg.Add<Gauge>("orv_open", "Open.", {"kind"});
  constexpr int kThreads = 8, kEach = 20000;
  {
    // The inner block ends the life of the jthreads, whose destructors join, so every thread has
    // finished before the totals are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      // The index t is captured by value because the loop goes on changing it while the threads
      // run.
      ts.emplace_back([&, t] {
        // Four threads share each direction. The reference is kept for the whole loop, so it must
        // stay valid while other threads add children to the same family.
        Counter& mine = bytes.With({t % 2 ? "to_target" : "to_server"});
        for (int i = 0; i < kEach; ++i) {
          mine.Inc(3);
          // Unlike the counter, the gauge child is looked up on each pass, which puts concurrent
          // lookups under load too.
          open.With({"tcp"}).Inc();
          open.With({"tcp"}).Dec();
        }
      });
    }
  }
  // Half of the threads feed each direction: 3 * 20000 * 8 / 2 = 240000.
  EXPECT_EQ(bytes.With({"to_target"}).Value(), uint64_t{3} * kEach * kThreads / 2);
  EXPECT_EQ(bytes.With({"to_server"}).Value(), uint64_t{3} * kEach * kThreads / 2);
  EXPECT_EQ(open.With({"tcp"}).Value(), 0);
}

// The path is judged before the method: DELETE on an unknown path gives 404, while POST on the
// known path gives 405. Paths match exactly, including case and a trailing slash.
TEST(Endpoint, AnswersByPathAndMethod) {
  Registry reg;
  reg.Add<Counter>("orv_x_total", "X.").With({}).Inc(2);
  struct Case {
    std::string method, path;
    int status;
    bool body;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, true},     {"HEAD", "/metrics", 200, true}, {"GET", "/", 404, false},
      {"GET", "/metrics/", 404, false},   {"GET", "/Metrics", 404, false}, {"POST", "/metrics", 405, false},
      {"DELETE", "/other", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    netx::HttpServerRequest req;
    req.method = c.method;
    req.path = c.path;
    const auto r = Answer(reg, req);
    EXPECT_EQ(r.status, c.status);
    // Compares two booleans, so a refused request must also not return the metrics text. HEAD gets
    // the same body as GET at this level.
    EXPECT_EQ(r.body == "# HELP orv_x_total X.\n# TYPE orv_x_total counter\norv_x_total 2\n", c.body) << r.body;
    if (c.status == 200) {
      ASSERT_FALSE(r.headers.empty());
      EXPECT_EQ(r.headers[0].second, "text/plain; version=0.0.4; charset=utf-8");
    }
  }
}

TEST(Endpoint, ListenAddressDefaultsToLoopback) {
  struct Case {
    std::string in, out, error;
  };
  const std::vector<Case> cases = {
      {"9464", "127.0.0.1:9464", ""},
      {":9464", "127.0.0.1:9464", ""},
      {"0", "127.0.0.1:0", ""},
      {"0.0.0.0:9464", "0.0.0.0:9464", ""},
      {"localhost:9464", "localhost:9464", ""},
      {"[::1]:9464", "[::1]:9464", ""},
      {"[::]:65535", "[::]:65535", ""},
      {"65536", "", "invalid port \"65536\""},
      {"", "", "invalid port \"\""},
      {"host:", "", "invalid port \"\""},
      {"host:http", "", "invalid port \"http\""},
      {"::1:9464", "", "an IPv6 host needs brackets"},
      {"-1", "", "invalid port \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ListenAddress(c.in);
    // An empty error text marks a case that must succeed. Port 0 is accepted, and 65535 is the
    // highest valid port.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      // Searches for a part of the message, so the text around it may change without breaking the
      // test.
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace orv::metrics
