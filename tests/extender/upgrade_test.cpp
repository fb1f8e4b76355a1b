// The remote-upgrade handler of the control session against the simulated
// server: offers, parts, hash check, the package checks with the real rpm
// tools, unpacking, the deadline of the whole transfer and the process-wide
// upgrade-in-progress flag. The incoming directory is a test directory and
// the exit after a successful unpacking is recorded instead of taken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "config/config.hpp"
#include "extender/client.hpp"
#include "extender/upgrade.hpp"
#include "metrics/agent.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "rpm/reader.hpp"
#include "secsh/marshal.hpp"
#include "serversim.hpp"
#include "stderr_capture.hpp"
#include "targets.hpp"
#include "testsupport.hpp"
#include "rpm_packages.hpp"
#include "typedsettings.hpp"

namespace orv {
namespace {

using extender::Client;
using extender::ClientParameters;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace proto = extender_protocol;
namespace sim = serversim;
using testsupport::HostArch;
using testsupport::ReadFileOrEmpty;
using testsupport::RunAsync;
using Status = proto::StatusMessageRequest_v6;

// Texts the handler must send word for word. upgrade() takes kExtracted as the end of a successful
// run, so a changed wording there would show up as a 30 second wait and a missing final status.
constexpr const char* kExtracted = "RPM extracted, upgrade files ready. Exiting app.";
constexpr const char* kSaveFailed = "Cannot save file on remote server. Upgrade aborted.";

// Atomic because the hook may run on a runtime thread while the test thread polls these values.
std::atomic<int> exitCalls{0};
std::atomic<int> exitCode{-1};
// Stands in for the process exit. The code is stored before the count goes up, so a test that has
// waited for exitCalls > 0 reads the code that belongs to that call.
void recordExit(int code) {
  exitCode = code;
  ++exitCalls;
}

// A status as (text, upgrade status) for comparisons of whole sequences.
using Step = std::pair<std::string, std::string>;
// Reduces the statuses to the two compared fields but keeps their order and number, so an extra,
// missing or repeated status fails the comparison as well.
std::vector<Step> steps(const std::vector<Status>& s) {
  std::vector<Step> out;
  for (const auto& m : s) out.emplace_back(m.Status, m.StatusDetails.UpgradeStatus);
  return out;
}

// The server, the rpm workspace and the package bytes are made once and shared by the tests of the
// suite. Settings, incoming directories and clients belong to a single test, and the upgrade flag,
// the exit counters and the metrics are process-wide, so tests reset them, wait for them or
// compare differences.
class UpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logging::SetLoggingLevel("DEBUG");
    extender::SetExitHookForTesting(recordExit);
    auto s = sim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    // Ownership passes to a plain pointer, so that TearDownTestSuite decides when the server goes
    // away and not the destruction of statics at exit.
    server_ = s->release();
    ws_ = new testsupport::RpmWorkspace();
    outside_ = ws_->Path("outside");
    // Has to exist before the builds start: the install script of "escape" writes a file through
    // its link into this directory.
    fs::create_directories(outside_);

    // Each distinct package once; rpmbuild runs take their time, so in parallel.
    using testsupport::RpmRecipe;
    // The keys are the names that offer() looks up and puts into the file name. Releases and
    // versions differ between recipes where the rest would otherwise give the same package name;
    // an empty recipe is the good package of version 42.3.
    const std::map<std::string, RpmRecipe> recipes = {
        {"signed", {}},
        {"unsigned", {.release = "2"}},
        {"gzip", {.release = "3", .payload = "w9.gzdio"}},
        {"corrupt", {.release = "4", .payload = "w9.gzdio"}},
        {"name", {.name = "Orvane-Extender"}},
        {"noarch", {.buildArch = "noarch"}},
        {"v36.9", {.version = "36.9"}},
        {"v37.0", {.version = "37.0"}},
        // a symbolic link to a directory outside, and a file "beneath" it
        {"escape",
         {.release = "5",
          .extraInstall = "ln -s " + outside_ + " %{buildroot}/opt/x\necho evil > %{buildroot}/opt/x/evil\n",
          .extraFiles = "/opt/x\n/opt/x/evil\n"}},
    };
    std::map<std::string, std::future<std::string>> built;
    for (const auto& [key, r] : recipes) {
      // The recipe is copied into the lambda, so the task does not depend on the loop variable.
      // The map of futures is touched by this thread alone.
      built[key] = std::async(std::launch::async, [r] { return ws_->Build(r); });
    }
    // Collecting is sequential: get() waits for each build in turn, and signing then happens one
    // package at a time.
    for (auto& [key, f] : built) {
      const std::string path = f.get();
      ASSERT_FALSE(path.empty()) << key;
      // Signing rewrites the file on disk, so the bytes are read only afterwards. "unsigned" is
      // the one package left as rpmbuild made it.
      if (key != "unsigned") ws_->Sign(path);
      packages_[key] = ReadFileOrEmpty(path);
      ASSERT_FALSE(packages_[key].empty()) << key;
    }
    fs::remove(outside_ + "/evil");  // written there by the build of "escape"

    // damage the middle of the signed gzip payload
    std::string& bad = packages_["corrupt"];
    // The reader is needed only for the payload's size. The payload is the tail of the file, so
    // its middle lies half a payload after its start: with 10000 bytes in all and a payload of
    // 6000, mid is 4000 + 3000 = 7000.
    auto r = rpm::NewRpmReader("corrupt.rpm", bad);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const size_t payloadSize = r->Payload().size();
    const size_t mid = bad.size() - payloadSize + payloadSize / 2;
    // XOR with a nonzero value changes each of the eight bytes whatever it was. The headers and
    // the signature stay as they were, so the package still parses and fails only when its
    // contents are checked against the signature.
    for (size_t i = mid; i < mid + 8; ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete ws_;
    ws_ = nullptr;
  }

  // The policy accepts exactly the credentials that params() sends. The counters start over here
  // because the hook is shared by the whole suite.
  void SetUp() override {
    sim::RegistrationPolicy p;
    p.clientID = "agent-1";
    p.clientSecret = "s3cret";
    server_->SetRegistrationPolicy(p);
    newIncomingDir();
    exitCalls = 0;
    exitCode = -1;
    useSettings("");
  }

  // Clients are stopped before the configuration is reset, so no dispatch loop of this test is
  // still running when its settings disappear. stop() skips a client that has already been
  // stopped.
  void TearDown() override {
    for (auto& r : running_) stop(r);
    config::ResetForTesting();
  }

  // A fresh incoming directory (not created yet: the handler makes it).
  void newIncomingDir() {
    // Earlier directories are kept in dirs_ and not replaced, because clients started by previous
    // cases of the same test stay connected until TearDown.
    dirs_.push_back(std::make_unique<testsupport::TempDir>());
    incoming_ = dirs_.back()->file("upgrades/incoming");
    extender::SetUpgradeIncomingDirForTesting(incoming_);
  }

  static ClientParameters params() {
    ClientParameters p;
    p.BaseURL = server_->BaseURL("extender-service");
    p.TrustAnchorCertificate = server_->Pki().caCertPEM;
    p.ClientID = "agent-1";
    p.ClientSecret = "s3cret";
    p.Protocol = "extender-service";
    p.ServiceIdentifier = "1";
    p.AllowLoopBackTarget = true;
    p.AllowLocalTarget = true;
    p.AllowRemoteUpgrades = true;
    p.MaxBufferSize = 1024;
    return p;
  }

  // One client with everything needed to end it: run becomes ready when the dispatch loop returns,
  // and session is the server's side of the same connection.
  struct Running {
    std::shared_ptr<Client> client;
    std::future<void> run;
    std::shared_ptr<sim::AgentSession> session;
    bool Ended(std::chrono::milliseconds wait) { return run.wait_for(wait) == std::future_status::ready; }
  };

  // A registered client whose dispatch loop runs, and the server's session.
  sim::AgentSession& start(ClientParameters p = params()) {
    // The new session is recognised by the growing count: with one client already connected,
    // before is 1 and the wait ends at 2, the last element being the new one. This holds only
    // while clients are started one after the other.
    const size_t before = server_->Sessions(false).size();
    auto c = RunAsync(Client::NewClient(std::move(p)));
    EXPECT_TRUE(c) << c.error().Text();
    Running r;
    if (c) {
      r.client = *c;
      r.run = asio::co_spawn(platform::IoExecutor(), r.client->Run(), asio::use_future);
      testsupport::WaitFor([&] { return server_->Sessions(false).size() > before; });
      auto all = server_->Sessions(false);
      if (all.size() > before) r.session = all.back();
    }
    // ASSERT macros cannot be used in a function that returns a value, so a missing session ends
    // the test by an exception, which gtest reports as a failure.
    if (!r.session) throw std::runtime_error("no session");
    running_.push_back(std::move(r));
    // The reference is to the session object, which the shared pointer keeps alive. It stays valid
    // when a later start() makes running_ grow and move its elements.
    return *running_.back().session;
  }

  // Close() has to make Run() return; ten seconds without that is a failure. Clearing the pointer
  // marks the entry as stopped, so a second call does nothing.
  static void stop(Running& r) {
    if (!r.client) return;
    RunAsync(r.client->Close());
    EXPECT_TRUE(r.Ended(10s));
    r.client.reset();
  }

  // The offer claims a proper file name and the host's architecture whatever the package contains.
  // So "name" and "noarch" pass the check of the offer, and their refusal has to come from reading
  // the package itself. An unknown key throws from at().
  static sim::UpgradeOptions offer(const std::string& key, size_t partSize = 1024) {
    sim::UpgradeOptions o;
    o.data = packages_.at(key);
    o.filename = "Orvane-Extender-FIPS-" + key + "." + HostArch() + ".rpm";
    o.arch = HostArch();
    o.partSize = partSize;
    return o;
  }

  struct Outcome {
    sim::UpgradeResult push;
    std::vector<Status> statuses;  // from the offer on, up to the final one
  };

  // Pushes the upload and waits for the final status: an ABORTED one or the
  // one announcing the exit.
  static Outcome upgrade(sim::AgentSession& s, const sim::UpgradeOptions& o) {
    // A session may carry several uploads, so only statuses from this index on count. Without it
    // the ABORTED status of the previous case would end the wait at once.
    const size_t from = s.StatusMessages().size();
    metrics::Counter& aborted = metrics::Upgrades().With({"aborted"});
    metrics::Counter& unpacked = metrics::Upgrades().With({"unpacked"});
    // The counters cover the whole process and keep their values between tests, hence the
    // comparison of differences. No other upgrade may finish while this function runs.
    const uint64_t abortedBefore = aborted.Value(), unpackedBefore = unpacked.Value();
    Outcome out;
    out.push = s.PushUpgradeBlocking(o);
    EXPECT_FALSE(out.push.err) << out.push.err.Text();
    auto final = s.WaitStatusBlocking(
        [](const Status& m) { return m.StatusDetails.UpgradeStatus == "ABORTED" || m.Status == kExtracted; }, 30s,
        from);
    EXPECT_TRUE(final) << "no final status";
    // the outcome is counted for the metrics
    if (final) {
      const bool wasAborted = final->StatusDetails.UpgradeStatus == "ABORTED";
      // Read as soon as the final status has arrived, without polling: the handler has to count
      // the outcome before it sends that status. One of the two counters moves by one and the
      // other stays.
      EXPECT_EQ(aborted.Value() - abortedBefore, wasAborted ? 1u : 0u);
      EXPECT_EQ(unpacked.Value() - unpackedBefore, wasAborted ? 0u : 1u);
    }
    const auto all = s.StatusMessages();
    out.statuses.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    return out;
  }

  // The flag is cleared when the handler returns, just after its last status.
  static void expectFlagCleared() {
    EXPECT_TRUE(testsupport::WaitFor([] { return !extender::UpgradeInProgress(); })) << "upgrade flag still set";
  }

  // Checks contents, the mode, the second name for the same file and the symbolic link, so an
  // unpacker that copied a linked file or followed the link would fail. The error_code overloads
  // turn a missing file into a failed expectation and not an exception.
  void expectUnpacked(const std::string& version) {
    const std::string bin = incoming_ + "/opt/orvane/extender/bin/";
    EXPECT_EQ(ReadFileOrEmpty(bin + "orvane-extender"), "extender " + version + "\n");
    EXPECT_EQ(fs::status(bin + "orvane-extender").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(bin + "orvane-extender", bin + "orvane-carrier", ec));
    EXPECT_EQ(fs::read_symlink(incoming_ + "/opt/orvane/extender/lib/current", ec), "../bin");
  }

  // What the incoming directory holds, relative paths.
  std::vector<std::string> incomingTree() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a directory that does not exist gives the end iterator, so a missing
    // directory and an empty one both yield an empty list. Tests that care about the difference
    // ask fs::exists.
    for (auto it = fs::recursive_directory_iterator(incoming_, ec); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(fs::relative(it->path(), incoming_).string());
    }
    // Directory iteration has no defined order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Loads a settings file with `toml` (the log stays on the console) and the
  // workspace's signing key as the one trusted.
  void useSettings(std::string toml) {
    dirs_.push_back(std::make_unique<testsupport::TempDir>());
    const std::string keys = "signing_keys_file = \"" + ws_->KeysFile() + "\"\n";
    // If the text already opens the table, the key line goes directly below its header:
    // "[remote_upgrades]\nrequire_signature = false\n" gets signing_keys_file between the two
    // lines. Naming the table by a dotted key as well would define it twice, which TOML forbids.
    if (const size_t at = toml.find("[remote_upgrades]\n"); at != std::string::npos) {
      toml.insert(at + std::string("[remote_upgrades]\n").size(), keys);
    } else {
      // Otherwise a dotted key is put in front, while the file is still at top level. It goes
      // together with other dotted keys such as remote_upgrades.max_package_size.
      toml = "remote_upgrades." + keys + toml;
    }
    testsupport::WriteFile(dirs_.back()->file("extender-config.toml"),
                           "shared.send_regular_events_to_stdout = true\n" + toml);
    // The old state is dropped first, then the new directory is set and read. The last call hands
    // the parsed values to the extender, so settings have to be loaded before the upload they are
    // meant for.
    config::ResetForTesting();
    config::SetSettingsDirForTesting(dirs_.back()->path());
    config::ReadSettings({"extender-config"});
    extender::SetUpgradeSettings(agent::ReadUpgradeSettings());
  }

  static sim::Server* server_;
  static testsupport::RpmWorkspace* ws_;
  static std::map<std::string, std::string> packages_;
  static std::string outside_;
  // Declared before running_, so it is destroyed after it: the directories outlive the client
  // records.
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs_;
  std::string incoming_;
  std::vector<Running> running_;
};

sim::Server* UpgradeTest::server_ = nullptr;
testsupport::RpmWorkspace* UpgradeTest::ws_ = nullptr;
std::map<std::string, std::string> UpgradeTest::packages_;
std::string UpgradeTest::outside_;

TEST_F(UpgradeTest, AcceptedPackagesAreUnpackedAndTheAgentExits) {
  struct Case {
    std::string name, package;
    size_t partSize;
    std::string settings;  // settings file text; empty: none (defaults)
    std::string version;   // of the unpacked files
  };
  const Case cases[] = {
      {"signed, zstd, many parts", "signed", 1024, "", "42.3"},
      {"signed, one part", "signed", 1 << 20, "", "42.3"},
      {"version 37.0", "v37.0", 4096, "", "37.0"},
      {"gzip payload", "gzip", 4096, "", "42.3"},
      {"unsigned with the signature requirement off", "unsigned", 4096,
       "[remote_upgrades]\nrequire_signature = false\n", "42.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newIncomingDir();
    // Reset for each case, since every accepted package has to cause exactly one exit of its own.
    exitCalls = 0;
    exitCode = -1;
    useSettings(c.settings);
    auto& s = start();
    auto o = offer(c.package, c.partSize);
    // directory parts of the offered name are dropped
    o.filename = "../../elsewhere/" + o.filename;
    // Built from the package key and not from o.filename, so it names the place directly in the
    // incoming directory and shows that the ../../elsewhere/ part had no effect.
    const std::string stored = incoming_ + "/Orvane-Extender-FIPS-" + c.package + "." + HostArch() + ".rpm";
    const auto out = upgrade(s, o);
    EXPECT_TRUE(out.push.answered);
    EXPECT_EQ(out.push.response.ErrorMsg, "");
    EXPECT_EQ(out.push.response.UploadID, o.uploadID);
    EXPECT_EQ(out.push.response.Filename, o.filename);
    // Rounded up, as the last part may be short: 5000 bytes in parts of 1024 give 6023 / 1024 = 5
    // parts.
    EXPECT_EQ(out.push.partsSent, static_cast<int>((o.data.size() + c.partSize - 1) / c.partSize));
    // The status repeats the name as offered, directory parts included; only the stored file uses
    // the shortened one.
    EXPECT_EQ(steps(out.statuses), (std::vector<Step>{{"Uploading " + o.filename, ""}, {kExtracted, ""}}));
    // The exit follows the final status, so it may not have happened yet when upgrade() returns.
    ASSERT_TRUE(testsupport::WaitFor([] { return exitCalls > 0; })) << "the agent did not exit";
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(exitCalls, 1);
    expectUnpacked(c.version);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole binary packages.
    EXPECT_TRUE(ReadFileOrEmpty(stored) == o.data) << "received file differs from the package";
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    ASSERT_EQ(::stat(incoming_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    expectFlagCleared();
    config::ResetForTesting();
  }
}

// These offers are all accepted, and the refusal comes only after the whole file has arrived: the
// response has no error and the reason is in the ABORTED status.
TEST_F(UpgradeTest, RefusedPackagesAreDeletedAndNothingIsUnpacked) {
  struct Case {
    std::string name, package, error;
  };
  const std::string arch = HostArch();
  const Case cases[] = {
      {"unsigned", "unsigned",
       "The Extender requires the RPM to be signed. Upgrade aborted. Please use signed RPMs only and ensure that your "
       "extender-config.toml file is up-to-date"},
      {"corrupted payload", "corrupt", "Signature check failed. Upgrade aborted."},
      {"another package", "name", "Invalid package type. Orvane-Extender-FIPS rpm required. Upgrade aborted."},
      {"another architecture", "noarch", "Invalid CPU architecture, RPM for " + arch + " required. Upgrade aborted."},
      {"version 36.9", "v36.9", "Invalid Extender version 36.9. Version 37 or above is required. Upgrade aborted."},
      {"payload leading outside", "escape",
       "payload entry \"./opt/x\" is a symbolic link to \"" + outside_ + "\", outside the destination directory"},
  };
  // One connection serves all cases, so each of them also shows that the refusal before it left
  // the session usable.
  auto& s = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newIncomingDir();
    // A new capture per case, started before the upload, so that the log line of an earlier case
    // cannot satisfy the wait below.
    orv::testing::StderrCapture cap;
    const auto o = offer(c.package);
    const auto out = upgrade(s, o);
    EXPECT_EQ(out.push.response.ErrorMsg, "");
    EXPECT_EQ(steps(out.statuses), (std::vector<Step>{{"Uploading " + o.filename, ""}, {c.error, "ABORTED"}}));
    EXPECT_TRUE(cap.WaitFor("Extract failed, upgrade aborted.", 2s));
    // Waiting for the flag also means waiting for the handler to return, so the directory checks
    // below see its finished clean-up.
    expectFlagCleared();
    // the received package is deleted, nothing was unpacked
    EXPECT_EQ(incomingTree(), std::vector<std::string>{});
    // Meaningful because SetUpTestSuite removed the file that building "escape" had left here.
    EXPECT_TRUE(fs::is_empty(outside_));
    EXPECT_EQ(exitCalls, 0);
  }
  EXPECT_FALSE(s.Closed());
}

TEST_F(UpgradeTest, HashMismatchStopsTheUploadBeforeThePackageIsRead) {
  // The hash is compared after a single-part upload as well.
  for (const size_t partSize : {size_t{1024}, size_t{1} << 20}) {
    SCOPED_TRACE(partSize);
    newIncomingDir();
    auto& s = start();
    orv::testing::StderrCapture cap;
    auto o = offer("signed", partSize);
    // The announced hash becomes that of the data with "corrupt" appended, while the parts stay
    // intact. The log line names the hash of the received bytes first and the announced one
    // second.
    o.corruptHash = true;
    const auto out = upgrade(s, o);
    EXPECT_EQ(out.push.response.ErrorMsg, "");
    EXPECT_EQ(steps(out.statuses), (std::vector<Step>{{"Uploading " + o.filename, ""}, {kSaveFailed, "ABORTED"}}));
    expectFlagCleared();
    const std::string log = cap.Text();
    EXPECT_NE(log.find("Corrupted file, hash " + sim::SHA256Hex(o.data) + " != " + sim::SHA256Hex(o.data + "corrupt")),
              std::string::npos)
        << log;
    // The text was taken after the flag was cleared, so these lines are absent for the whole run
    // of the handler and not just late.
    EXPECT_EQ(log.find("Upload finished."), std::string::npos);
    EXPECT_EQ(log.find("Verifying rpm package integrity"), std::string::npos);
    // a failed transfer leaves nothing behind
    EXPECT_EQ(incomingTree(), std::vector<std::string>{});
    EXPECT_EQ(exitCalls, 0);
  }
}

// An upload may never bring more than it announced, nor more than a package
// may weigh: the offer of an oversized package is refused before any part,
// and an upload that grows past its announced size or part count is aborted
// at the first part too many, its file removed; the session goes on.
TEST_F(UpgradeTest, UploadsBeyondWhatWasAnnouncedAreAborted) {
  const size_t size = packages_.at("signed").size();
  // The same rounding up as for the parts sent, with 1024 because offer() uses that part size by
  // default.
  const uint32_t parts = static_cast<uint32_t>((size + 1023) / 1024);
  // With at least three parts, an announcement of one fewer still lets two parts through, so the
  // abort happens in the middle of a running upload and not at its start.
  ASSERT_GT(parts, 2u);
  struct Case {
    std::string name;
    std::string settings;
    // Changes the otherwise valid offer in one respect. Of the two texts below a case fills
    // exactly one: refusal if the offer itself is turned down, status if the upload is aborted
    // later.
    std::function<void(sim::UpgradeOptions&)> fault;
    std::string refusal;  // in the upload response; empty: accepted
    std::string status;   // the ABORTED status
  };
  // The default limit of 268435456 bytes is 256 << 20, and the last case announces 257 << 20 =
  // 269484032, just one MiB more, without needing such a file. The case with a limit of 4096
  // relies on the signed package being larger than that.
  const Case cases[] = {
      {"larger than announced", "", [&](auto& o) { o.announcedSize = static_cast<int64_t>(size) - 100; }, "",
       "Upload larger than its announced size of " + std::to_string(size - 100) + " bytes. Upgrade aborted."},
      {"more parts than announced", "", [&](auto& o) { o.announcedParts = parts - 1; }, "",
       "Upload has more parts than the " + std::to_string(parts - 1) + " announced. Upgrade aborted."},
      {"larger than the maximum", "remote_upgrades.max_package_size = 4096\n", [](auto&) {},
       "Upgrade package size " + std::to_string(size) + " not within 1 to 4096 bytes. Upgrade aborted.", ""},
      {"announced larger than the default maximum", "", [](auto& o) { o.announcedSize = int64_t{257} << 20; },
       "Upgrade package size " + std::to_string(int64_t{257} << 20) +
           " not within 1 to 268435456 bytes. Upgrade "
           "aborted.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useSettings(c.settings);
    newIncomingDir();
    auto& s = start();
    auto o = offer("signed");
    c.fault(o);
    const auto out = upgrade(s, o);
    EXPECT_EQ(out.push.response.ErrorMsg, c.refusal);
    // A refused offer gets its reason twice, in the response and as the only status. The
    // "Uploading" status must not appear, since no part was asked for.
    if (!c.refusal.empty()) {
      EXPECT_EQ(out.push.partsSent, 0);
      EXPECT_EQ(steps(out.statuses), (std::vector<Step>{{c.refusal, "ABORTED"}}));
    } else {
      EXPECT_EQ(steps(out.statuses), (std::vector<Step>{{"Uploading " + o.filename, ""}, {c.status, "ABORTED"}}));
      EXPECT_EQ(incomingTree(), std::vector<std::string>{});
    }
    expectFlagCleared();
    EXPECT_EQ(exitCalls, 0);
    testsupport::TcpTarget echo;
    EXPECT_TRUE(s.DialBlocking("", "tcp", echo.Address()).ok());
  }
}

TEST_F(UpgradeTest, OffersAreRefusedBeforeAnyPartIsRead) {
  struct Case {
    std::string name;
    bool allow;
    std::string arch;
    std::string refusal;
  };
  const Case cases[] = {
      {"remote upgrades disabled", false, HostArch(),
       "Extender remote upgrades have been disabled by configuration file. Upgrade aborted."},
      {"another architecture", true, "aarch64",
       "Invalid CPU architecture aarch64, RPM for " + HostArch() + " required. Upgrade aborted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newIncomingDir();
    auto p = params();
    p.AllowRemoteUpgrades = c.allow;
    auto& s = start(p);
    auto o = offer("signed");
    o.arch = c.arch;
    const auto out = upgrade(s, o);
    EXPECT_TRUE(out.push.answered);
    EXPECT_EQ(out.push.response.ErrorMsg, c.refusal);
    EXPECT_EQ(out.push.response.UploadID, o.uploadID);
    EXPECT_EQ(out.push.partsSent, 0);
    EXPECT_EQ(steps(out.statuses), (std::vector<Step>{{c.refusal, "ABORTED"}}));
    // the refused offer neither set the flag nor prepared the directory
    EXPECT_FALSE(extender::UpgradeInProgress());
    // The directory is new for this case and is created by the handler, so its absence shows that
    // the offer was turned down before any preparation.
    EXPECT_FALSE(fs::exists(incoming_));
    // the session goes on
    testsupport::TcpTarget echo;
    EXPECT_TRUE(s.DialBlocking("", "tcp", echo.Address()).ok());
  }
}

// Two connections of one process compete for the process-wide flag. The first upload is held open
// in its middle while the second client gets an offer.
TEST_F(UpgradeTest, ConcurrentOfferOnAnotherConnectionIsRefused) {
  auto& first = start();
  auto& second = start();
  auto o = offer("signed", 2048);
  // The pause keeps the first upload unfinished while the second offer is answered. It has to be
  // longer than that exchange, or the first package would be unpacked meanwhile and the counter
  // check in upgrade() would fail too.
  o.pauseBeforeLast = 1500ms;
  const size_t from = first.StatusMessages().size();
  // Runs on the runtime's threads, which leaves this thread free to work with the second session.
  auto pushing = asio::co_spawn(platform::IoExecutor(), first.PushUpgrade(o), asio::use_future);
  // The second offer may go out only once the first was accepted. Otherwise it would be open which
  // of the two gets the flag.
  ASSERT_TRUE(first.WaitStatusBlocking([](const Status& m) { return m.Status.starts_with("Uploading "); }, 10s, from));

  auto other = offer("signed");
  other.uploadID = "sim-upload-2";
  const auto refused = upgrade(second, other);
  EXPECT_EQ(refused.push.response.ErrorMsg, "Concurrent upgrade ongoing. Upgrade aborted.");
  EXPECT_EQ(refused.push.partsSent, 0);
  EXPECT_EQ(steps(refused.statuses), (std::vector<Step>{{"Concurrent upgrade ongoing. Upgrade aborted.", "ABORTED"}}));
  // the running upload was still waiting for its last part, and is not disturbed
  EXPECT_EQ(pushing.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(extender::UpgradeInProgress());

  // The bounded wait comes before get(), so a stuck upload fails the test and does not hang it.
  ASSERT_EQ(pushing.wait_for(20s), std::future_status::ready);
  const auto pushed = pushing.get();
  EXPECT_FALSE(pushed.err) << pushed.err.Text();
  ASSERT_TRUE(first.WaitStatusBlocking([](const Status& m) { return m.Status == kExtracted; }, 20s, from));
  ASSERT_TRUE(testsupport::WaitFor([] { return exitCalls > 0; }));
  EXPECT_EQ(exitCode, 0);
  expectUnpacked("42.3");
  expectFlagCleared();

  // the flag is free again: the next offer is accepted
  newIncomingDir();
  auto again = offer("signed");
  again.uploadID = "sim-upload-3";
  // An error in the first part ends this upload quickly. That is enough here: the offer was
  // accepted, and no second unpacking or exit follows.
  again.errorMsgInPart = 1;
  const auto later = upgrade(second, again);
  EXPECT_EQ(later.push.response.ErrorMsg, "");
  EXPECT_EQ(steps(later.statuses), (std::vector<Step>{{"Uploading " + again.filename, ""}, {kSaveFailed, "ABORTED"}}));
}

TEST_F(UpgradeTest, ProtocolFaultsAbortTheUploadAndTheSessionGoesOn) {
  testsupport::TcpTarget echo;
  proto::DialRequest swallowed;
  swallowed.ID = "swallowed-dial";
  swallowed.Network = "tcp";
  swallowed.Address = echo.Address();
  // Encoded once in advance; the first case sends these bytes between two parts of an upload.
  auto dialBytes = secsh::Marshal(swallowed);
  ASSERT_TRUE(dialBytes);

  struct Case {
    std::string name;
    std::function<void(sim::UpgradeOptions&)> fault;
    std::string status;
    std::string logLine;
  };
  const Case cases[] = {
      {"a dial request in the middle",
       [&](auto& o) {
         o.foreignMessageBeforePart = 2;
         o.foreignType = proto::MSG_DIAL;
         o.foreignPayload = std::string(dialBytes->View());
       },
       "Unexpected protocol message, upload aborted.",
       "Received unexpected message " + proto::MessageName(proto::MSG_DIAL) +
           " while waiting for upgrade file transfer request"},
      {"an undecodable part",
       [](auto& o) {
         o.foreignMessageBeforePart = 2;
         o.foreignType = proto::MSG_UPGRADE_FILE_UPLOAD;
         // The length is given explicitly, because the text contains zero bytes and would
         // otherwise end at the first one.
         o.foreignPayload = std::string("\x00\x00\x00\x06\x00", 5);
       },
       "Failed to decode message, upgrade aborted.", "Failed to decode upgrade file upload request: "},
      {"a part of another upload", [](auto& o) { o.wrongUploadIDInPart = 2; }, "Invalid upload ID, upgrade aborted.",
       "Invalid upload ID sim-upload-1-other, expected sim-upload-1. Upgrade aborted."},
      {"a part carrying an error", [](auto& o) { o.errorMsgInPart = 2; }, kSaveFailed,
       "Upload failed: Upload failed on the server"},
      {"a part of version 5",
       [](auto& o) {
         o.partSize = 1 << 20;
         o.partVersion = 5;
       },
       "Unsupported extender protocol version 5. Extender too old to support remote upgrade.",
       "Failed to decode upgrade file upload request: unsupported protocol version 5"},
  };
  auto& s = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newIncomingDir();
    orv::testing::StderrCapture cap;
    auto o = offer("signed");
    c.fault(o);
    const auto out = upgrade(s, o);
    EXPECT_EQ(out.push.response.ErrorMsg, "");
    EXPECT_EQ(steps(out.statuses), (std::vector<Step>{{"Uploading " + o.filename, ""}, {c.status, "ABORTED"}}));
    // The log is read once without waiting, so the line has to be written before the ABORTED
    // status is sent.
    EXPECT_NE(cap.Text().find(c.logLine), std::string::npos) << cap.Text();
    expectFlagCleared();
    EXPECT_EQ(exitCalls, 0);
    // the session goes on with the next message
    const int accepted = echo.Accepted();
    // A full round trip through a new connection: it would fail if the aborted upload had left the
    // reading of the session out of step.
    auto d = s.DialBlocking("", "tcp", echo.Address());
    ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
    ASSERT_FALSE(d.conn->WriteBlocking("after the upload"));
    EXPECT_EQ(d.conn->ReadBlocking().data, "after the upload");
    EXPECT_EQ(echo.Accepted(), accepted + 1);
  }
  // the dial request read by the upload was not handled otherwise
  for (const auto& m : s.Messages()) {
    if (m.type != proto::MSG_DIAL_REPLY) continue;
    proto::DialReply rep;
    ASSERT_FALSE(secsh::Unmarshal(m.payload, rep));
    EXPECT_NE(rep.ID, swallowed.ID);
  }
}

TEST_F(UpgradeTest, UploadNotCompleteWithin300SecondsIsAborted) {
  auto& s = start();
  orv::testing::StderrCapture cap;
  platform::FakeClock clock;
  // Set only after start(), so connecting and registering ran on the real clock and the fake one
  // governs the upload alone.
  platform::SetClockForTesting(&clock);
  // Takes the fake clock out again even when an ASSERT leaves the test early. It is declared after
  // clock and therefore destroyed before it, so the platform is not left with a pointer to a dead
  // object.
  struct RestoreClock {
    ~RestoreClock() { platform::SetClockForTesting(nullptr); }
  } restore;

  // the offer, and then no part at all
  proto::UpgradeUploadRequest req;
  req.Filename = "slow.rpm";
  req.Filesize = 4096;
  req.Arch = HostArch();
  // Any hash will do: no part is ever sent, so nothing is compared with it.
  req.Hash = sim::SHA256Hex("whatever");
  req.UploadID = "slow-1";
  auto enc = secsh::Marshal(req);
  ASSERT_TRUE(enc);
  const size_t from = s.Messages().size();
  // Sent as a raw message because PushUpgradeBlocking would go on to send the parts.
  ASSERT_FALSE(s.SendRawBlocking(proto::MSG_UPGRADE_UPLOAD_REQUEST, std::string(enc->View())));
  auto resp = s.WaitMessageBlocking(proto::MSG_UPGRADE_UPLOAD_RESPONSE, 10s, from);
  ASSERT_TRUE(resp);
  proto::UpgradeUploadResponse r;
  ASSERT_FALSE(secsh::Unmarshal(resp->payload, r));
  EXPECT_EQ(r.ErrorMsg, "");

  // the agent waits for the first part with the whole transfer's deadline
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto req = clock.Requested();
    return std::find(req.begin(), req.end(), platform::Duration(300s)) != req.end();
  })) << cap.Text();
  // 299 of the 300 seconds pass here and two more below, 301 in all. Advancing before the deadline
  // was requested would have moved it along, which is why the wait above comes first.
  clock.Advance(299s);
  // Real time, so that a deadline firing too early has a chance to show; the check below looks
  // only at what has already arrived.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(s.WaitStatusBlocking([](const Status& m) { return m.StatusDetails.UpgradeStatus == "ABORTED"; }, 0ms));
  EXPECT_TRUE(extender::UpgradeInProgress());

  clock.Advance(2s);
  ASSERT_TRUE(cap.WaitFor("Failed to receive file upload request: ", 5s)) << cap.Text();
  auto aborted = s.WaitStatusBlocking([](const Status& m) { return m.StatusDetails.UpgradeStatus == "ABORTED"; }, 5s);
  ASSERT_TRUE(aborted) << cap.Text();
  EXPECT_EQ(aborted->Status, "Socket error, upload aborted.");
  EXPECT_NE(cap.Text().find("Failed to receive file upload request: read tcp "), std::string::npos);
  EXPECT_NE(cap.Text().find(": i/o timeout\n"), std::string::npos);
  expectFlagCleared();
  // the connection cannot be read any more: it ends (and would be made anew)
  EXPECT_TRUE(s.WaitClosedBlocking(5s));
  EXPECT_TRUE(running_.front().Ended(5s));
  // The next client has to run on the real clock, since nobody advances the fake one any more.
  // Doing this again in the destructor is harmless.
  platform::SetClockForTesting(nullptr);

  // the flag is free again: an offer on a new connection is accepted
  auto& next = start();
  auto o = offer("signed");
  o.errorMsgInPart = 1;
  const auto out = upgrade(next, o);
  EXPECT_EQ(out.push.response.ErrorMsg, "");
  EXPECT_EQ(steps(out.statuses), (std::vector<Step>{{"Uploading " + o.filename, ""}, {kSaveFailed, "ABORTED"}}));
}

}  // namespace
}  // namespace orv
