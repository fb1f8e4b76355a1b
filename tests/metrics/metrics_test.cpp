// The Prometheus text format of the registry (HELP and TYPE lines, label
// escaping, value forms, histograms), the agent's series present from the
// start, the process figures read from /proc, the endpoints' answers by path
// and method (the health endpoints included, with an I/O thread that does not
// answer), the listen-address rule, and counting from many threads.
#include "metrics/metrics.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "metrics/agent.hpp"
#include "metrics/process.hpp"
#include "metrics/server.hpp"
#include "platform/runtime.hpp"

namespace orv::metrics {
namespace {

// Both functions escape backslash and newline, and EscapeLabelValue also escapes the double quote,
// since only label values stand between quotes. The mixed case pins the order of work: backslash,
// quote, newline must become `\\`, `\"`, `\n`. Escaping backslashes after the others would double
// the ones just added.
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

// The text must be the shortest form that still carries the value. 1766030400 keeps all ten
// digits, where a six-digit default would print 1.76603e+09, and 0.1 does not turn into
// 0.10000000000000001. Comparing text also lets NaN sit in the table, as NaN never equals itself.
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

// Families must come out in the order they were added, and the series of a family in the order
// their label values were first used: ssh-proxy stands before rdp-proxy, so nothing is sorted.
TEST(TextFormat, FamiliesRenderInOrderWithHelpTypeAndLabels) {
  Registry reg;
  // The references are kept while more families are added below, so Add must not move the families
  // that already exist.
  auto& sessions = reg.Add<Gauge>("orv_sessions_up", "Sessions up.\nPer service.", {"service", "instance"});
  auto& dials = reg.Add<Counter>("orv_dials_total", "Dials.", {"outcome"});
  auto& plain = reg.Add<Gauge>("orv_flows_open", "Flows \\ open.");
  // With labels but no With call there is no series to print, so just the HELP and TYPE lines are
  // expected.
  reg.Add<Counter>("orv_unused_total", "Nothing yet.", {"kind"});
  // The samples of this family come from the callback's return value instead of stored counters,
  // yet they go through the same label escaping and value format.
  reg.AddCollected("orv_read_total", "Read when scraped.", Kind::Counter, {"reason"}, [] {
    return std::vector<Collected::Sample>{{{"a"}, 3}, {{"b\"c"}, 0.25}};
  });
  // Equal label values must lead to the same gauge on every With call: two Inc and one Dec,
  // through three separate lookups, leave 1. Values are given in the order of the label names
  // passed to Add.
  sessions.With({"ssh-proxy", "app \"1\""}).Inc();
  sessions.With({"ssh-proxy", "app \"1\""}).Inc();
  sessions.With({"rdp-proxy", "a\\b\nc"}).Set(1);
  sessions.With({"ssh-proxy", "app \"1\""}).Dec();
  dials.With({"connected"}).Inc(5);
  dials.With({"failed"}).Inc();
  // A family without labels has one series, reached with an empty list and printed without braces.
  // A gauge may go below zero.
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

// Each bucket line counts all values up to its bound, not just those since the previous bound. For
// the six "ok" values that gives 2 up to 0.1, 4 up to 1, 5 up to 10 and 6 in +Inf, which has to
// equal _count. The sum is 0.05 + 0.1 + 0.5 + 1 + 3 + 100 = 104.65.
TEST(TextFormat, HistogramsRenderCumulativeBucketsSumAndCount) {
  Registry reg;
  auto& h = reg.AddHistogram("orv_wait_seconds", "Waits.", {"outcome"}, {0.1, 1, 10});
  auto& plain = reg.AddHistogram("orv_plain_seconds", "No labels.", {}, {0.5});
  // a value on a bound belongs to that bucket ("le" is inclusive)
  for (double v : {0.05, 0.1, 0.5, 1.0, 3.0, 100.0}) h.With({"ok"}).Observe(v);
  h.With({"failed"});  // made: all zero
  // 2 lies above the single bound 0.5, so it shows up in +Inf, the sum and the count alone.
  plain.With({}).Observe(2);
  EXPECT_EQ(reg.Render(),
            "# HELP orv_wait_seconds Waits.\n"
            "# TYPE orv_wait_seconds histogram\n"
            "orv_wait_seconds_bucket{outcome=\"ok\",le=\"0.1\"} 2\n"
            "orv_wait_seconds_bucket{outcome=\"ok\",le=\"1\"} 4\n"
            "orv_wait_seconds_bucket{outcome=\"ok\",le=\"10\"} 5\n"
            "orv_wait_seconds_bucket{outcome=\"ok\",le=\"+Inf\"} 6\n"
            "orv_wait_seconds_sum{outcome=\"ok\"} 104.65\n"
            "orv_wait_seconds_count{outcome=\"ok\"} 6\n"
            "orv_wait_seconds_bucket{outcome=\"failed\",le=\"0.1\"} 0\n"
            "orv_wait_seconds_bucket{outcome=\"failed\",le=\"1\"} 0\n"
            "orv_wait_seconds_bucket{outcome=\"failed\",le=\"10\"} 0\n"
            "orv_wait_seconds_bucket{outcome=\"failed\",le=\"+Inf\"} 0\n"
            "orv_wait_seconds_sum{outcome=\"failed\"} 0\n"
            "orv_wait_seconds_count{outcome=\"failed\"} 0\n"
            "# HELP orv_plain_seconds No labels.\n"
            "# TYPE orv_plain_seconds histogram\n"
            "orv_plain_seconds_bucket{le=\"0.5\"} 0\n"
            "orv_plain_seconds_bucket{le=\"+Inf\"} 1\n"
            "orv_plain_seconds_sum 2\n"
            "orv_plain_seconds_count 1\n");
}

// Checks that no update is lost when threads share series, and that With itself may be called
// concurrently, including the first calls that create a series.
TEST(TextFormat, CountsFromManyThreadsAddUp) {
  Registry reg;
  auto& bytes = reg.Add<Counter>("orv_bytes_total", "Bytes.", {"direction"});
  auto& open = reg.Add<Gauge>("orv_open", "Open.", {"kind"});
  auto& took = reg.AddHistogram("orv_took_seconds", "Took.", {}, {1, 2});
  constexpr int kThreads = 8, kEach = 20000;
  {
    // The vector lives in its own block because the jthread destructors join there. The totals
    // below are read after all the threads have finished.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value, as the loop changes it while earlier threads are still running.
      ts.emplace_back([&, t] {
        // The counter is looked up once and its reference reused, while the gauge and the
        // histogram below are looked up anew on each pass, so both ways of use run side by side.
        Counter& mine = bytes.With({t % 2 ? "to_target" : "to_server"});
        for (int i = 0; i < kEach; ++i) {
          mine.Inc(3);
          open.With({"tcp"}).Inc();
          open.With({"tcp"}).Dec();
          took.With({}).Observe(t % 2 ? 0.5 : 1.5);
        }
      });
    }
  }
  // Half of the threads count each direction: 3 * 20000 * 8 / 2 = 240000.
  EXPECT_EQ(bytes.With({"to_target"}).Value(), uint64_t{3} * kEach * kThreads / 2);
  EXPECT_EQ(bytes.With({"to_server"}).Value(), uint64_t{3} * kEach * kThreads / 2);
  EXPECT_EQ(open.With({"tcp"}).Value(), 0);
  const Histogram::Totals t = took.With({}).Read();
  // The four odd threads observe 0.5 and the four even ones 1.5, 80000 times each. So the bucket
  // up to 1 holds 80000, while the one up to 2 and +Inf hold 160000.
  EXPECT_EQ(t.cumulative, (std::vector<uint64_t>{uint64_t{kEach} * kThreads / 2, uint64_t{kEach} * kThreads,
                                                 uint64_t{kEach} * kThreads}));
  // 0.5 and 1.5 are exact in binary, and so is every partial sum of them here, so the order in
  // which threads add cannot change the result of 160000.
  EXPECT_DOUBLE_EQ(t.sum, (0.5 + 1.5) * kEach * kThreads / 2);
}

// Matches whole lines only: the newline put in front lets the first line match too, and the one
// behind keeps a line ending in "1" from matching one that ends in "10". A last line without its
// newline does not count.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline is still taken. `at` then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// Default() is the registry of the whole process and the second half of this test leaves counts in
// it, so the zeros hold only if nothing has dialled or relayed earlier in the same process.
TEST(AgentSeries, EverySeriesAnAlertNeedsIsThereFromTheStart) {
  // nothing has been dialled, relayed or upgraded in this process yet
  const std::string text = Default().Render();
  std::vector<std::string> zero = {
      "orv_dials_total{outcome=\"connected\"} 0",
      "orv_dials_total{outcome=\"failed\"} 0",
      "orv_dial_duration_seconds_count{outcome=\"connected\"} 0",
      "orv_dial_duration_seconds_count{outcome=\"failed\"} 0",
      "orv_dial_duration_seconds_bucket{outcome=\"failed\",le=\"+Inf\"} 0",
      "orv_dial_duration_seconds_bucket{outcome=\"connected\",le=\"0.005\"} 0",
      "orv_dial_duration_seconds_bucket{outcome=\"connected\",le=\"60\"} 0",
      "orv_relayed_bytes_total{direction=\"to_target\"} 0",
      "orv_relayed_bytes_total{direction=\"to_server\"} 0",
      "orv_udp_flows_open 0",
      "orv_log_lines_dropped_total{reason=\"queue_full\"} 0",
      "orv_log_lines_dropped_total{reason=\"syslog_busy\"} 0",
  };
  for (const char* outcome : {"unpacked", "installed", "aborted", "rolled_back"}) {
    zero.push_back(std::string("orv_upgrades_total{outcome=\"") + outcome + "\"} 0");
  }
  // Each kind is paired with each reason, so an ended-relay series has to exist before the first
  // relay of that kind ends that way.
  for (std::string_view kind : kRelayKinds) {
    zero.push_back("orv_relays_open{kind=\"" + std::string(kind) + "\"} 0");
    for (std::string_view reason : kRelayEndReasons) {
      zero.push_back("orv_relays_ended_total{kind=\"" + std::string(kind) + "\",reason=\"" + std::string(reason) +
                     "\"} 0");
    }
  }
  for (const auto& line : zero) EXPECT_TRUE(hasLine(text, line)) << line << " in\n" << text;
  // hasLine shows that the expected pairs are there; this count shows that there are no others.
  EXPECT_EQ(linesStarting(text, "orv_relays_ended_total{").size(),
            std::size(kRelayKinds) * std::size(kRelayEndReasons));
  // The prefix stops before `le`, so it matches every bucket of that outcome: 13 finite bounds and
  // +Inf.
  EXPECT_EQ(linesStarting(text, "orv_dial_duration_seconds_bucket{outcome=\"connected\"").size(), 14u);
  // These values change from run to run, so only their presence is checked. The blank at the end
  // of each prefix keeps longer names and labelled series from matching.
  for (const char* p :
       {"process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ", "process_virtual_memory_bytes ",
        "process_resident_memory_bytes ", "process_start_time_seconds ", "process_threads "}) {
    EXPECT_EQ(linesStarting(text, p).size(), 1u) << p << " in\n" << text;
  }
  EXPECT_NE(text.find("# TYPE orv_dial_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);

  // the one-line updates reach their series
  const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(30);
  // DialEnded works out the duration from the start time, here at least 30 ms ago. That is why the
  // failed dials stay out of the 0.025 bucket yet are both in the one up to 60.
  DialEnded(true, started);
  DialEnded(false, started);
  DialEnded(false, started);
  RelayOpened("udp");
  // The tcp relay is opened and ended, which brings its gauge back to 0 and counts one end. The
  // udp relay stays open, so its gauge reads 1 and its end counters remain 0.
  RelayOpened("tcp");
  RelayEnded("tcp", "target_error");
  SetBuildInfo("42.3-7", "abc", "2026-12-18T05:30:00+00:00", "extender");
  // `text` is a snapshot taken before the updates, so the registry has to be rendered again.
  const std::string after = Default().Render();
  for (const char* line :
       {"orv_dials_total{outcome=\"connected\"} 1", "orv_dials_total{outcome=\"failed\"} 2",
        "orv_dial_duration_seconds_bucket{outcome=\"failed\",le=\"0.025\"} 0",
        "orv_dial_duration_seconds_bucket{outcome=\"failed\",le=\"60\"} 2",
        "orv_dial_duration_seconds_count{outcome=\"failed\"} 2", "orv_relays_open{kind=\"udp\"} 1",
        "orv_relays_open{kind=\"tcp\"} 0", "orv_relays_ended_total{kind=\"tcp\",reason=\"target_error\"} 1",
        "orv_relays_ended_total{kind=\"udp\",reason=\"target_error\"} 0",
        "orv_build_info{version=\"42.3-7\",git_version=\"abc\",build_date=\"2026-12-18T05:30:00+00:00\","
        "variant=\"extender\"} 1"}) {
    EXPECT_TRUE(hasLine(after, line)) << line << " in\n" << after;
  }
}

TEST(ProcessFigures, ParsesStatLimitsAndBootTime) {
  // fields 3 to 24 of proc(5), the command name holding blanks and parentheses
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 17 0 4200 123456789 300 18446744073709551615";
  struct Case {
    std::string stat;
    bool ok;
  };
  // The command name may itself hold ")", so its end is the last parenthesis, as "(a b) (c))"
  // shows. Too few fields, a missing parenthesis or a field that is not a number gives no result
  // at all, not a partly filled one.
  const std::vector<Case> cases = {
      {"4711 (orvane-extender)" + tail, true},
      {"4711 (a b) (c))" + tail, true},
      {"4711 (short) S 1 2 3", false},
      {"no parentheses" + tail, false},
      {"4711 (x) S 1 2 3 4 5 6 7 8 9 10 x 150 0 0 20 0 17 0 4200 123456789 300 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    // The arguments after the text are the clock ticks per second, the page size and the boot
    // time. Passing them in keeps the expected figures the same on any machine.
    auto p = ParseProcStat(c.stat, 100, 4096, 1700000000);
    ASSERT_EQ(p.has_value(), c.ok);
    // A refused line has no value, so the checks on `p` below must be skipped.
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(p->cpuSeconds, 4.0);  // (250 + 150) / 100
    EXPECT_EQ(p->threads, 17);
    // The start is given in ticks since boot: 4200 / 100 = 42 seconds on top of 1700000000.
    EXPECT_DOUBLE_EQ(p->startTime, 1700000042.0);
    EXPECT_DOUBLE_EQ(p->virtualBytes, 123456789.0);
    // The resident size is given in pages, while the virtual size beside it is already in bytes.
    EXPECT_DOUBLE_EQ(p->residentBytes, 300.0 * 4096);
  }
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1766030400\nprocesses 9\n"), 1766030400.0);
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\n"), std::nullopt);
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            20000                524288               files     \n";
  // The soft limit is the one returned, not the hard limit of 524288 in the next column.
  EXPECT_EQ(ParseMaxOpenFiles(limits), 20000);
  // An unlimited value and a missing line both come back as nullopt.
  EXPECT_EQ(ParseMaxOpenFiles("Max open files            unlimited            unlimited            files\n"),
            std::nullopt);
  EXPECT_EQ(ParseMaxOpenFiles("Max cpu time 1 1 seconds\n"), std::nullopt);
}

// Compares real readings with what the system reports by other means. Open descriptors are checked
// as a difference, since the test cannot know how many the process already holds.
TEST(ProcessFigures, ReadsThisProcess) {
  auto before = ReadProcessFigures();
  ASSERT_TRUE(before);
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto after = ReadProcessFigures();
  // The descriptors are closed before the assertion, which would leave the function on failure and
  // keep them open.
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->openFds - before->openFds, 10);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // In the figures an unlimited maximum is -1.
  EXPECT_EQ(after->maxFds, lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(lim.rlim_cur));
  EXPECT_GE(after->threads, 1);
  EXPECT_GT(after->residentBytes, 1 << 20);
  EXPECT_GE(after->virtualBytes, after->residentBytes);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second of slack is there because the kernel reports the boot time in whole seconds.
  EXPECT_LE(after->startTime, now + 1);
  EXPECT_GT(after->startTime, now - 3600);  // this test process started just now
  EXPECT_GE(after->cpuSeconds, 0);
}

// The path is judged before the method: DELETE on an unknown path is 404, and only the known path
// turns a wrong method into 405. Paths must match exactly, with no trailing slash and in the same
// case. HEAD gets the same body as GET at this level.
TEST(Endpoint, AnswersByPathAndMethod) {
  Registry reg;
  reg.Add<Counter>("orv_x_total", "X.").With({}).Inc(2);
  struct Case {
    std::string method, path;
    int status;
    bool body;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, true},   {"HEAD", "/metrics", 200, true}, {"GET", "/", 404, false},
      {"GET", "/metrics/", 404, false}, {"GET", "/Metrics", 404, false}, {"POST", "/metrics", 405, false},
      {"DELETE", "/other", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    netx::HttpServerRequest req;
    req.method = c.method;
    req.path = c.path;
    const auto r = Answer(reg, req);
    EXPECT_EQ(r.status, c.status);
    // Compares two truth values: with `body` false, the answer merely must not be the metrics
    // text.
    EXPECT_EQ(r.body == "# HELP orv_x_total X.\n# TYPE orv_x_total counter\norv_x_total 2\n", c.body) << r.body;
    if (c.status == 200) {
      // Fatal on purpose, as the next line reads the first header.
      ASSERT_FALSE(r.headers.empty());
      EXPECT_EQ(r.headers[0].second, "text/plain; version=0.0.4; charset=utf-8");
    }
  }
}

// Runs one request through Respond on an I/O context of the test's own.
netx::HttpServerResponse respond(const Registry& reg, const HealthChecks& health, const std::string& method,
                                 const std::string& path) {
  asio::io_context io;
  netx::HttpServerRequest req;
  req.method = method;
  req.path = path;
  // Nothing runs yet: the coroutine makes progress only inside run_for, on this thread, which
  // returns as soon as the work is done or after 30 seconds.
  auto f = asio::co_spawn(io, Respond(reg, health, req), asio::use_future);
  io.run_for(std::chrono::seconds(30));
  // Once run_for has returned nobody drives `io` any more, so get() on an unfinished answer would
  // block forever. ADD_FAILURE is used because the fatal assertions need a function returning
  // void.
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return f.get();
}

// The name is compared case by case as written, and the first match wins. A missing header gives
// "", which is how the table below says that no Allow header is expected.
std::string header(const netx::HttpServerResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// /ready and /live take GET alone, while /metrics also takes HEAD, and the Allow header of each
// 405 has to say so. An unready verdict changes the status to 503 but still delivers the check's
// own JSON, with a newline added.
TEST(Endpoint, HealthPathsAnswerGetOnlyWithTheirVerdict) {
  Registry reg;
  reg.Add<Counter>("orv_x_total", "X.").With({}).Inc();
  bool readyNow = false;
  HealthChecks health;
  // The check reads `readyNow` through a reference, so each case can flip the verdict without
  // building a new HealthChecks.
  health.ready = [&] { return HealthAnswer{readyNow, readyNow ? "{\"ready\":true}" : "{\"ready\":false}"}; };
  struct Case {
    std::string method, path;
    bool ready;
    int status;
    std::string body, allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/ready", false, 503, "{\"ready\":false}\n", ""},
      {"GET", "/ready", true, 200, "{\"ready\":true}\n", ""},
      {"POST", "/ready", true, 405, "405 method not allowed\n", "GET"},
      {"HEAD", "/ready", true, 405, "405 method not allowed\n", "GET"},
      {"DELETE", "/live", true, 405, "405 method not allowed\n", "GET"},
      {"GET", "/ready/", true, 404, "404 page not found\n", ""},
      {"GET", "/healthz", true, 404, "404 page not found\n", ""},
      {"POST", "/metrics", true, 405, "405 method not allowed\n", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    readyNow = c.ready;
    const auto r = respond(reg, health, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Allow"), c.allow);
    if (c.path == "/ready" && c.method == "GET") EXPECT_EQ(header(r, "Content-Type"), "application/json");
  }
  // without a readiness check there is no /ready
  EXPECT_EQ(respond(reg, HealthChecks{}, "GET", "/ready").status, 404);
  // /live needs no check to be set. It reports how many I/O threads there are and how many
  // answered, which are equal when none is stuck.
  const auto live = respond(reg, HealthChecks{}, "GET", "/live");
  EXPECT_EQ(live.status, 200);
  const size_t n = platform::IoThreads();
  EXPECT_EQ(live.body,
            "{\"live\": true, \"io_threads\": " + std::to_string(n) + ", \"answered\": " + std::to_string(n) + "}\n");
  // Having a readiness check set must not change what /metrics returns.
  EXPECT_EQ(respond(reg, health, "GET", "/metrics").body,
            "# HELP orv_x_total X.\n# TYPE orv_x_total counter\norv_x_total 1\n");
}

TEST(Endpoint, LiveIsUnavailableWhileAnIOThreadIsStuck) {
  const std::vector<platform::IoExec> all = platform::Executors();
  // One context gets blocked, so at least one more is needed for the answered count to show a
  // partial result.
  ASSERT_GE(all.size(), 2u);
  // one context runs a task that does not return until released (bounded)
  std::promise<void> release, entered;
  auto released = release.get_future().share();
  // `released` is a shared future copied into the task, so the task does not depend on this
  // function's copy. `entered` is taken by reference, which holds because the test waits for it to
  // be set.
  asio::post(all[1], [released, &entered] {
    entered.set_value();
    (void)released.wait_for(std::chrono::seconds(20));
  });
  // Without this wait the liveness probe could reach the context before the blocking task does and
  // be answered.
  entered.get_future().wait();
  // The bound of 2 seconds is well under the 20 seconds the task may hold its thread, so the probe
  // gives up while the thread is still blocked.
  const auto stuck = respond(Registry{}, HealthChecks{.liveBound = std::chrono::seconds(2)}, "GET", "/live");
  // Released before the checks, so the thread gets free whatever they find.
  release.set_value();
  EXPECT_EQ(stuck.status, 503);
  EXPECT_EQ(stuck.body, "{\"live\": false, \"io_threads\": " + std::to_string(all.size()) +
                            ", \"answered\": " + std::to_string(all.size() - 1) + "}\n");
  // the thread runs again: live again (within a wide bound)
  const auto again = respond(Registry{}, HealthChecks{.liveBound = std::chrono::seconds(10)}, "GET", "/live");
  EXPECT_EQ(again.status, 200) << again.body;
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
    // An empty `error` marks a case that must succeed. Otherwise the text need only contain the
    // given words, which leaves room for context around them.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace orv::metrics
