// Console log lines: the line format at each threshold, the caller text, the
// trace levels, the environment variables, FATAL, request contexts, the
// console switch after the settings are read, the journal's priorities, and
// the writer thread's queue (dropped lines, a stuck console or syslog).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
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
#include "platform/clock.hpp"
#include "misc/error.hpp"
#include "misc/stdlog.hpp"
#include "rsyslog/rsyslog.hpp"
#include "../config/settings_fixture.hpp"
#include "line_server.hpp"
#include "stderr_capture.hpp"
#include "stuck_receiver.hpp"

namespace orv::logging {
namespace {

using orv::testing::StderrCapture;
using orv::testing::UseLogEnvironment;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kFile = "logging_test.cpp";
// The console prefix: local date, time and zone offset.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4} )";
// The same for the death tests' matchers (POSIX regular expressions).
const std::string kPosixStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} ";

// The captured console lines with the date and time checked and removed.
std::vector<std::string> bodies(const StderrCapture& cap) {
  std::vector<std::string> out;
  const std::regex prefix("^" + kStamp);
  for (const auto& l : cap.Lines()) {
    std::smatch m;
    // A line without the stamp is reported here but still returned whole, so the caller's
    // comparison fails on it as well and shows its text. The check has to be a non-fatal one,
    // because the function returns a value.
    EXPECT_TRUE(std::regex_search(l, m, prefix)) << "no date and time in front of: " << l;
    // The stamp is 26 characters long, so "2024/01/02 03:04:05 +0000 [INFO] x" becomes "[INFO] x".
    out.push_back(m.empty() ? l : l.substr(static_cast<size_t>(m.length(0))));
  }
  return out;
}

// The caller text as it stands between the label and the message, trailing blank included: at(12)
// gives "logging_test.cpp:12 ".
std::string at(int line) { return std::string(kFile) + ":" + std::to_string(line) + " "; }

// The thresholds and the event sink's settings are shared by the whole process, so each test has
// to start from a known state. In UseLogEnvironment the first argument stands for HALCOR_LOG_LEVEL
// and the second for HALCOR_TRACE; nullopt means the variable is unset.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console switch is part of the event sink's state; if an earlier test left it off, the
    // captured text would stay empty.
    rsyslog::ResetForTesting();
    SetServiceName("ORVANE-EXTENDER");
  }
  // Unsets both variables again, so that a threshold chosen by one test does not carry over into
  // the next.
  void TearDown() override { UseLogEnvironment(std::nullopt, std::nullopt); }
};

TEST_F(LoggingTest, InfoLineFormat) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  StderrCapture cap;
  Infof("Connected to %s after %d tries", "wss://server", 3);
  const std::string text = cap.Text();
  EXPECT_TRUE(
      std::regex_match(text, std::regex("^" + kStamp + R"(\[INFO\] Connected to wss://server after 3 tries\n$)")))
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
    // (each line number taken on the line of its call)
    // clang-format off
    lines[0] = __LINE__; Debugf("d %d", 0);
    lines[1] = __LINE__; Infof("i %d", 1);
    lines[2] = __LINE__; Warningf("w %d", 2);
    lines[3] = __LINE__; Errorf("e %d", 3);
    // clang-format on
    const char* labels[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    std::vector<std::string> want;
    for (int k = 0; k < 4; ++k) {
      if (!c.labels.count(labels[k])) continue;
      // at DEBUG threshold every line names its caller; else none does
      const std::string caller = c.env == std::optional<std::string>("DEBUG") ? at(lines[k]) : "";
      const char* messages[] = {"d 0", "i 1", "w 2", "e 3"};
      want.push_back(std::string("[") + labels[k] + "] " + caller + messages[k]);
    }
    // Comparing the whole list checks both directions: each line at or above the threshold is
    // there, in call order, and nothing below it slipped through.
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
    // "DEBUG " with its trailing blank would let "hidden" through if names were trimmed, and
    // "debug" would if case were ignored. The missing caller text also shows that the threshold is
    // not DEBUG.
    EXPECT_EQ(bodies(cap), std::vector<std::string>{"[INFO] shown"});
  }
}

TEST_F(LoggingTest, SetLoggingLevelFallsBackToTheEnvironment) {
  UseLogEnvironment("WARNING", std::nullopt);
  // An explicit level wins over the environment, which says WARNING at this point.
  SetLoggingLevel("DEBUG");
  {
    StderrCapture cap;
    // (each line number taken on the line of its call)
    // clang-format off
    const int line = __LINE__; Debugf("now visible");
    // clang-format on
    EXPECT_EQ(bodies(cap), std::vector<std::string>{"[DEBUG] " + at(line) + "now visible"});
  }
  SetLoggingLevel("info");  // unknown name: back to the value from HALCOR_LOG_LEVEL
  {
    StderrCapture cap;
    // Tells the three possible fallbacks apart: this line would appear if the unknown name kept
    // the earlier DEBUG or chose INFO, and it is dropped only if the level went back to WARNING.
    Infof("dropped at WARNING");
    Warningf("kept");
    EXPECT_EQ(bodies(cap), std::vector<std::string>{"[WARNING] kept"});
  }
  // With the variable unset as well, an unknown name ends at the default, INFO.
  UseLogEnvironment(std::nullopt, std::nullopt);
  SetLoggingLevel("bogus");
  {
    StderrCapture cap;
    Infof("kept at INFO");
    EXPECT_EQ(bodies(cap), std::vector<std::string>{"[INFO] kept at INFO"});
  }
}

// The accepted thresholds run from 0 to 10. A value counts only if all of it is a decimal number,
// so "5x" is not read as 5. With the threshold at zero, traces of level 1 and above stay silent
// even when the severity threshold is DEBUG.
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
  // (each line number taken on the line of its call)
  // clang-format off
  const int line3 = __LINE__; HalcorTrace(3, "detail %d", 3);
  // clang-format on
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
  // A trace is printed when its level is not above the threshold: 5 passes a threshold of 5, 10
  // does not.
  HalcorTrace(5, "five");
  // (each line number taken on the line of its call)
  // clang-format off
  const int line3 = __LINE__; HalcorTrace(3, "three");
  // clang-format on
  EXPECT_EQ(bodies(cap), (std::vector<std::string>{"[5] five", "[3] " + at(line3) + "three"}));
}

TEST_F(LoggingTest, TraceLinesCarryTheCallerAtDebugThreshold) {
  UseLogEnvironment("DEBUG", "10");
  StderrCapture cap;
  // (each line number taken on the line of its call)
  // clang-format off
  const int line = __LINE__; HalcorTrace(10, "ten");
  // clang-format on
  EXPECT_EQ(bodies(cap), std::vector<std::string>{"[10] " + at(line) + "ten"});
}

TEST_F(LoggingTest, LoneTextIsNotAFormat) {
  UseLogEnvironment("DEBUG", std::nullopt);
  StderrCapture cap;
  // (each line number taken on the line of its call)
  // clang-format off
  const int l1 = __LINE__; Infof("100% sure, %d%s %v");
  const int l2 = __LINE__; Errorf(Error::New("disk at 95%s full"));
  const int l3 = __LINE__; Warningf(std::string("50%"));
  // clang-format on
  EXPECT_EQ(bodies(cap), (std::vector<std::string>{
                             "[INFO] " + at(l1) + "100% sure, %d%s %v",
                             "[ERROR] " + at(l2) + "disk at 95%s full",
                             "[WARNING] " + at(l3) + "50%",
                         }));
}

// With no arguments at all even the label is left out, so the raw text is checked down to the
// newline after the stamp.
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
      text,
      std::regex("^" + kStamp + R"(\[INFO\] Version 42\.3-220 \(abc\)\nBuild date 2024-01-01T00:00:00\+00:00\n\n$)")))
      << text;
}

TEST_F(LoggingTest, RequestContextLeadsDebugAndErrorOnly) {
  UseLogEnvironment("DEBUG", std::nullopt);
  ContextData data;
  data.SetDebug("req-7");
  const Context ctx{&data};
  const Context empty{};
  StderrCapture cap;
  // (each line number taken on the line of its call)
  // clang-format off
  const int l1 = __LINE__; Debugf(ctx, "dial %s", "10.0.0.1:22");
  const int l2 = __LINE__; Errorf(ctx, "failed: %v", Error::New("refused"));
  const int l3 = __LINE__; Infof(ctx, "info %d", 1);
  const int l4 = __LINE__; Warningf(ctx, "warn");
  const int l5 = __LINE__; Debugf(empty, "no context data");
  // clang-format on
  EXPECT_EQ(bodies(cap), (std::vector<std::string>{
                             "[DEBUG] " + at(l1) + "[req-7] dial 10.0.0.1:22",
                             "[ERROR] " + at(l2) + "[req-7] failed: refused",
                             "[INFO] " + at(l3) + "info 1",
                             "[WARNING] " + at(l4) + "warn",
                             "[DEBUG] " + at(l5) + "no context data",
                         }));
  data.SetDebug("");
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
    // The jthreads join at the end of this block, so all log calls have returned before the
    // captured lines are read.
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
  // The pattern demands the complete filler and the closing word, so a line that was cut or mixed
  // with another thread's text does not match.
  const std::regex one(R"(^\[INFO\] thread (\d+) line (\d+) x{300} end$)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, one)) << l.substr(0, 120);
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    // The map starts each thread at 0, and its line numbers must then rise by exactly one, so
    // lost, repeated or swapped lines show up. The order between different threads is left open.
    EXPECT_EQ(next[t], i);  // each thread's lines in its own order
    next[t] = i + 1;
  }
}

TEST(LoggingDeathTest, FatalEndsTheProcessAtEveryThreshold) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const char* env : {"DEBUG", "INFO", "WARNING", "ERROR"}) {
    SCOPED_TRACE(env);
    const bool debug = std::string(env) == "DEBUG";
    // The statement runs in a child process, whose standard error the matcher receives. The exit
    // handler writes straight to the descriptor, so its text would be seen if the process ended
    // through exit(). The caller text is expected at the DEBUG threshold only.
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

TEST(LoggingDeathTest, FatalReachesStandardErrorWithTheConsoleSwitchOff) {
  // with the console switch off and no event sink, the FATAL line still
  // reaches standard error before the process ends with status 1
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        UseLogEnvironment(std::nullopt, std::nullopt);
        syslogmodel::SyslogSettings s;
        s.EventsToStdout = false;
        rsyslog::Setup(s);
        Infof("quiet info");
        Fatalf("loud end");
      },
      ::testing::ExitedWithCode(1),
      AllOf(::testing::ContainsRegex(kPosixStamp + "\\[FATAL\\] loud end\n"), Not(HasSubstr("quiet info"))));
  rsyslog::ResetForTesting();
}

TEST(LoggingDeathTest, WarningsReachStandardErrorWhileSyslogIsUnreachable) {
  // syslog asked for but its receiver is not there: until the sink connects,
  // WARNING and worse go to standard error rather than nowhere
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        UseLogEnvironment(std::nullopt, std::nullopt);
        rsyslog::ResetForTesting();
        platform::FakeClock clock;
        platform::SetClockForTesting(&clock);
        syslogmodel::SyslogSettings s;
        s.EventsToSyslog = true;
        s.Protocol = "unixgram";
        s.Address = "/nonexistent/orv-logging-test.sock";
        std::thread setup([&] { rsyslog::Setup(s); });
        // Setup's 5-second wait and the connector's pause
        if (!clock.WaitForSleepers(2)) std::_Exit(3);
        clock.Advance(std::chrono::seconds(5));
        setup.join();
        Infof("info while syslog is down");
        Warningf("warning while syslog is down");
        Errorf("error while syslog is down");
        (void)Flush();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(::testing::ContainsRegex(kPosixStamp + "\\[WARNING\\] warning while syslog is down\n"),
            ::testing::ContainsRegex(kPosixStamp + "\\[ERROR\\] error while syslog is down\n"),
            Not(HasSubstr("info while syslog is down"))));
}

// Standard error on a pipe of 4 KiB that nobody reads until Collect(): the
// log writer thread gets stuck on the console.
class StuckConsole {
 public:
  // The flush comes first so that lines still queued from earlier reach the real standard error
  // and do not end up in the pipe.
  StuckConsole() {
    (void)misc::FlushLog();
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    // Keeps a duplicate of the real standard error, which the next dup2 replaces and the
    // destructor puts back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  // Standard error is put back before the descriptors are closed: saved_ must still be open for
  // that, and a log write to a pipe whose read end is closed would fail with EPIPE or raise
  // SIGPIPE.
  ~StuckConsole() {
    ::dup2(saved_, STDERR_FILENO);
    for (int fd : {saved_, fds_[0], fds_[1]}) ::close(fd);
  }
  // Reads the pipe until the text holds `needle` (bounded by time).
  std::string Collect(std::string_view needle, std::chrono::seconds limit) {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    // The search covers all the text so far, so a needle split over two reads is still found. When
    // the time runs out the text read until then is returned without a failure, and the caller has
    // to check it.
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      // The read end does not block, so an empty pipe gives -1 and the loop can look at the clock
      // again. End of file does not occur, because the object itself holds the write end open.
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(LoggingTest, FullQueueDropsLinesCountsThemAndSaysHowMany) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  misc::SetLogQueueCapacityForTesting(64);
  // The counter runs for the whole process, so the test works with the difference.
  const uint64_t before = misc::LogLinesDropped();
  const std::string filler(100, 'y');
  constexpr int kCalls = 5000;
  std::string text;
  {
    StuckConsole console;
    const auto t0 = std::chrono::steady_clock::now();
    // Each line takes about 141 bytes (26 for the stamp, 7 for the label, 7 or more for the
    // number, 100 of filler and the newline), so the 4096-byte pipe holds about 29 of them. With
    // room for 64 more in the queue, most of the 5000 calls find it full.
    for (int i = 0; i < kCalls; ++i) Infof("line %d %s", i, filler);
    const auto took = std::chrono::steady_clock::now() - t0;
    // A full queue must cost the caller a line, not time: if the calls waited for the writer, this
    // loop would hang, as nobody reads the pipe until Collect().
    EXPECT_LT(took, std::chrono::seconds(1)) << "log calls waited for the console";
    text = console.Collect("were dropped", std::chrono::seconds(20));
    EXPECT_TRUE(misc::FlushLog(std::chrono::seconds(10)));
    text += console.Collect("\n", std::chrono::seconds(0));
  }
  misc::SetLogQueueCapacityForTesting(0);
  const uint64_t dropped = misc::LogLinesDropped() - before;
  ASSERT_GT(dropped, 0u) << "a stuck console with room for 64 lines dropped nothing";

  // the lines written keep their order; the notices add up to the count
  const std::regex line(R"(\[INFO\] line (\d+) y{100}$)");
  const std::regex notice(R"(\[WARNING\] (\d+) log lines were dropped: the log writer could not keep up$)");
  int last = -1, written = 0;
  uint64_t noticed = 0;
  std::string lastKind;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) {
      // Only rising numbers are required, not consecutive ones, because dropped lines leave gaps.
      EXPECT_GT(std::stoi(m[1]), last) << l;
      last = std::stoi(m[1]);
      ++written;
      lastKind = "line";
    } else if (std::regex_search(l, m, notice)) {
      // The writer may report its losses in several notices, so their numbers are added up.
      noticed += std::stoull(m[1]);
      lastKind = "notice";
    } else {
      // A line cut short matches neither pattern, so partial writes are caught here too.
      ADD_FAILURE() << "unexpected line: " << l;
    }
  }
  EXPECT_EQ(noticed, dropped);
  // Each call is either written or counted as dropped, never both: with 94 lines written, the
  // count has to be 4906.
  EXPECT_EQ(static_cast<uint64_t>(written) + dropped, static_cast<uint64_t>(kCalls));
  EXPECT_EQ(lastKind, "notice") << "the count follows the last line written";
}

TEST_F(LoggingTest, JournalLinesCarryTheirSyslogPriority) {
  UseLogEnvironment("DEBUG", std::nullopt);
  StderrCapture cap;
  struct stat st {};
  // JOURNAL_STREAM holds the device and inode of the stream that leads to the journal, as
  // "device:inode". The numbers are taken after the capture is in place, so that they belong to
  // the standard error the log lines go to.
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    const char* journal;  // JOURNAL_STREAM, or none
    // Kept as a function so that the call happens only after the variable is set and the capture
    // emptied.
    std::function<void()> log;
    std::string expected;  // the whole console text
  };
  // The threshold is DEBUG, so the labelled lines name their caller; the pattern accepts any line
  // number. Lines from StdLog have neither label nor caller.
  const std::string any = "logging_test\\.cpp:\\d+ ";
  const std::vector<Case> cases = {
      {stream.c_str(), [] { Debugf("d"); }, "<7>" + kStamp + "\\[DEBUG\\] " + any + "d\n"},
      {stream.c_str(), [] { Infof("i"); }, "<6>" + kStamp + "\\[INFO\\] " + any + "i\n"},
      {stream.c_str(), [] { Warningf("w"); }, "<4>" + kStamp + "\\[WARNING\\] " + any + "w\n"},
      {stream.c_str(), [] { Errorf("e"); }, "<3>" + kStamp + "\\[ERROR\\] " + any + "e\n"},
      {stream.c_str(), [] { HalcorTrace(0, "t"); }, "<7>" + kStamp + "\\[0\\] " + any + "t\n"},
      {stream.c_str(), [] { misc::StdLog("plain"); }, "<6>" + kStamp + "plain\n"},
      {stream.c_str(), [] { misc::StdLog("*** FATAL ERROR x ***", misc::kPrioCrit); },
       "<2>" + kStamp + "\\*\\*\\* FATAL ERROR x \\*\\*\\*\n"},
      // every line of a message is a record of its own in the journal
      {stream.c_str(), [] { Errorf("one\ntwo"); }, "<3>" + kStamp + "\\[ERROR\\] " + any + "one\n<3>two\n"},
      // another stream (stderr redirected after the start), or none: no prefix
      {"1:2", [] { Errorf("e"); }, kStamp + "\\[ERROR\\] " + any + "e\n"},
      {"garbage", [] { Errorf("e"); }, kStamp + "\\[ERROR\\] " + any + "e\n"},
      {nullptr, [] { Errorf("e"); }, kStamp + "\\[ERROR\\] " + any + "e\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The variable changes from case to case without another UseLogEnvironment, so the logger has
    // to notice the new value by itself.
    if (c.journal) {
      ::setenv("JOURNAL_STREAM", c.journal, 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    cap.Clear();
    c.log();
    const std::string text = cap.Text();
    EXPECT_TRUE(std::regex_match(text, std::regex("^" + c.expected + "$"))) << text;
  }
  ::unsetenv("JOURNAL_STREAM");
}

TEST(LoggingDeathTest, FatalEndsWithinABoundWhenSyslogIsStuck) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // In the threadsafe style the child starts the program anew and runs the test from its
  // beginning, so these lines are executed in the child as well before it reaches the statement.
  orv::testing::StuckDatagramReceiver rx;
  ASSERT_TRUE(rx.Bound());
  ASSERT_GE(rx.Fill(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  // The last of the 50 lines must be on the console together with the FATAL line, so what was
  // queued before the end is still written although syslog is stuck. "[^\n]*" keeps the priority
  // and the label on the same line.
  EXPECT_EXIT(
      {
        UseLogEnvironment(std::nullopt, std::nullopt);
        rsyslog::ResetForTesting();
        rsyslog::Setup(rx.EventSinkSettings());
        struct stat st {};
        ::fstat(STDERR_FILENO, &st);  // as if the journal had started us
        ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        for (int i = 0; i < 50; ++i) Infof("before the end %d", i);
        Fatalf("stuck syslog end");
      },
      ::testing::ExitedWithCode(1),
      AllOf(::testing::ContainsRegex("<6>[^\n]*\\[INFO\\] before the end 49\n"),
            ::testing::ContainsRegex("<2>[^\n]*\\[FATAL\\] stuck syslog end\n")));
  // The bound covers the whole child, its start included.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(LoggingDeathTest, FatalEndsWithinABoundWhenTheConsoleIsStuck) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto t0 = std::chrono::steady_clock::now();
  // The 200 lines of more than 200 characters come to over 40000 bytes against a pipe of 4096, so
  // the writer is stuck before Fatalf is called. The child's output stays in that pipe, so only
  // the exit status can be checked.
  EXPECT_EXIT(
      {
        UseLogEnvironment(std::nullopt, std::nullopt);
        rsyslog::ResetForTesting();
        StuckConsole console;  // never read
        for (int i = 0; i < 200; ++i) Infof("filling the console %d %s", i, std::string(200, 'z'));
        Fatalf("stuck console end");
      },
      ::testing::ExitedWithCode(1), ::testing::_);
  // the FATAL flush gives up after 3 s
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// A private settings directory; a clean log and event-sink state.
class ConsoleSwitchTest : public orv::testing::SettingsTest {};

TEST_F(ConsoleSwitchTest, WhatReachesStandardErrorAfterTheSettings) {
  // a receiver that the event sink connects to
  orv::testing::LineServer receiver;
  const std::string syslog = "send_regular_events_to_syslog = true\nsyslog_protocol = \"tcp\"\nsyslog_address = \"" +
                             receiver.Address() + "\"\n";
  struct Case {
    std::string name, settings;
    std::vector<std::string> console;  // after the settings are read
  };
  const std::vector<Case> cases = {
      // as the server hands the file out: no [shared] table
      {"no shared table", "retry_interval = 5\n", {"[WARNING] w", "[ERROR] e"}},
      {"console switch false", "[shared]\nsend_regular_events_to_stdout = false\n", {"[WARNING] w", "[ERROR] e"}},
      {"console switch on",
       "[shared]\nsend_regular_events_to_stdout = true\n",
       {"[INFO] i", "[WARNING] w", "[ERROR] e"}},
      // syslog takes every line; none is repeated on the console
      {"syslog only", "[shared]\n" + syslog, {}},
      {"syslog and console",
       "[shared]\nsend_regular_events_to_stdout = true\n" + syslog,
       {"[INFO] i", "[WARNING] w", "[ERROR] e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rsyslog::ResetForTesting();
    UseLogEnvironment(std::nullopt, std::nullopt);
    WriteSettings("site", c.settings);
    StderrCapture cap;
    Infof("before the settings");
    config::ReadSettings({"site"});
    cap.Clear();
    Infof("i");
    Warningf("w");
    Errorf("e");
    EXPECT_EQ(bodies(cap), c.console);
  }
  // the two syslog cases delivered all three levels there
  auto count = [&](const std::string& needle) {
    const std::string all = receiver.All();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(receiver.WaitUntil([&] { return count("ORVANE-EXTENDER [ERROR] e\n") == 2; }, std::chrono::seconds(5)))
      << receiver.All();
  for (const char* line : {"ORVANE-EXTENDER [INFO] i\n", "ORVANE-EXTENDER [WARNING] w\n"}) {
    EXPECT_EQ(count(line), 2u) << line << receiver.All();
  }
}

TEST_F(ConsoleSwitchTest, StartUpLinesReachTheConsoleBeforeTheSettings) {
  UseLogEnvironment(std::nullopt, std::nullopt);
  WriteSettings("site", "retry_interval = 5\n[shared]\nsyslog_protocol = \"tcp\"\n");
  StderrCapture cap;
  Infof("before the settings");
  config::ReadSettings({"site"});
  EXPECT_FALSE(rsyslog::GetShouldWeLogToStdout());
  Infof("after the settings");
  EXPECT_EQ(bodies(cap), std::vector<std::string>{"[INFO] before the settings"});
}

}  // namespace
}  // namespace orv::logging
