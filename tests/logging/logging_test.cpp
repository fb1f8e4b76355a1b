// Console log lines: the line format at each threshold, the caller text, the
// trace levels, the environment variables, FATAL, request contexts and the
// console switch after the settings are read.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "misc/error.hpp"
#include "rsyslog/rsyslog.hpp"
#include "../config/settings_fixture.hpp"
#include "stderr_capture.hpp"

namespace orv::logging {
namespace {

using orv::testing::StderrCapture;
using orv::testing::UseLogEnvironment;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kFile = "logging_test.cpp";
// The console prefix: local date and time.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The captured console lines with the date and time checked and removed.
std::vector<std::string> bodies(const StderrCapture& cap) {
  std::vector<std::string> out;
  const std::regex prefix("^" + kStamp);
  for (const auto& l : cap.Lines()) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(l, m, prefix)) << "no date and time in front of: " << l;
    out.push_back(m.empty() ? l : l.substr(static_cast<size_t>(m.length(0))));
  }
  return out;
}

std::string at(int line) { return std::string(kFile) + ":" + std::to_string(line) + " "; }

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rsyslog::ResetForTesting();
    SetServiceName("ORVANE-EXTENDER");
  }
  void TearDown() override { UseLogEnvironment(std::nullopt, std::nullopt); }
};

TEST_F(LoggingTest, InfoLineFormat) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  StderrCapture cap;
  Infof("Connected to %s after %d tries", "wss://server", 3);
  const std::string text = cap.Text();
  EXPECT_TRUE(std::regex_match(text, std::regex("^" + kStamp + R"(\[INFO\] Connected to wss://server after 3 tries\n$)")))
      << text;
}

TEST_F(LoggingTest, WhatEachThresholdLetsThrough) {
  struct Case {
    std::optional<std::string> env;
    std::set<std::string> labels;
  };
  const Case cases[] = {
      {"DEBUG", {"DEBUG", "INFO", "WARNING", "ERROR"}},
      {"INFO", {"INFO", "WARNING", "ERROR"}},
      {"WARNING", {"WARNING", "ERROR"}},
      {"ERROR", {"ERROR"}},
      {std::nullopt, {"INFO", "WARNING", "ERROR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    UseLogEnvironment(c.env, std::nullopt);
    StderrCapture cap;
    int lines[4];
    lines[0] = __LINE__; Debugf("d %d", 0);
    lines[1] = __LINE__; Infof("i %d", 1);
    lines[2] = __LINE__; Warningf("w %d", 2);
    lines[3] = __LINE__; Errorf("e %d", 3);
    const char* labels[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    std::vector<std::string> want;
    for (int k = 0; k < 4; ++k) {
      if (!c.labels.count(labels[k])) continue;
      // at DEBUG threshold every line names its caller; else none does
      const std::string caller = c.env == std::optional<std::string>("DEBUG") ? at(lines[k]) : "";
      const char* messages[] = {"d 0", "i 1", "w 2", "e 3"};
      want.push_back(std::string("[") + labels[k] + "] " + caller + messages[k]);
    }
    EXPECT_EQ(bodies(cap), want);
  }
}

TEST_F(LoggingTest, LevelNamesAreExact) {
  // only the four upper-case names count; everything else is INFO
  for (const char* env : {"debug", "Debug", "TRACE", "", "warning", " DEBUG", "DEBUG "}) {
    SCOPED_TRACE(std::string("HALCOR_LOG_LEVEL=") + env);
    UseLogEnvironment(env, std::nullopt);
    StderrCapture cap;
    Debugf("hidden");
    Infof("shown");
    EXPECT_EQ(bodies(cap), std::vector<std::string>{"[INFO] shown"});
  }
}

TEST_F(LoggingTest, SetLoggingLevelFallsBackToTheEnvironment) {
  UseLogEnvironment("WARNING", std::nullopt);
  SetLoggingLevel("DEBUG");
  {
    StderrCapture cap;
    const int line = __LINE__; Debugf("now visible");
    EXPECT_EQ(bodies(cap), std::vector<std::string>{"[DEBUG] " + at(line) + "now visible"});
  }
  SetLoggingLevel("info");  // unknown name: back to the value from HALCOR_LOG_LEVEL
  {
    StderrCapture cap;
    Infof("dropped at WARNING");
    Warningf("kept");
    EXPECT_EQ(bodies(cap), std::vector<std::string>{"[WARNING] kept"});
  }
  UseLogEnvironment(std::nullopt, std::nullopt);
  SetLoggingLevel("bogus");
  {
    StderrCapture cap;
    Infof("kept at INFO");
    EXPECT_EQ(bodies(cap), std::vector<std::string>{"[INFO] kept at INFO"});
  }
}

TEST_F(LoggingTest, TraceThresholdOutOfRangeOrNotANumberIsZero) {
  for (const char* env : {"11", "-1", "abc", "", "5x", "0", "100", "0x5"}) {
    SCOPED_TRACE(std::string("HALCOR_TRACE=") + env);
    UseLogEnvironment("DEBUG", env);
    StderrCapture cap;
    HalcorTrace(1, "t1");
    HalcorTrace(3, "t3");
    HalcorTrace(5, "t5");
    HalcorTrace(10, "t10");
    EXPECT_EQ(cap.Text(), "");
  }
}

TEST_F(LoggingTest, TraceLinesIgnoreTheSeverityThreshold) {
  UseLogEnvironment("ERROR", "10");
  StderrCapture cap;
  HalcorTrace(10, "all keys: %s", "a,b");
  HalcorTrace(5, "Using cipher %s", "TLS_AES_128_GCM_SHA256");
  const int line3 = __LINE__; HalcorTrace(3, "detail %d", 3);
  Infof("not at ERROR");
  Errorf("failure");
  EXPECT_EQ(bodies(cap), (std::vector<std::string>{
                             "[10] all keys: a,b",
                             "[5] Using cipher TLS_AES_128_GCM_SHA256",
                             "[3] " + at(line3) + "detail 3",
                             "[ERROR] failure",
                         }));
}

TEST_F(LoggingTest, TraceThresholdBetween) {
  UseLogEnvironment(std::nullopt, "5");
  StderrCapture cap;
  HalcorTrace(10, "too verbose");
  HalcorTrace(5, "five");
  const int line3 = __LINE__; HalcorTrace(3, "three");
  EXPECT_EQ(bodies(cap), (std::vector<std::string>{"[5] five", "[3] " + at(line3) + "three"}));
}

TEST_F(LoggingTest, TraceLinesCarryTheCallerAtDebugThreshold) {
  UseLogEnvironment("DEBUG", "10");
  StderrCapture cap;
  const int line = __LINE__; HalcorTrace(10, "ten");
  EXPECT_EQ(bodies(cap), std::vector<std::string>{"[10] " + at(line) + "ten"});
}

TEST_F(LoggingTest, LoneTextIsNotAFormat) {
  UseLogEnvironment("DEBUG", std::nullopt);
  StderrCapture cap;
  const int l1 = __LINE__; Infof("100% sure, %d%s %v");
  const int l2 = __LINE__; Errorf(Error::New("disk at 95%s full"));
  const int l3 = __LINE__; Warningf(std::string("50%"));
  EXPECT_EQ(bodies(cap), (std::vector<std::string>{
                             "[INFO] " + at(l1) + "100% sure, %d%s %v",
                             "[ERROR] " + at(l2) + "disk at 95%s full",
                             "[WARNING] " + at(l3) + "50%",
                         }));
}

TEST_F(LoggingTest, EmptyCallPrintsOnlyTheDateAndTime) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  StderrCapture cap;
  Infof();
  const std::string text = cap.Text();
  EXPECT_TRUE(std::regex_match(text, std::regex("^" + kStamp + "\n$"))) << text;
}

TEST_F(LoggingTest, MultiLineMessageIsOneLineWithOnePrefix) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  StderrCapture cap;
  Infof("Version %s (%s)\nBuild date %s\n", "42.3-220", "abc", "2024-01-01T00:00:00+00:00");
  const std::string text = cap.Text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex("^" + kStamp + R"(\[INFO\] Version 42\.3-220 \(abc\)\nBuild date 2024-01-01T00:00:00\+00:00\n\n$)")))
      << text;
}

TEST_F(LoggingTest, RequestContextLeadsDebugAndErrorOnly) {
  UseLogEnvironment("DEBUG", std::nullopt);
  ContextData data;
  data.debug = "req-7";
  const Context ctx{&data};
  const Context empty{};
  StderrCapture cap;
  const int l1 = __LINE__; Debugf(ctx, "dial %s", "10.0.0.1:22");
  const int l2 = __LINE__; Errorf(ctx, "failed: %v", Error::New("refused"));
  const int l3 = __LINE__; Infof(ctx, "info %d", 1);
  const int l4 = __LINE__; Warningf(ctx, "warn");
  const int l5 = __LINE__; Debugf(empty, "no context data");
  EXPECT_EQ(bodies(cap), (std::vector<std::string>{
                             "[DEBUG] " + at(l1) + "[req-7] dial 10.0.0.1:22",
                             "[ERROR] " + at(l2) + "[req-7] failed: refused",
                             "[INFO] " + at(l3) + "info 1",
                             "[WARNING] " + at(l4) + "warn",
                             "[DEBUG] " + at(l5) + "no context data",
                         }));
  data.debug.clear();
  cap.Clear();
  Errorf(ctx, "plain");
  EXPECT_EQ(bodies(cap), (std::vector<std::string>{"[ERROR] " + at(__LINE__ - 1) + "plain"}));
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  StderrCapture cap;
  constexpr int kThreads = 8, kPerThread = 200;
  const std::string filler(300, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        for (int i = 0; i < kPerThread; ++i) Infof("thread %d line %d %s end", t, i, filler);
      });
    }
  }
  const auto lines = bodies(cap);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::map<int, int> next;
  const std::regex one(R"(^\[INFO\] thread (\d+) line (\d+) x{300} end$)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, one)) << l.substr(0, 120);
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(next[t], i);  // each thread's lines in its own order
    next[t] = i + 1;
  }
}

TEST(LoggingDeathTest, FatalEndsTheProcessAtEveryThreshold) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const char* env : {"DEBUG", "INFO", "WARNING", "ERROR"}) {
    SCOPED_TRACE(env);
    const bool debug = std::string(env) == "DEBUG";
    EXPECT_EXIT(
        {
          UseLogEnvironment(env, std::nullopt);
          rsyslog::ResetForTesting();
          // Fatalf ends the process without running clean-up handlers
          std::atexit([] { (void)::write(STDERR_FILENO, "CLEANUP RAN\n", 12); });
          Fatalf("File `%s` is missing.\n%s", "/opt/orvane/etc/x.toml", "hint\n");
        },
        ::testing::ExitedWithCode(1),
        AllOf(::testing::ContainsRegex(std::string(debug ? R"(\[FATAL\] logging_test\.cpp:[0-9]+ )" : R"(\[FATAL\] )") +
                                       "File `/opt/orvane/etc/x.toml` is missing.\nhint\n"),
              Not(HasSubstr("CLEANUP RAN"))));
  }
  UseLogEnvironment(std::nullopt, std::nullopt);
}

TEST(LoggingDeathTest, FatalRespectsTheConsoleSwitch) {
  // the console switch governs FATAL lines too: with it off, the process
  // still ends with status 1 but writes nothing
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        UseLogEnvironment(std::nullopt, std::nullopt);
        syslogmodel::SyslogSettings s;
        s.EventsToStdout = false;
        rsyslog::Setup(s);
        Fatalf("quiet end");
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("quiet end")));
  rsyslog::ResetForTesting();
}

// A private settings directory; a clean log and event-sink state.
class ConsoleSwitchTest : public orv::testing::SettingsTest {};

TEST_F(ConsoleSwitchTest, AbsentKeyTurnsTheConsoleOff) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  WriteSettings("site", "retry_interval = 5\n[shared]\nsyslog_protocol = \"tcp\"\n");
  StderrCapture cap;
  Infof("before the settings");
  config::ReadSettings({"site"});
  EXPECT_FALSE(rsyslog::GetShouldWeLogToStdout());
  Infof("after the settings");
  Errorf("an error after the settings");
  EXPECT_EQ(bodies(cap), std::vector<std::string>{"[INFO] before the settings"});
}

TEST_F(ConsoleSwitchTest, TrueKeepsTheConsoleOn) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  WriteSettings("site", "[shared]\nsend_regular_events_to_stdout = true\n");
  StderrCapture cap;
  config::ReadSettings({"site"});
  EXPECT_TRUE(rsyslog::GetShouldWeLogToStdout());
  Infof("after the settings");
  EXPECT_EQ(bodies(cap), std::vector<std::string>{"[INFO] after the settings"});
}

}  // namespace
}  // namespace orv::logging
