// Event sinks against a real rsyslogd: the syslog and CEF line formats over
// TCP, UDP and unix sockets, the priorities, the choice of writer for the
// audit sinks, the connectors' retries (on a fake clock) and reconnection
// after a failed write.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "line_server.hpp"
#include "log_environment.hpp"
#include "stderr_capture.hpp"
#include "stuck_receiver.hpp"
#include "ceflogger/ceflogger.hpp"
#include "logging/logging.hpp"
#include "platform/clock.hpp"
#include "rsyslog/rsyslog.hpp"
#include "rsyslogd.hpp"
#include "syslogmodel/conn.hpp"
#include "syslogmodel/syslogmodel.hpp"

namespace orv::rsyslog {
namespace {

using namespace std::chrono_literals;
using orv::testing::LineServer;
using orv::testing::Rsyslogd;
using orv::testing::StderrCapture;
using orv::testing::UseLogEnvironment;
using syslogmodel::SyslogSettings;

const std::string kRfc3339 = R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:\d{2}))";
const std::string kStamp = R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d{2}:\d{2}:\d{2})";

std::string hostName() {
  char h[HOST_NAME_MAX + 1] = {};
  ::gethostname(h, sizeof h - 1);
  return h;
}

std::string reEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

std::string pid() { return std::to_string(::getpid()); }

// The current local time in the layouts of the two line formats, computed
// here independently of the code under test.
std::string localRfc3339(time_t t) {
  tm lt{};
  localtime_r(&t, &lt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  const long off = lt.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char z[48];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) / 60) % 60);
  return std::string(buf) + z;
}
std::string localStamp(time_t t) {
  tm lt{};
  localtime_r(&t, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &lt);
  return buf;
}

// Whether `stamp` is the local time of a moment in [from, to].
template <class F>
bool stampWithin(const std::string& stamp, time_t from, time_t to, F format) {
  for (time_t t = from; t <= to; ++t) {
    if (format(t) == stamp) return true;
  }
  return false;
}

SyslogSettings eventSettings(const std::string& protocol, const std::string& address, bool toStdout = false) {
  SyslogSettings s;
  s.Protocol = protocol;
  s.Address = address;
  s.AuditEventProtocol = protocol;
  s.AuditEventAddress = address;
  s.EventsToSyslog = true;
  s.EventsToStdout = toStdout;
  return s;
}

std::string tempDir(const char* what) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("orv-") + what + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// Lets a Setup that waits on a fake clock finish when a test stops early.
struct Unblock {
  platform::FakeClock* clock;
  std::future<void>* done;
  ~Unblock() {
    for (int i = 0; i < 100 && done->wait_for(10ms) != std::future_status::ready; ++i) clock->Advance(5s);
  }
};

class SinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = tempDir("rsyslog");
    Rsyslogd::Options opt;
    opt.unixSockets = {dir_ + "/log.sock"};
    daemon_ = new Rsyslogd(dir_ + "/shared", opt);
    ASSERT_TRUE(daemon_->Start()) << "rsyslogd did not start";
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(daemon_ && daemon_->Running());
    ResetForTesting();
    platform::SetClockForTesting(nullptr);
    logging::SetServiceName("ORVANE-EXTENDER");
    UseLogEnvironment(std::nullopt, std::nullopt);
  }
  void TearDown() override {
    ResetForTesting();
    platform::SetClockForTesting(nullptr);
    UseLogEnvironment(std::nullopt, std::nullopt);
  }

  // A message text no other test sends.
  std::string Unique(const std::string& what) {
    return what + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(++counter_);
  }

  static inline std::string dir_;
  static inline Rsyslogd* daemon_ = nullptr;
  int counter_ = 0;
};

// --- the syslog writer behind the event sink ---

TEST_F(SinkTest, InfoEventLineOverTcp) {
  rsyslog::Setup(eventSettings("tcp", daemon_->TcpAddress()));
  StderrCapture cap;
  const std::string msg = Unique("info");
  const time_t before = std::time(nullptr);
  logging::Infof("%s arrived", msg);
  auto line = daemon_->WaitLine(msg);
  // time() reads a coarse clock that may lag the one the stamp came from
  const time_t after = std::time(nullptr) + 1;
  ASSERT_TRUE(line) << "no line at the receiver";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m,
                               std::regex("^<30>(" + kRfc3339 + ") " + reEscape(hostName()) + " HALCOR-ORVANE\\[" +
                                          pid() + "\\]: ORVANE-EXTENDER \\[INFO\\] " + msg + " arrived$")))
      << *line;
  EXPECT_TRUE(stampWithin(m[1], before, after, localRfc3339)) << m[1];
  // the console switch is off: syslog only
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(SinkTest, InfoEventLineOverUdp) {
  rsyslog::Setup(eventSettings("udp", daemon_->UdpAddress()));
  const std::string msg = Unique("udp");
  logging::Infof("%s", msg);
  auto line = daemon_->WaitLine(msg);
  ASSERT_TRUE(line);
  // one datagram per line, with exactly one line feed at the end (a second
  // one would show as "#012")
  EXPECT_TRUE(std::regex_match(*line, std::regex("^<30>" + kRfc3339 + " " + reEscape(hostName()) + " HALCOR-ORVANE\\[" +
                                                 pid() + "\\]: ORVANE-EXTENDER \\[INFO\\] " + msg + "$")))
      << *line;
}

TEST_F(SinkTest, InfoEventLineOverUnixDatagramHasTheShortStampAndNoHost) {
  rsyslog::Setup(eventSettings("unixgram", dir_ + "/log.sock"));
  const std::string msg = Unique("unixgram");
  const time_t before = std::time(nullptr);
  logging::Infof("%s", msg);
  auto line = daemon_->WaitLine(msg);
  // time() reads a coarse clock that may lag the one the stamp came from
  const time_t after = std::time(nullptr) + 1;
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *line, m,
      std::regex("^<30>(" + kStamp + ") HALCOR-ORVANE\\[" + pid() + "\\]: ORVANE-EXTENDER \\[INFO\\] " + msg + "$")))
      << *line;
  EXPECT_TRUE(stampWithin(m[1], before, after, localStamp)) << m[1];
}

TEST_F(SinkTest, SeveritiesMapToPriorities) {
  UseLogEnvironment("DEBUG", "3");
  rsyslog::Setup(eventSettings("tcp", daemon_->TcpAddress()));
  const std::string id = Unique("sev");
  logging::Debugf("%s debug", id);
  logging::Infof("%s info", id);
  logging::Warningf("%s warning", id);
  logging::Errorf("%s error", id);
  logging::HalcorTrace(3, "%s trace", id);
  struct Want {
    const char* suffix;
    const char* priority;
    const char* label;
  };
  for (const Want& w : {Want{" debug", "31", "DEBUG"}, Want{" info", "30", "INFO"}, Want{" warning", "28", "WARNING"},
                        Want{" error", "27", "ERROR"}, Want{" trace", "31", "3"}}) {
    auto line = daemon_->WaitLine(id + w.suffix);
    ASSERT_TRUE(line) << w.suffix;
    EXPECT_TRUE(std::regex_match(
        *line, std::regex(std::string("^<") + w.priority + ">" + kRfc3339 + " " + reEscape(hostName()) +
                          " HALCOR-ORVANE\\[" + pid() + "\\]: ORVANE-EXTENDER \\[" + w.label +
                          "\\] rsyslog_test\\.cpp:\\d+ " + id + w.suffix + "$")))
        << *line;
  }
}

TEST_F(SinkTest, CarrierServiceName) {
  logging::SetServiceName("ORVANE-CARRIER");
  rsyslog::Setup(eventSettings("tcp", daemon_->TcpAddress()));
  const std::string msg = Unique("carrier");
  logging::Warningf("%s", msg);
  auto line = daemon_->WaitLine(msg);
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::EndsWith("HALCOR-ORVANE[" + pid() + "]: ORVANE-CARRIER [WARNING] " + msg));
  EXPECT_THAT(*line, ::testing::StartsWith("<28>"));
}

TEST_F(SinkTest, ConsoleAndSyslogTogether) {
  rsyslog::Setup(eventSettings("tcp", daemon_->TcpAddress(), /*toStdout=*/true));
  StderrCapture cap;
  const std::string msg = Unique("both");
  logging::Infof("%s", msg);
  EXPECT_TRUE(daemon_->WaitLine(msg));
  EXPECT_THAT(cap.Text(), ::testing::HasSubstr("[INFO] " + msg + "\n"));
}

TEST_F(SinkTest, FatalLineGoesToSyslogAtErrorPriority) {
  rsyslog::Setup(eventSettings("tcp", daemon_->TcpAddress()));
  const std::string msg = Unique("fatal");
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps the connected sink
  EXPECT_EXIT(logging::Fatalf("%s", msg), ::testing::ExitedWithCode(1), "");
  auto line = daemon_->WaitLine(msg);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex("^<27>" + kRfc3339 + " " + reEscape(hostName()) +
                                                 " HALCOR-ORVANE\\[\\d+\\]: ORVANE-EXTENDER \\[FATAL\\] " + msg + "$")))
      << *line;
}

TEST_F(SinkTest, NoSinkNoSyslog) {
  StderrCapture cap;
  const std::string msg = Unique("nosink");
  logging::Infof("%s", msg);  // before Setup: console only
  EXPECT_THAT(cap.Text(), ::testing::HasSubstr(msg));
  rsyslog::Setup(eventSettings("tcp", daemon_->TcpAddress()));
  const std::string probe = Unique("probe");
  logging::Infof("%s", probe);
  ASSERT_TRUE(daemon_->WaitLine(probe));
  EXPECT_FALSE(daemon_->WaitLine(msg, 0ms));
}

TEST_F(SinkTest, AFilledSlotIsNotReplacedByALaterSetup) {
  LineServer first;
  rsyslog::Setup(eventSettings("tcp", first.Address()));
  rsyslog::Setup(eventSettings("tcp", daemon_->TcpAddress(), /*toStdout=*/true));
  EXPECT_TRUE(GetShouldWeLogToStdout());  // the switch follows the latest settings
  StderrCapture cap;
  const std::string msg = Unique("slot");
  logging::Infof("%s", msg);
  EXPECT_TRUE(first.WaitFor(msg, 5s));
  EXPECT_FALSE(daemon_->WaitLine(msg, 300ms));
}

// Exact bytes, with a receiver of our own: one line feed is added unless the
// message ends with one.
TEST_F(SinkTest, ExactBytesOfTheNetworkAndLocalFormats) {
  LineServer tcp;
  const std::string unixPath = dir_ + "/stream.sock";
  LineServer stream(unixPath);
  auto w = DialSyslog("tcp", tcp.Address(), syslogmodel::kFacilityDaemon | syslogmodel::kInfo, "HALCOR-ORVANE");
  ASSERT_TRUE(w.ok()) << w.error().Text();
  auto u = DialSyslog("unix", unixPath, syslogmodel::kFacilityDaemon | syslogmodel::kInfo, "HALCOR-ORVANE");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  for (auto* writer : {w->get(), u->get()}) {
    EXPECT_FALSE(writer->Info("no line feed"));
    EXPECT_FALSE(writer->Info("own line feed\n"));
    EXPECT_FALSE(writer->Err("an error"));
    EXPECT_FALSE(writer->Notice("a notice"));
    auto [n, err] = writer->Write("raw bytes");
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 9u);
  }
  const std::string head = " " + reEscape(hostName()) + " HALCOR-ORVANE\\[" + pid() + "\\]: ";
  const std::string tcpWant = "^<30>" + kRfc3339 + head + "no line feed\n<30>" + kRfc3339 + head +
                              "own line feed\n<27>" + kRfc3339 + head + "an error\n<29>" + kRfc3339 + head +
                              "a notice\n<30>" + kRfc3339 + head + "raw bytes\n$";
  ASSERT_TRUE(tcp.WaitFor("raw bytes\n", 5s));
  EXPECT_TRUE(std::regex_match(tcp.All(), std::regex(tcpWant))) << tcp.All();
  const std::string uhead = " HALCOR-ORVANE\\[" + pid() + "\\]: ";
  const std::string unixWant = "^<30>" + kStamp + uhead + "no line feed\n<30>" + kStamp + uhead +
                               "own line feed\n<27>" + kStamp + uhead + "an error\n<29>" + kStamp + uhead +
                               "a notice\n<30>" + kStamp + uhead + "raw bytes\n$";
  ASSERT_TRUE(stream.WaitFor("raw bytes\n", 5s));
  EXPECT_TRUE(std::regex_match(stream.All(), std::regex(unixWant))) << stream.All();
  (void)(*w)->Close();
  (void)(*u)->Close();
  (void)(*w)->Close();  // closing again is harmless
}

TEST_F(SinkTest, TimeStampsFollowTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Zone {
    const char* tz;
    const char* suffix;
  };
  for (const Zone& z : {Zone{"XST-5:30", "+05:30"}, Zone{"YST+3", "-03:00"}, Zone{"UTC0", "Z"}}) {
    SCOPED_TRACE(z.tz);
    ::setenv("TZ", z.tz, 1);
    ::tzset();
    LineServer tcp;
    auto w = DialSyslog("tcp", tcp.Address(), syslogmodel::kFacilityDaemon | syslogmodel::kInfo, "T");
    ASSERT_TRUE(w.ok());
    auto c = ceflogger::Writer::Dial("tcp", tcp.Address(), syslogmodel::kFacilityLocal6 | syslogmodel::kInfo);
    ASSERT_TRUE(c.ok());
    const time_t before = std::time(nullptr);
    (void)(*w)->Info("syslog");  // what arrives is checked below
    (void)(*c)->Info("cef");
    ASSERT_TRUE(tcp.WaitUntil(
        [&] { return tcp.Connections() == 2 && tcp.Received(1).find("cef\n") != std::string::npos; }, 5s));
    // time() reads a coarse clock that may lag the one the stamp came from
    const time_t after = std::time(nullptr) + 1;
    for (size_t i = 0; i < 2; ++i) {
      std::smatch m;
      const std::string got = tcp.Received(i);
      ASSERT_TRUE(std::regex_search(got, m, std::regex(kRfc3339))) << got;
      EXPECT_EQ(m[7].str(), z.suffix);
      EXPECT_TRUE(stampWithin(m[0], before, after, localRfc3339)) << m[0];
    }
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// --- the CEF writer ---

TEST_F(SinkTest, CefLinesReachTheReceiver) {
  for (const std::string net : {"tcp", "udp"}) {
    SCOPED_TRACE(net);
    auto w = ceflogger::Writer::Dial(net, net == "tcp" ? daemon_->TcpAddress() : daemon_->UdpAddress(),
                                     syslogmodel::kFacilityLocal6 | syslogmodel::kInfo);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    const std::string id = Unique("cef");
    const std::string rec = "CEF:0|Orvane|Extender|42.3|100|" + id;
    EXPECT_FALSE((*w)->Info(rec + "|info"));
    EXPECT_FALSE((*w)->Warning(rec + "|warning"));
    EXPECT_FALSE((*w)->Err(rec + "|err"));
    EXPECT_FALSE((*w)->Debug(rec + "|debug"));
    auto [n, err] = (*w)->Write(rec + "|write\n");
    EXPECT_FALSE(err);
    EXPECT_EQ(n, rec.size() + 7);
    struct Want {
      const char* suffix;
      const char* priority;
    };
    for (const Want& x : {Want{"|info", "182"}, Want{"|warning", "180"}, Want{"|err", "179"}, Want{"|debug", "183"},
                          Want{"|write", "182"}}) {
      auto line = daemon_->WaitLine(rec + x.suffix);
      ASSERT_TRUE(line) << x.suffix;
      // no tag and no process id: "<pri>time host message"
      EXPECT_TRUE(std::regex_match(*line, std::regex(std::string("^<") + x.priority + ">" + kRfc3339 + " " +
                                                     reEscape(hostName()) + " " + reEscape(rec + x.suffix) + "$")))
          << *line;
    }
    (void)(*w)->Close();
  }
}

TEST_F(SinkTest, CefDialErrors) {
  auto noNet = ceflogger::Writer::Dial("", daemon_->TcpAddress(), 182);
  ASSERT_FALSE(noNet.ok());
  EXPECT_EQ(noNet.error().Text(), "ceflogger: invalid network");
  for (int pri : {192, 200, -1}) {
    auto bad = ceflogger::Writer::Dial("tcp", daemon_->TcpAddress(), pri);
    ASSERT_FALSE(bad.ok()) << pri;
    EXPECT_EQ(bad.error().Text(), "ceflogger: invalid priority");
  }
  // the priority is checked first
  auto both = ceflogger::Writer::Dial("", "", 192);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Text(), "ceflogger: invalid priority");
  // the highest valid priority, local7 debug
  auto top = ceflogger::Writer::Dial("tcp", daemon_->TcpAddress(), 191);
  ASSERT_TRUE(top.ok()) << top.error().Text();
  const std::string id = Unique("cef191");
  EXPECT_FALSE((*top)->Write(id).second);
  auto line = daemon_->WaitLine(id);
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::StartsWith("<191>"));
  // nobody listening: the connection error comes back
  const int closedPort = orv::testing::FreePort(SOCK_STREAM);
  auto refused = ceflogger::Writer::Dial("tcp", "127.0.0.1:" + std::to_string(closedPort), 182);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("connection refused"));
}

TEST_F(SinkTest, AuditSinksConnectWithTheCefWriter) {
  SyslogSettings s;
  s.AuditEventsToSyslog = true;
  s.AuditEventProtocol = "tcp";
  s.AuditEventAddress = daemon_->TcpAddress();
  s.Format = "cef";
  StderrCapture cap;
  rsyslog::Setup(s);
  // the pair counts as one report: Setup may return when the first of the
  // two has connected
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!AuditSinksConnected() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(AuditSinksConnected());
  EXPECT_EQ(cap.Text(), "");
}

// Which writer the audit sinks get shows in the failure of a dial without a
// network: the CEF writer has no local-socket mode.
TEST_F(SinkTest, OnlyLowerCaseCefSelectsTheCefWriter) {
  bool localSocket = false;
  for (const char* p : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
    struct stat st {};
    localSocket = localSocket || (::stat(p, &st) == 0 && S_ISSOCK(st.st_mode));
  }
  struct Case {
    const char* format;
    bool cef;
  };
  for (const Case& c : {Case{"cef", true}, Case{"CEF", false}, Case{"Cef", false}, Case{"", false}}) {
    SCOPED_TRACE(c.format);
    ResetForTesting();
    // the connectors keep retrying on this clock; it is never advanced again
    auto* clock = new platform::FakeClock();
    platform::SetClockForTesting(clock);
    SyslogSettings s;
    s.AuditEventsToSyslog = true;
    s.Format = c.format;
    StderrCapture cap;
    auto done = std::async(std::launch::async, [&] { rsyslog::Setup(s); });
    Unblock unblock{clock, &done};
    if (c.cef || !localSocket) {
      ASSERT_TRUE(clock->WaitForSleepers(3));  // both connectors and the 5-second timer
      const std::string want = c.cef ? "Failed to contact syslog: ceflogger: invalid network\n"
                                     : "Failed to contact syslog: Unix syslog delivery error\n";
      EXPECT_EQ(cap.Count(want), 2u) << cap.Text();
      EXPECT_EQ(cap.Count("Failed to contact syslog"), 2u) << cap.Text();
      clock->Advance(5s);
      ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(cap.WaitFor("Syslog connection setup takes too long\n", 1s));
      // both connectors tried again after their first pause and wait again
      EXPECT_TRUE(cap.WaitFor(want, 5s, 4));
      ASSERT_TRUE(clock->WaitForSleepers(2));
    } else {
      ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!AuditSinksConnected() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(AuditSinksConnected());
      EXPECT_EQ(cap.Count("ceflogger"), 0u);
    }
    platform::SetClockForTesting(nullptr);
  }
}

// --- connectors and reconnection ---

TEST_F(SinkTest, ConnectorRetriesWithGrowingPausesUntilTheReceiverComesUp) {
  Rsyslogd late(dir_ + "/late", {.tcp = true, .udp = false, .unixSockets = {}});
  // the connector's thread may still refer to the clock after the test
  auto* clock = new platform::FakeClock();
  platform::SetClockForTesting(clock);
  StderrCapture cap;
  auto done = std::async(std::launch::async, [&] { rsyslog::Setup(eventSettings("tcp", late.TcpAddress(), true)); });
  Unblock unblock{clock, &done};

  ASSERT_TRUE(clock->WaitForSleepers(2));  // the connector's first pause and Setup's timer
  EXPECT_EQ(cap.Count("Failed to contact syslog: "), 1u);
  EXPECT_THAT(cap.Text(), ::testing::HasSubstr("connection refused"));
  const std::string early = Unique("while-down");
  logging::Infof("%s", early);  // console only: no sink yet

  clock->Advance(4s);
  ASSERT_TRUE(cap.WaitFor("Retrying syslog connection\n", 5s));
  ASSERT_TRUE(cap.WaitFor("Failed to contact syslog: ", 5s, 2));
  ASSERT_TRUE(clock->WaitForSleepers(2));
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  clock->Advance(1s);  // 5 seconds in all: Setup gives up waiting
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cap.WaitFor("Syslog connection setup takes too long\n", 1s));

  // the console so far, in order
  std::vector<std::string> seen;
  for (const auto& l : cap.Lines()) {
    for (const char* k :
         {"Failed to contact syslog", "Retrying syslog connection", "Syslog connection setup", "while-down"}) {
      if (l.find(k) != std::string::npos) seen.push_back(k);
    }
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4} )"))) << l;
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("Failed to contact syslog", "while-down", "Retrying syslog connection",
                                           "Failed to contact syslog", "Syslog connection setup"));

  // further pauses: 8, 16, 32, 32 seconds
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    const size_t retries = cap.Count("Retrying syslog connection");
    clock->AdvanceToNextDeadline();
    ASSERT_TRUE(cap.WaitFor("Retrying syslog connection", 5s, retries + 1));
  }
  ASSERT_TRUE(clock->WaitForSleepers(1));
  std::vector<platform::Duration> pauses;
  for (auto d : clock->Requested()) {
    if (d != 5s) pauses.push_back(d);  // Setup's timer
  }
  EXPECT_THAT(pauses, ::testing::ElementsAre(4s, 8s, 16s, 32s, 32s, 32s));

  // the receiver comes up: the next attempt connects and lines arrive
  ASSERT_TRUE(late.Start());
  const size_t failures = cap.Count("Failed to contact syslog");
  clock->AdvanceToNextDeadline();
  std::optional<std::string> line;
  const std::string later = Unique("after-up");
  for (int i = 0; i < 100 && !line; ++i) {
    logging::Infof("%s-%d", later, i);
    line = late.WaitLine(later, 50ms);
  }
  ASSERT_TRUE(line) << cap.Text();
  EXPECT_THAT(*line, ::testing::HasSubstr("ORVANE-EXTENDER [INFO] " + later));
  EXPECT_EQ(cap.Count("Failed to contact syslog"), failures);
  EXPECT_FALSE(late.WaitLine(early, 0ms));
  platform::SetClockForTesting(nullptr);
  // the connector has ended and Setup's timer has fired: nothing uses the
  // clock any more
  ASSERT_EQ(clock->Sleepers(), 0u);
  delete clock;
}

// A datagram receiver that does not read: a write waits for room at most a
// short while, the next ones not at all while it stays full; each such line
// is dropped and counted, the writer keeps its connection, and lines flow
// again once the receiver reads.
TEST(StuckReceiverTest, DatagramWritersDropInsteadOfWaiting) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::function<Result<std::unique_ptr<syslogmodel::Writer>>(const std::string&)> dial;
  };
  const std::vector<Case> cases = {
      {"syslog",
       [](const std::string& path) {
         return DialSyslog("unixgram", path, syslogmodel::kFacilityDaemon | syslogmodel::kInfo, "HALCOR-ORVANE");
       }},
      {"cef",
       [](const std::string& path) -> Result<std::unique_ptr<syslogmodel::Writer>> {
         auto c = ceflogger::Writer::Dial("unixgram", path, syslogmodel::kFacilityLocal6 | syslogmodel::kInfo);
         if (!c) return c.error();
         return std::unique_ptr<syslogmodel::Writer>(std::move(*c));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv::testing::StuckDatagramReceiver rx;
    ASSERT_TRUE(rx.Bound());
    auto w = c.dial(rx.Path());
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_GE(rx.Fill(), 0);
    const uint64_t before = syslogmodel::DatagramsDropped();

    auto t0 = Clock::now();
    const Error first = (*w)->Info("first");
    EXPECT_TRUE(first == syslogmodel::ErrReceiverBusy()) << first.Text();
    EXPECT_LT(Clock::now() - t0, 2s) << "the first write waited too long";
    t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      const Error e = (*w)->Info("more");
      ASSERT_TRUE(e == syslogmodel::ErrReceiverBusy()) << e.Text();
    }
    EXPECT_LT(Clock::now() - t0, 1s) << "writes to a receiver known to be full waited";
    EXPECT_EQ(syslogmodel::DatagramsDropped() - before, 1001u);

    // the receiver reads again: the same writer delivers
    EXPECT_GT(rx.Drain(), 0);
    EXPECT_FALSE((*w)->Info("after"));
    bool arrived = false;
    for (int i = 0; i < 200 && !arrived; ++i) {
      arrived = rx.Drain() == 1;
      if (!arrived) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(arrived);
  }
}

TEST_F(SinkTest, AFailedWriteReconnectsOnce) {
  const std::string sock = dir_ + "/restart.sock";
  Rsyslogd d(dir_ + "/restart", {.tcp = true, .udp = false, .unixSockets = {sock}});
  ASSERT_TRUE(d.Start());
  auto w = DialSyslog("unixgram", sock, syslogmodel::kFacilityDaemon | syslogmodel::kInfo, "HALCOR-ORVANE");
  ASSERT_TRUE(w.ok()) << w.error().Text();
  auto c = ceflogger::Writer::Dial("unixgram", sock, syslogmodel::kFacilityLocal6 | syslogmodel::kInfo);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  rsyslog::Setup(eventSettings("tcp", d.TcpAddress()));

  const std::string one = Unique("one");
  EXPECT_FALSE((*w)->Info(one));
  EXPECT_FALSE((*c)->Info(one + "-cef"));
  ASSERT_TRUE(d.WaitLine(one));
  ASSERT_TRUE(d.WaitLine(one + "-cef"));

  d.Stop();
  // the receiver is gone: the write fails, so does the one reconnection, and
  // that error is returned
  const Error down = (*w)->Info(Unique("lost"));
  ASSERT_TRUE(down);
  EXPECT_THAT(down.Text(), ::testing::HasSubstr(sock));
  const Error cefDown = (*c)->Info(Unique("lost"));
  ASSERT_TRUE(cefDown);
  EXPECT_THAT(cefDown.Text(), ::testing::HasSubstr(sock));

  ASSERT_TRUE(d.Start());
  // the first write after the restart reconnects and arrives
  const std::string two = Unique("two");
  EXPECT_FALSE((*w)->Info(two));
  EXPECT_FALSE((*c)->Info(two + "-cef"));
  EXPECT_TRUE(d.WaitLine(two));
  EXPECT_TRUE(d.WaitLine(two + "-cef"));

  // the event sink over TCP: a stream may swallow one line written into the
  // closed connection; the next write fails and reconnects
  const std::string three = Unique("three");
  std::optional<std::string> line;
  for (int i = 0; i < 3 && !line; ++i) {
    logging::Infof("%s-%d", three, i);
    line = d.WaitLine(three, 1s);
  }
  ASSERT_TRUE(line);
}

// --- the local syslog socket (empty network) ---

// Runs inside a private mount namespace with an empty tmpfs on /run (see the
// test below): datagram sockets come first at every path, then stream
// sockets.
TEST(LocalSocket, DISABLED_InPrivateMountNamespace) {
  ASSERT_NE(std::getenv("ORV_PRIVATE_RUN"), nullptr) << "run through LocalSocket.SearchOrder";
  struct stat st {};
  ASSERT_NE(::stat("/dev/log", &st), 0) << "/dev/log exists: the search would stop there";
  const std::string dir = tempDir("local");
  // a stream receiver at the second path, rsyslogd's datagram socket at the third
  LineServer stream("/var/run/syslog");
  auto d = std::make_unique<Rsyslogd>(dir,
                                      Rsyslogd::Options{.tcp = false, .udp = false, .unixSockets = {"/var/run/log"}});
  ASSERT_TRUE(d->Start());
  ResetForTesting();
  logging::SetServiceName("ORVANE-EXTENDER");
  StderrCapture cap;
  rsyslog::Setup(eventSettings("", ""));
  EXPECT_EQ(cap.Text(), "");

  logging::Infof("datagram first");
  auto line = d->WaitLine("datagram first");
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex("^<30>" + kStamp + " HALCOR-ORVANE\\[" + pid() +
                                                 "\\]: ORVANE-EXTENDER \\[INFO\\] datagram first$")))
      << *line;
  EXPECT_EQ(stream.Connections(), 0u);

  // without the datagram socket the writer reconnects to the stream socket
  d->Stop();
  ::unlink("/var/run/log");
  logging::Infof("then stream");
  ASSERT_TRUE(stream.WaitFor("then stream\n", 5s));
  EXPECT_TRUE(std::regex_match(stream.All(), std::regex("^<30>" + kStamp + " HALCOR-ORVANE\\[" + pid() +
                                                        "\\]: ORVANE-EXTENDER \\[INFO\\] then stream\n$")))
      << stream.All();
  ResetForTesting();
  d.reset();
  std::filesystem::remove_all(dir);
}

TEST(LocalSocket, SearchOrder) {
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string cmd =
      "unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /run && ORV_PRIVATE_RUN=1 exec \"$0\" "
      "--gtest_also_run_disabled_tests --gtest_filter=LocalSocket.DISABLED_InPrivateMountNamespace' " +
      std::string(self) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << out;
}

}  // namespace
}  // namespace orv::rsyslog
