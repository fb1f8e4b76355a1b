// Status messages of the in-process Client, decoded on the simulated server's
// side and compared with figures the test reads from the host itself
// (statvfs, /proc/meminfo, /etc/os-release, the machine id, uname); the
// low-disk warning and the threshold texts in the log; and the periodic
// report over the registered instances on a fake clock.
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "extender/client.hpp"
#include "extender/status.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "extenderutil/connect.hpp"
#include "logging/logging.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "rsyslog/rsyslog.hpp"
#include "serversim.hpp"
#include "../config/settings_fixture.hpp"
#include "stderr_capture.hpp"
#include "targets.hpp"
#include "testsupport.hpp"
#include "version/version.hpp"
#include "typedsettings.hpp"

namespace orv {
namespace {

using extender::Client;
using extender::ClientParameters;
using extender::StatusKind;
using namespace std::chrono_literals;
namespace proto = extender_protocol;
namespace sim = serversim;
using testsupport::RunAsync;
using Status = proto::StatusMessageRequest_v6;

// 64-bit on purpose: thresholds are multiplied by these, and 2048 GiB would overflow 32 bits.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

// ---------------------------------------------------------------- host figures

std::string Trimmed(std::string s) {
  // Text of nothing but white space has no first character to keep and gives an empty string. For
  // " 12.5\n" b is 1 and the last kept index 4, so four characters remain.
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string ReadTrimmed(const std::string& path) { return Trimmed(testsupport::ReadFileOrEmpty(path)); }

// Sizes are in bytes; `dev` is the device number, which tells one file system from another.
struct FsFigures {
  int64_t total = 0, free = 0;
  dev_t dev = 0;
};
FsFigures Statvfs(const std::string& path) {
  struct statvfs v {};
  EXPECT_EQ(::statvfs(path.c_str(), &v), 0) << path;
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Block counts are in units of f_frsize, not f_bsize. f_bavail leaves out the blocks reserved
  // for root, so `free` is what an ordinary user can still write.
  return {static_cast<int64_t>(v.f_blocks * v.f_frsize), static_cast<int64_t>(v.f_bavail * v.f_frsize), st.st_dev};
}

// A mount point other than the root file system, for a second disk entry.
std::string SecondMountPoint() {
  // A path counts when its device differs from the root's and it has blocks at all; pseudo file
  // systems can report a size of zero. The first match wins, and an empty string means none was
  // found, which callers must check.
  const dev_t root = Statvfs("/").dev;
  for (const char* p : {"/dev/shm", "/run", "/dev", "/sys/fs/cgroup"}) {
    struct statvfs v {};
    struct stat st {};
    if (::stat(p, &st) == 0 && st.st_dev != root && ::statvfs(p, &v) == 0 && v.f_blocks > 0) return p;
  }
  return "";
}

// A /proc/meminfo figure in bytes.
int64_t MemInfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer one that starts the same, as "Swap" would match
    // "SwapTotal". stoll skips the blanks and stops at " kB", so "MemFree:   2048 kB" gives 2048 *
    // 1024 = 2097152.
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  ADD_FAILURE() << key << " not in /proc/meminfo";
  return -1;
}

// Reads KEY=value lines, skipping comments and lines without "=", and takes one pair of matching
// quotes off the value.
std::map<std::string, std::string> OsRelease() {
  std::map<std::string, std::string> kv;
  std::ifstream in(std::filesystem::exists("/etc/os-release") ? "/etc/os-release" : "/usr/lib/os-release");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    std::string v = Trimmed(line.substr(eq + 1));
    // The size check comes first because a lone quote is both front and back, and size() - 2 would
    // then wrap around.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  return kv;
}

// A letter or digit after anything else starts a new word and the rest is lowered, so "debian
// linux" becomes "Debian Linux". A hyphen starts a word too.
std::string TitleWords(const std::string& s) {
  std::string out = s;
  bool start = true;
  for (auto& c : out) {
    const bool word = std::isalnum(static_cast<unsigned char>(c));
    if (word) c = start ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c));
    start = !word;
  }
  return out;
}

// What the host should report: "<Platform> <OS>" in title case and the
// version; the family and the major version.
struct ExpectedHost {
  // On Ubuntu 22.04, for example, `os` is "Ubuntu Linux 22.04" and `platform` is "debian22": the
  // family with the major version, not the distribution's own name.
  std::string os, platform, id, name, arch;
};
ExpectedHost HostFromFiles() {
  // Not const, because operator[] adds an empty value for a key the file lacks; a missing ID_LIKE
  // or VERSION_ID thus reads as empty.
  auto rel = OsRelease();
  const std::string id = rel["ID"];
  std::string version = rel["VERSION_ID"];
  const std::string debianVersion = ReadTrimmed("/etc/debian_version");
  // Debian's VERSION_ID has just the major number, "12", where this file has "12.5". On testing
  // releases the file holds a name instead, so it is used only if it starts with a digit.
  if (id == "debian" && !debianVersion.empty() && std::isdigit(static_cast<unsigned char>(debianVersion[0]))) {
    version = debianVersion;  // the full point release
  }
  std::string family = id;
  // The added blanks let a whole word match at either end of the list, so "rhel centos fedora" is
  // found by " rhel " while a longer word containing it is not.
  const std::string like = " " + rel["ID_LIKE"] + " ";
  if (id == "debian" || id == "ubuntu" || like.find(" debian ") != std::string::npos) family = "debian";
  if (id == "rhel" || id == "centos" || id == "rocky" || id == "almalinux" ||
      like.find(" rhel ") != std::string::npos) {
    family = "rhel";
  }
  struct utsname u {};
  ::uname(&u);
  std::string sys = u.sysname;
  for (auto& c : sys) c = std::tolower(static_cast<unsigned char>(c));
  ExpectedHost h;
  h.os = TitleWords(id + " " + sys) + " " + version;
  // Without a dot find gives npos, and substr then takes the whole version.
  h.platform = family + version.substr(0, version.find('.'));
  h.id = ReadTrimmed("/etc/machine-id");
  // Some hosts keep the machine id in the D-Bus location alone. It is lowered below so that the
  // comparison does not depend on the case used in the file.
  if (h.id.empty()) h.id = ReadTrimmed("/var/lib/dbus/machine-id");
  for (auto& c : h.id) c = std::tolower(static_cast<unsigned char>(c));
  // Zeroed and filled up to one byte short, so the name is terminated even when gethostname cuts
  // it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  h.name = host;
  h.arch = u.machine;
  return h;
}

// Whole seconds, rounded down. Tests bracket a reported time with one call before and one after,
// and both bounds must be inclusive.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::Now().time_since_epoch()).count();
}

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds, or -1.
int64_t ParseUtcStamp(const std::string& s) {
  // get_time is lenient about digit counts, so the expression fixes the exact shape first. Static,
  // so that it is compiled once.
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)");
  if (!std::regex_match(s, re)) return -1;
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  if (in.fail()) return -1;
  // timegm reads the fields as UTC; mktime would shift them by the host's time zone.
  return static_cast<int64_t>(::timegm(&tm));
}

// "<n> [a,b,...]" as the set of items, or nothing.
std::optional<std::multiset<std::string>> ListItems(const std::string& text) {
  // "2 [LB=a,LB=b]" gives two items. A bare "0" has no brackets and gives nothing, as does a count
  // that disagrees with the items. The multiset ignores order yet still notices a duplicate.
  static const std::regex re(R"(^(\d+) \[(.*)\]$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  std::multiset<std::string> items;
  std::string inner = m[2];
  size_t i = 0;
  for (;;) {
    // For "a,b" the first pass finds the comma at 1 and takes "a", the second starts at 2, finds
    // none and takes the rest. An empty list gives one empty item, so "0 []" fails the count check
    // below.
    const size_t j = inner.find(',', i);
    items.insert(inner.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (items.size() != std::stoul(m[1])) return std::nullopt;
  return items;
}

// ---------------------------------------------------------------- fixture

// Settings in a private directory; the console on, so that the log can be read.
class SettingsFixture : public testing::SettingsTest {
 protected:
  // The base class prepares the directory that Settings writes into, so it goes first. The
  // registry of instances outlives a single test and is emptied both here and in TearDown.
  void SetUp() override {
    SettingsTest::SetUp();
    extenderutil::ResetAppIdsForTesting();
    Settings("");
  }
  void TearDown() override {
    extenderutil::ResetAppIdsForTesting();
    SettingsTest::TearDown();
  }
  // Loads `top` (top-level keys only) as the settings.
  void Settings(const std::string& top) {
    // The caller's keys go before the [shared] header, since keys after a header belong to that
    // table.
    WriteSettings("status", top + "\n[shared]\nsend_regular_events_to_stdout = true\n");
    // The settings already read are dropped first, then the new file is read, and last the status
    // part is handed over. Tests may call this while a client runs: its next message must show the
    // new values.
    config::ResetForTesting();
    config::ReadSettings({"status"});
    extender::SetStatusSettings(agent::ReadStatusSettings());
  }
};

// One simulated server serves the whole suite, while each test starts its own client and sets the
// server's policy afresh.
class StatusMessageTest : public SettingsFixture {
 protected:
  static void SetUpTestSuite() {
    auto s = sim::Server::Start(sim::Options{});
    ASSERT_TRUE(s) << s.error().Text();
    // Held as a raw static pointer from here until TearDownTestSuite deletes it.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    SettingsFixture::SetUp();
    sim::RegistrationPolicy p;
    p.clientID = "agent-status";
    p.clientSecret = "st-secret";
    server_->SetRegistrationPolicy(p);
    server_->SetLoadBalancer({});
  }
  void TearDown() override {
    // The client ends before the base class takes the settings and the registry away from under
    // it.
    stop();
    SettingsFixture::TearDown();
  }

  static ClientParameters params() {
    ClientParameters p;
    p.BaseURL = server_->BaseURL("extender-service");
    p.TrustAnchorCertificate = server_->Pki().caCertPEM;
    p.ClientID = "agent-status";
    p.ClientSecret = "st-secret";
    p.Protocol = "extender-service";
    p.ServiceIdentifier = "1";
    p.AllowLoopBackTarget = true;
    p.AllowLocalTarget = true;
    // A start time well in the past tells a correct uptime from one counted from the creation of
    // the client.
    p.ExtenderStartTimeUTC = UnixNow() - 1234;
    p.DockerVersion = "24.0.7";
    return p;
  }

  // A registered client with its dispatch loop running.
  void start(ClientParameters p = params()) {
    // The server is shared and may still list sessions of earlier tests. The new one is recognised
    // by the count growing, waited for up to 500 * 10 ms = 5 s, and taken from the end of the
    // list.
    const size_t before = server_->Sessions(false).size();
    auto c = RunAsync(Client::NewClient(std::move(p)));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    run_ = asio::co_spawn(platform::IoExecutor(), client_->Run(), asio::use_future);
    for (int i = 0; i < 500 && server_->Sessions(false).size() <= before; ++i) std::this_thread::sleep_for(10ms);
    auto sessions = server_->Sessions(false);
    ASSERT_GT(sessions.size(), before);
    session_ = sessions.back();
  }
  void stop() {
    // Does nothing without a client, so it also suits tests that started none. Close comes before
    // the wait because it is what makes Run return, and the client is kept until then.
    if (!client_) return;
    RunAsync(client_->Close());
    EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
    client_.reset();
  }

  // Sends one status message of `kind` and returns it as the server decoded it.
  std::optional<Status> send(StatusKind kind, const std::string& text) {
    // Counted before sending, so that the wait below passes over messages from earlier calls and
    // returns the one sent here.
    const size_t from = session_->StatusMessages().size();
    Error e;
    switch (kind) {
      case StatusKind::Update: e = RunAsync(client_->StatusUpdate(text)); break;
      case StatusKind::Success: e = RunAsync(client_->StatusSuccess(text)); break;
      case StatusKind::Aborted: e = RunAsync(client_->StatusAborted(text)); break;
      case StatusKind::RolledBack: e = RunAsync(client_->StatusRolledBack(text)); break;
    }
    EXPECT_FALSE(e) << e.Text();
    return session_->WaitStatusBlocking(nullptr, 10s, from);
  }

  static sim::Server* server_;
  std::shared_ptr<Client> client_;
  std::future<void> run_;
  std::shared_ptr<sim::AgentSession> session_;
};

sim::Server* StatusMessageTest::server_ = nullptr;

// The log line of the low-disk warning for `path`, if any.
std::optional<std::string> LowDiskLine(const testing::StderrCapture& cap, const std::string& path) {
  for (const auto& l : cap.Lines()) {
    // The ": " after the path keeps "/" from matching the warning for "/run". What follows is the
    // amount alone, such as "68.0 GB".
    const std::string needle = "[WARNING] Disk Space is running Low for " + path + ": ";
    const size_t at = l.find(needle);
    if (at != std::string::npos) return l.substr(at + needle.size());
  }
  return std::nullopt;
}

// "68.0 GB" / "512.3 MB" as bytes.
double HumanBytes(const std::string& s) {
  // Accepts exactly one decimal and these two units, so it checks the format as well; other text
  // gives -1, which is far from a real figure.
  static const std::regex re(R"(^(\d+\.\d) (MB|GB)$)");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return -1;
  return std::stod(m[1]) * (m[2] == "GB" ? kGiB : kMiB);
}

// Compares a whole message with figures read straight from the host. Those that change are read
// before and after the send, and the reported value must lie between the two, give or take the
// slack.
TEST_F(StatusMessageTest, EveryFieldMatchesTheHost) {
  const std::string second = SecondMountPoint();
  ASSERT_FALSE(second.empty()) << "no second mount point on this host";
  // Three kinds of entry: no threshold, which means the default of 5, one in TB, and a path that
  // does not exist.
  Settings("verify_disk_mounts = [\"/\", \"" + second + ":2TB\", \"/no/such/path/here:7GB\"]\n");
  auto p = params();
  const int64_t started = p.ExtenderStartTimeUTC;
  ASSERT_NO_FATAL_FAILURE(start(p));
  // Capturing starts after the client is up, so just the log lines from the send on are searched.
  testing::StderrCapture cap;

  const FsFigures root0 = Statvfs("/"), second0 = Statvfs(second);
  const int64_t memFree0 = MemInfo("MemFree");
  const int64_t t0 = UnixNow();
  auto st = send(StatusKind::Update, "Extender v1 started at now");
  const int64_t t1 = UnixNow();
  const FsFigures root1 = Statvfs("/"), second1 = Statvfs(second);
  const int64_t memFree1 = MemInfo("MemFree");
  ASSERT_TRUE(st);

  EXPECT_EQ(st->Version, 6u);
  EXPECT_EQ(st->ClientID, "agent-status");
  EXPECT_EQ(st->ClientVersion, version::Version);
  EXPECT_EQ(st->BuildDate, version::BuildDate);
  EXPECT_EQ(st->Status, "Extender v1 started at now");
  const auto& d = st->StatusDetails;

  // the two readable mount points in order; the missing path is left out
  ASSERT_EQ(d.DiskMountStatuses.size(), 2u);
  const int64_t slack = 256 * kMiB;  // free space changes while the test runs
  struct Want {
    std::string path;
    FsFigures a, b;
    int64_t threshold;
  };
  // 2TB is expected as 2 * 1024 = 2048, because the message carries thresholds in GB.
  const Want want[] = {{"/", root0, root1, 5}, {second, second0, second1, 2048}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& mp = d.DiskMountStatuses[i];
    const auto& w = want[i];
    EXPECT_EQ(mp.Path, w.path);
    EXPECT_EQ(mp.TotalDiskSpace, w.a.total) << w.path;
    EXPECT_GE(mp.FreeDiskSpace, std::min(w.a.free, w.b.free) - slack) << w.path;
    EXPECT_LE(mp.FreeDiskSpace, std::max(w.a.free, w.b.free) + slack) << w.path;
    EXPECT_EQ(mp.AlertThresholdInGB.value, w.threshold) << w.path;
    // the warning exactly when the free space is at most the threshold
    const bool low = mp.FreeDiskSpace <= w.threshold * kGiB;
    // Looked for on both entries, so a warning that should not be there fails the test as well as
    // a missing one.
    auto line = LowDiskLine(cap, w.path);
    EXPECT_EQ(line.has_value(), low) << w.path << "\n" << cap.Text();
    // Rounding to one decimal moves the figure by up to 0.05 GiB; 0.06 leaves a little room.
    if (line) EXPECT_NEAR(HumanBytes(*line), static_cast<double>(mp.FreeDiskSpace), 0.06 * kGiB) << *line;
  }

  // memory: the free figure (not the larger available one), and the total
  EXPECT_GE(d.AvailableMemory, std::min(memFree0, memFree1) - slack);
  EXPECT_LE(d.AvailableMemory, std::max(memFree0, memFree1) + slack);
  EXPECT_EQ(d.TotalMemory, MemInfo("MemTotal"));

  // Worked out here from the system's files and calls, independently of the client's own code.
  const ExpectedHost host = HostFromFiles();
  EXPECT_EQ(d.HostOS, host.os);
  EXPECT_EQ(d.HostPlatform, host.platform);
  EXPECT_EQ(d.HostID, host.id);
  EXPECT_EQ(d.HostName, host.name);
  EXPECT_EQ(d.HostArch, host.arch);

  // The session is open but no target has been dialled, and the session itself does not count.
  EXPECT_EQ(d.ActiveConnections.value, 0);
  // seconds since ExtenderStartTimeUTC (1234 s before the client started)
  EXPECT_GE(d.ExtenderUptime, t0 - started);
  EXPECT_LE(d.ExtenderUptime, t1 - started);
  EXPECT_GE(d.ExtenderUptime, 1234);
  // outside HA mode nothing is registered
  for (const auto* list : {&d.SSHProxies, &d.RDPProxies, &d.SSHBastions, &d.RDPBastions, &d.ExtenderServices}) {
    EXPECT_EQ(*list, "0");
  }
  EXPECT_EQ(d.ClientVersion, version::Version);
  EXPECT_EQ(d.BuildDate, version::BuildDate);
  EXPECT_EQ(d.GitVersion, version::GitVersion);
  EXPECT_FALSE(d.GitVersion.empty());
  // the defaults of the settings not given
  EXPECT_EQ(d.MaxInstances.value, 16);
  EXPECT_EQ(d.CookieRefreshInterval.value, 300);
  EXPECT_EQ(d.StatusDetailsRefreshInterval.value, 30);
  EXPECT_EQ(d.StatusMessage, st->Status);
  EXPECT_EQ(d.UpgradeStatus, "");
  EXPECT_EQ(d.UpgradeTimestamp, "");
  EXPECT_EQ(d.DockerVersion, "24.0.7");
  EXPECT_EQ(d.ContainerImagesInUse, "");
}

TEST_F(StatusMessageTest, MountEntriesAndTheirThresholds) {
  const std::string second = SecondMountPoint();
  ASSERT_FALSE(second.empty());
  using Entry = std::pair<std::string, int64_t>;
  struct Case {
    std::string setting;  // the verify_disk_mounts line, empty: absent
    std::vector<Entry> want;
    std::string logged;  // an ERROR text expected in the log
  };
  // The quote is opened here and left open; the cases add their threshold and close it.
  const std::string q = "\"" + second;
  // "0GB" yields the default of 5 here, although ParseThreshold itself returns 0 for it. An absent
  // or empty list falls back to "/", but a list whose sole path is missing gives no entries at
  // all. A number without unit, as in "/:7", counts as GB.
  const Case cases[] = {
      {"", {{"/", 5}}, ""},
      {"verify_disk_mounts = []", {{"/", 5}}, ""},
      {"verify_disk_mounts = [" + q + "\"]", {{second, 5}}, ""},
      {"verify_disk_mounts = [" + q + ":0GB\"]", {{second, 5}}, ""},
      {"verify_disk_mounts = [" + q + ":2TB\", \"/:12 GB\"]", {{second, 2048}, {"/", 12}}, ""},
      {"verify_disk_mounts = [" + q + ":10gb\"]", {{second, 5}}, "Invalid syntax \"10gb\". Did you mean GB?"},
      {"verify_disk_mounts = [" + q + ":3tb\"]", {{second, 5}}, "Invalid syntax \"3tb\". Did you mean TB?"},
      {"verify_disk_mounts = [" + q + ":lots\"]", {{second, 5}}, "Failed to parse threshold: "},
      // white space before the path: the figures are found, the threshold is not
      {"verify_disk_mounts = [\" " + second + ":9GB\"]", {{second, 5}}, ""},
      // a missing path is left out, the message is still sent
      {"verify_disk_mounts = [\"/no/such/path/here:7GB\", \"/:7\"]", {{"/", 7}}, ""},
      {"verify_disk_mounts = [\"/no/such/path/here\"]", {}, ""},
  };
  // A single client serves the whole table; the settings change under it between messages.
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Settings(c.setting);
    testing::StderrCapture cap;
    auto st = send(StatusKind::Update, "mounts");
    ASSERT_TRUE(st);
    std::vector<Entry> got;
    for (const auto& mp : st->StatusDetails.DiskMountStatuses) got.emplace_back(mp.Path, mp.AlertThresholdInGB.value);
    // Compared as a sequence, so the order of the setting must be kept: the "2TB" case lists the
    // second mount before "/".
    EXPECT_EQ(got, c.want);
    if (!c.logged.empty()) EXPECT_NE(cap.Text().find("[ERROR] " + c.logged), std::string::npos) << cap.Text();
  }
}

TEST_F(StatusMessageTest, LowDiskSpaceIsWarnedButStillReported) {
  // The threshold is set far above the free space of an ordinary root file system, so that the
  // warning is due whatever the host.
  Settings("verify_disk_mounts = [\"/:100000GB\"]");
  ASSERT_NO_FATAL_FAILURE(start());
  testing::StderrCapture cap;
  auto st = send(StatusKind::Update, "");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->StatusDetails.DiskMountStatuses.size(), 1u);
  const auto& mp = st->StatusDetails.DiskMountStatuses[0];
  EXPECT_EQ(mp.AlertThresholdInGB.value, 100000);
  auto line = LowDiskLine(cap, "/");
  ASSERT_TRUE(line) << cap.Text();
  // "%.1f GB" of the free bytes (MB up to one GiB)
  EXPECT_NEAR(HumanBytes(*line), static_cast<double>(mp.FreeDiskSpace), 0.06 * kGiB) << *line;
  EXPECT_EQ(line->ends_with(" GB"), mp.FreeDiskSpace > kGiB) << *line;
}

TEST_F(StatusMessageTest, SettingsValuesAreReported) {
  // None of these is the default (16, 300 and 30), so a value that was not read from the settings
  // shows at once.
  Settings("max_instances = 4\nlb_cookie_refresh_interval = 2\nstatus_reporting_interval_sec = 0");
  ASSERT_NO_FATAL_FAILURE(start());
  auto st = send(StatusKind::Update, "");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->StatusDetails.MaxInstances.value, 4);
  EXPECT_EQ(st->StatusDetails.CookieRefreshInterval.value, 2);
  // a disabled periodic report still reports its interval
  EXPECT_EQ(st->StatusDetails.StatusDetailsRefreshInterval.value, 0);
  // An empty text is passed on as it is, without a substitute; the periodic report relies on
  // sending one.
  EXPECT_EQ(st->Status, "");
  EXPECT_EQ(st->StatusDetails.StatusMessage, "");
}

// All four kinds go through one client in turn, so an upgrade status left over from one message
// would show in the next.
TEST_F(StatusMessageTest, UpgradeKindsCarryTheirStatusAndAUtcTime) {
  struct Case {
    StatusKind kind;
    std::string upgradeStatus;  // empty: a plain update, without time stamp
  };
  const Case cases[] = {{StatusKind::Update, ""},
                        {StatusKind::Success, "SUCCESS"},
                        {StatusKind::Aborted, "ABORTED"},
                        {StatusKind::RolledBack, "ROLLED_BACK"}};
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const std::string text = "step " + std::to_string(static_cast<int>(c.kind));
    // Both bounds and the stamp are whole seconds, so a message sent within one second may equal
    // both.
    const int64_t before = UnixNow();
    auto st = send(c.kind, text);
    const int64_t after = UnixNow();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, text);
    EXPECT_EQ(st->StatusDetails.StatusMessage, text);
    EXPECT_EQ(st->StatusDetails.UpgradeStatus, c.upgradeStatus);
    if (c.upgradeStatus.empty()) {
      EXPECT_EQ(st->StatusDetails.UpgradeTimestamp, "");
    } else {
      const int64_t at = ParseUtcStamp(st->StatusDetails.UpgradeTimestamp);
      EXPECT_GE(at, before) << st->StatusDetails.UpgradeTimestamp;
      EXPECT_LE(at, after) << st->StatusDetails.UpgradeTimestamp;
    }
  }
}

TEST_F(StatusMessageTest, ActiveConnectionsCountOpenRelays) {
  testsupport::TcpTarget echo;
  ASSERT_NO_FATAL_FAILURE(start());
  auto d = session_->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
  // The echoed round trip proves that the relay is fully open before it is counted.
  ASSERT_FALSE(d.conn->WriteBlocking("ping"));
  EXPECT_EQ(d.conn->ReadBlocking().data, "ping");
  auto open = send(StatusKind::Update, "");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->StatusDetails.ActiveConnections.value, 1);
  // the server ends the relay: the next reports count it no more
  d.conn->CloseBlocking(1000);
  // The agent learns of the close a little later, so reports are repeated, with 100 ms between
  // them, until one shows 0 or 50 were sent. Starting at -1 makes the loop run at least once.
  int64_t active = -1;
  for (int i = 0; i < 50 && active != 0; ++i) {
    auto st = send(StatusKind::Update, "");
    ASSERT_TRUE(st);
    active = st->StatusDetails.ActiveConnections.value;
    if (active != 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(active, 0);
}

// A connection object that only counts the status updates it is asked for.
class CountingConnection final : public extenderutil::ClientConnection {
 public:
  void Fail() override {}
  std::optional<netx::Cookie> GetSessionCookie() override { return std::nullopt; }
  awaitable<Error> Run() override { co_return Error(); }
  void SetSessionCookie(std::optional<netx::Cookie>) override {}
  awaitable<void> StatusUpdate(std::string text) override {
    // Updates arrive on the runtime's threads while the test thread reads, hence the lock. No
    // co_await happens while it is held.
    std::lock_guard lk(m_);
    texts_.push_back(std::move(text));
    co_return;
  }
  std::vector<std::string> Texts() {
    // Hands out a copy, so the caller can look at it after the lock is gone.
    std::lock_guard lk(m_);
    return texts_;
  }
  size_t Count() { return Texts().size(); }

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
};

// Makes an instance and enters it in the registry under its protocol. The entry does not depend on
// the returned pointer: the test of the service lists drops it and still expects the names. The
// periodic tests keep it so that the instance stays alive for the rounds.
std::shared_ptr<extenderutil::clientInstance> Register(const std::string& appID, const std::string& protocol,
                                                       std::optional<netx::Cookie> cookie,
                                                       std::shared_ptr<extenderutil::ClientConnection> conn) {
  auto inst = std::make_shared<extenderutil::clientInstance>(appID, std::move(conn));
  extenderutil::StoreAppId(*inst, protocol, cookie);
  return inst;
}

// "mitm" protocols appear in the bastion lists and "proxy" ones in the proxy lists, each item
// being the instance's cookie or "No cookie".
TEST_F(StatusMessageTest, ServiceListsNameTheRegisteredInstancesOfEachProtocol) {
  auto conn = std::make_shared<CountingConnection>();
  Register("sp-1", "ssh-proxy", netx::Cookie{"LB", "sp1"}, conn);
  Register("rp-1", "rdp-proxy", std::nullopt, conn);
  Register("sm-1", "ssh-mitm", netx::Cookie{"LB", "sm1"}, conn);
  Register("sm-2", "ssh-mitm", netx::Cookie{"LB", "sm2"}, conn);
  Register("rm-1", "rdp-mitm", netx::Cookie{"LB", "rm1"}, conn);
  ASSERT_NO_FATAL_FAILURE(start());
  auto st = send(StatusKind::Update, "");
  ASSERT_TRUE(st);
  const auto& d = st->StatusDetails;
  EXPECT_EQ(d.SSHProxies, "1 [LB=sp1]");
  EXPECT_EQ(d.RDPProxies, "1 [No cookie]");
  // With two items the order is not fixed, so they are compared as a set; the lists with a single
  // item can be compared as text.
  EXPECT_EQ(ListItems(d.SSHBastions), (std::multiset<std::string>{"LB=sm1", "LB=sm2"})) << d.SSHBastions;
  EXPECT_EQ(d.RDPBastions, "1 [LB=rm1]");
  // The client that sends the report has this protocol too, but it was created directly and not
  // registered.
  EXPECT_EQ(d.ExtenderServices, "0");
  // an entry that leaves the registry leaves the list
  extenderutil::DeleteAppId("sm-1");
  auto again = send(StatusKind::Update, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->StatusDetails.SSHBastions, "1 [LB=sm2]");
}

// ---------------------------------------------------------------- threshold texts

class ThresholdTest : public SettingsFixture {};

// Calls the parser alone, without a client. Text it cannot use gives 5 and an ERROR line, while
// "0GB" is a valid 0 without one.
TEST_F(ThresholdTest, ParseThresholdResultsAndLogTexts) {
  struct Case {
    std::string text;
    int64_t want;
    std::string logged;  // an ERROR line's text; empty: no ERROR line
  };
  const Case cases[] = {
      {"5GB", 5, ""},
      {" 12 GB", 12, ""},
      {"2TB", 2048, ""},
      {"7", 7, ""},
      {"0GB", 0, ""},
      {"10gb", 5, "Invalid syntax \"10gb\". Did you mean GB?"},
      {"1tb", 5, "Invalid syntax \"1tb\". Did you mean TB?"},
      {"tenGB", 5, "Failed to parse threshold: "},
      {"", 5, "Failed to parse threshold: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // A new capture for each case, so that an ERROR line of one case is not found by the next.
    testing::StderrCapture cap;
    EXPECT_EQ(extender::ParseThreshold(c.text), c.want);
    const std::string log = cap.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("[ERROR] " + c.logged), std::string::npos) << log;
    }
  }
  // at trace level 10 a parsed value is logged
  testing::UseLogEnvironment(std::nullopt, "10");
  testing::StderrCapture cap;
  // 3 * 1024 = 3072; the logged figure is the one after conversion to GB.
  EXPECT_EQ(extender::ParseThreshold("3TB"), 3072);
  EXPECT_NE(cap.Text().find("Parsed threshold 3072 GB"), std::string::npos) << cap.Text();
}

// ---------------------------------------------------------------- periodic report

class StatusReportingTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // The clock goes in before startLoop is called, so that the loop's first wait is already on
    // the fake.
    platform::SetClockForTesting(clock_.get());
    // The tests look for DEBUG lines, which need this level.
    testing::UseLogEnvironment("DEBUG", std::nullopt);
  }
  void TearDown() override {
    // the fake clock wakes its sleepers as cancelled when it goes: the loop ends
    platform::SetClockForTesting(nullptr);
    // Destroying the clock is what ends a loop still asleep on it, so it comes before the wait for
    // the loop, and the settings are taken down last.
    clock_.reset();
    // The future is not valid when a test has already taken its result with get().
    if (loop_.valid()) EXPECT_EQ(loop_.wait_for(5s), std::future_status::ready);
    SettingsFixture::TearDown();
  }
  void startLoop() {
    loop_ = asio::co_spawn(platform::IoExecutor(), extender::startStatusReporting(), asio::use_future);
  }

  static bool waitFor(const std::function<bool()>& cond) {
    // Real time, up to 500 * 10 ms = 5 s: the fake clock decides when a round is due, but the
    // round itself runs on other threads.
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  std::unique_ptr<platform::FakeClock> clock_ = std::make_unique<platform::FakeClock>();
  std::future<void> loop_;
};

TEST_F(StatusReportingTest, DisabledByAnIntervalOfZeroOrLess) {
  for (const char* setting : {"status_reporting_interval_sec = 0", "status_reporting_interval_sec = -5"}) {
    SCOPED_TRACE(setting);
    Settings(setting);
    auto conn = std::make_shared<CountingConnection>();
    // With an instance present, a count of 0 below shows that the report is off, not that there
    // was nobody to report to.
    auto inst = Register("app-1", "extender-service", std::nullopt, conn);
    testing::StderrCapture cap;
    startLoop();
    ASSERT_EQ(loop_.wait_for(5s), std::future_status::ready) << "the loop returns at once";
    // Takes the result, which also leaves the future empty for the next pass of the loop.
    loop_.get();
    const auto lines = cap.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("[DEBUG] ") != std::string::npos && l.ends_with(" Status reporting is disabled");
    })) << cap.Text();
    // The loop must return without asking for a single wait; an interval of zero would otherwise
    // turn it into a busy loop.
    EXPECT_TRUE(clock_->Requested().empty());
    EXPECT_EQ(conn->Count(), 0u);
  }
}

TEST_F(StatusReportingTest, OneRoundPerIntervalOverEveryInstanceHAOrNot) {
  Settings("status_reporting_interval_sec = 7");
  auto a = std::make_shared<CountingConnection>();
  auto b = std::make_shared<CountingConnection>();
  auto c = std::make_shared<CountingConnection>();
  // an HA instance (in the registry) and the single instance of a service
  // without resolver (never registered): both get the periodic report
  auto ia = Register("app-a", "extender-service", netx::Cookie{"LB", "a"}, a);
  // Built without StoreAppId, so the report has to find it by some way other than the registry of
  // app ids.
  auto ib = std::make_shared<extenderutil::clientInstance>("1", b);
  testing::StderrCapture cap;
  startLoop();
  // The clock may move only once the loop is asleep. Advanced earlier, the loop would start its 7
  // s from the later time and the round would not come when expected.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(a->Count(), 0u) << "nothing before the first interval has passed";

  // not yet a whole interval
  clock_->Advance(6s);
  // A short real pause gives a report sent too early the chance to show up before the count is
  // checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->Count() + b->Count(), 0u);

  // 6 s + 1 s completes the interval of 7 s.
  clock_->Advance(1s);
  ASSERT_TRUE(waitFor([&] { return a->Count() == 1 && b->Count() == 1; })) << a->Count() << " " << b->Count();
  EXPECT_EQ(a->Texts(), std::vector<std::string>{""}) << "the periodic report sends an empty text";
  EXPECT_EQ(b->Texts(), std::vector<std::string>{""});
  EXPECT_TRUE(cap.WaitFor("Sending status report", 5s));
  EXPECT_TRUE(cap.WaitFor("Service identifier: app-a", 5s));
  EXPECT_TRUE(cap.WaitFor("Service identifier: 1", 5s));

  // the instances change between rounds: b goes, c comes
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  // Done while the loop sleeps between rounds, so no round sees half of the change. With the last
  // pointer gone, b must stay at the one update it has.
  ib.reset();
  auto ic = Register("app-c", "rdp-mitm", std::nullopt, c);
  clock_->Advance(7s);
  ASSERT_TRUE(waitFor([&] { return a->Count() == 2 && c->Count() == 1; })) << a->Count() << " " << c->Count();
  // The loop being asleep again means the second round is over, so the counts below are final.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(b->Count(), 1u);
  EXPECT_EQ(a->Count(), 2u) << "one update per instance per round";

  // a fresh wait of one interval each round
  const auto asked = clock_->Requested();
  // One wait before the first round and one after each of the two rounds.
  ASSERT_EQ(asked.size(), 3u);
  for (auto d : asked) EXPECT_EQ(d, platform::Duration(7s));
}

// The fixture loaded settings without an interval, so the default applies; 29 s must bring nothing
// and one more second the first report.
TEST_F(StatusReportingTest, DefaultIntervalIsThirtySeconds) {
  auto a = std::make_shared<CountingConnection>();
  auto ia = Register("app-a", "extender-service", std::nullopt, a);
  startLoop();
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  ASSERT_FALSE(clock_->Requested().empty());
  // Checks the length the loop asked for, besides the moment at which the report comes.
  EXPECT_EQ(clock_->Requested().front(), platform::Duration(30s));
  clock_->Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->Count(), 0u);
  clock_->Advance(1s);
  EXPECT_TRUE(waitFor([&] { return a->Count() == 1; }));
}

}  // namespace
}  // namespace orv
