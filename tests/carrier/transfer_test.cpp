// Uploads, downloads and deletes between the simulated server and a real
// control session, over real TLS on loopback, into a temporary file-transfer
// root whose session directory holds what a hostile container could plant.
#include "carrier/transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../config/settings_fixture.hpp"
#include "carrier/notifier.hpp"
#include "carrier/session.hpp"
#include "extender/client.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"
#include "admin.hpp"
#include "netx/http.hpp"
#include "extender/relay.hpp"
#include "serversim.hpp"
#include "targets.hpp"
#include "testsupport.hpp"
#include "typedsettings.hpp"

namespace orv::carrier {
namespace {

using extender::Client;
using extender::ClientParameters;
using namespace std::chrono_literals;
namespace proto = extender_protocol;
namespace sim = serversim;
namespace fs = std::filesystem;
using testsupport::ReadFileOrEmpty;
using testsupport::RunAsync;
using testsupport::WriteFile;

// SetUp writes these two IDs into the settings, and the missing-directory test expects them as
// owner and group of what the Carrier creates. Giving a directory to a foreign user normally needs
// root.
constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;

// Makes letters whose order betrays lost, repeated or swapped parts. The step is 7 within 26
// letters, shifted by one every 251 bytes, so the sequence repeats only after 6526 bytes and
// neighbouring 4096-byte parts differ. It starts a, h, o. Another seed gives other content of the
// same length.
std::string pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

// Whether a line of `level` holding `text` is logged within `wait` (at the
// DEBUG threshold every line also names its source file and line).
bool Logged(const orv::testing::StderrCapture& cap, const std::string& level, const std::string& text,
            std::chrono::milliseconds wait = 30s) {
  // Waits for the text at any level first, then looks for one line that holds both the level and
  // the text. The level is checked once, on the lines captured by then.
  if (!cap.WaitFor(text, wait)) return false;
  for (const auto& l : cap.Lines()) {
    if (l.find("[" + level + "] ") != std::string::npos && l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The simulated server is shared by the whole suite, while the temporary root, the client and the
// control session belong to one test. A test calls start() to get its session, pushes or fetches
// files through it and compares the result on disk. TearDown then checks after every test that the
// directory outside the root is unchanged.
class Transfer : public orv::testing::SettingsTest {
 protected:
  static void SetUpTestSuite() {
    auto s = sim::Server::Start(sim::Options{});
    ASSERT_TRUE(s) << s.error().Text();
    // The suite takes over ownership from the smart pointer, and TearDownTestSuite deletes the
    // server.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    SettingsTest::SetUp();
    WriteSettings("carrier-config", Sprintf("[shared]\nsend_regular_events_to_stdout = true\n[web_filetransfer]\n"
                                            "orvane_user_id = %d\ndocker_group_id = %d\n",
                                            kUser, kGroup));
    config::ReadSettings({"carrier-config"});
    orv::testing::UseLogEnvironment("DEBUG", std::nullopt);
    // The credentials must match those that start() puts into the client parameters, or the
    // registration does not succeed.
    sim::RegistrationPolicy p;
    p.clientID = "agent-1";
    p.clientSecret = "s3cret";
    server_->SetRegistrationPolicy(p);
    root_ = tmp_.file("filetransfer");
    sess_ = root_ + "/sess-1";
    outside_ = tmp_.file("outside");
    secret_ = outside_ + "/secret";
    fs::create_directories(sess_);
    fs::create_directories(outside_);
    WriteFile(secret_, "host secret");
    // Three links lead out of the root: a file link, a directory link inside the session, and a
    // session directory that is itself a link. The FIFO is there because opening one for reading
    // normally blocks until a writer comes.
    ASSERT_EQ(::symlink(secret_.c_str(), (sess_ + "/to-secret").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (sess_ + "/to-outside").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/linked-sess").c_str()), 0);
    ::mkfifo((sess_ + "/fifo").c_str(), 0666);
  }
  void TearDown() override {
    // A test that failed before start() finished has no client to close. Otherwise Run has to end
    // before the temporary directory goes, and the bounded wait turns a hang into a failure.
    if (client_) {
      RunAsync(client_->Close());
      EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
    }
    // nothing ever lands outside the root
    EXPECT_EQ(ReadFileOrEmpty(secret_), "host secret");
    // The content check above finds a changed secret; the count finds an added or removed file.
    // The secret is the one entry expected.
    size_t outsideEntries = 0;
    for (auto it = fs::directory_iterator(outside_); it != fs::directory_iterator(); ++it) ++outsideEntries;
    EXPECT_EQ(outsideEntries, 1u);
    SettingsTest::TearDown();
  }

  // A running control session with the file-transfer root and limits.
  sim::AgentSession& start(int64_t maxBuffer = 4096, int64_t maxFile = 1 << 20, bool enabled = true) {
    ClientParameters p;
    p.BaseURL = server_->BaseURL("extender-service");
    p.TrustAnchorCertificate = server_->Pki().caCertPEM;
    p.ClientID = "agent-1";
    p.ClientSecret = "s3cret";
    p.Protocol = "extender-service";
    p.ServiceIdentifier = "1";
    p.AllowLoopBackTarget = true;  // the relayed connection's target is on loopback
    p.AllowLocalTarget = true;
    p.MaxBufferSize = maxBuffer;
    p.MaxFileSize = maxFile;
    p.TriggerDelay = 1000;
    // The server outlives single tests and may still list sessions from earlier ones. The count
    // taken before connecting is what makes the new session recognisable.
    const size_t before = server_->Sessions(false).size();
    EngineSettings settings;
    // An empty directory is what switches file transfer off; there is no separate flag.
    settings.FileTransferDirectory = enabled ? root_ : "";
    settings.Containers = agent::ReadContainerSettings();
    auto c = RunAsync(Client::NewClient(std::move(p), CarrierSession::Create(settings)));
    // Throws because the ASSERT macros work only in functions returning void. The test then fails
    // with the error text.
    if (!c) throw std::runtime_error(c.error().Text());
    client_ = *c;
    run_ = asio::co_spawn(platform::IoExecutor(), client_->Run(), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Run works in the background, so the session shows up some time after the client starts. The
    // list is polled until it has grown, and its last entry is taken as this test's session.
    while (server_->Sessions(false).size() <= before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (server_->Sessions(false).size() <= before) throw std::runtime_error("no session");
    session_ = server_->Sessions(false).back();
    // The reference stays valid for the length of the test because session_ keeps a share of the
    // object.
    return *session_;
  }

  // The control session and root the Carrier's transfers use.
  TransferContext transfers() const { return TransferContext{client_, root_, agent::ReadContainerSettings().IDs}; }

  sim::FileUploadOptions upload(const std::string& name, std::string data) {
    sim::FileUploadOptions o;
    o.filename = name;
    o.data = std::move(data);
    // Numbering starts at up-1 in each test, since every test gets a new fixture object. Tests
    // that expect up-1 or up-2 in the log rely on the order of their upload calls.
    o.uploadID = "up-" + std::to_string(++uploads_);
    return o;
  }

  proto::CarrierFileDownloadRequest announced(const std::string& path, int64_t size = 0) {
    proto::CarrierFileDownloadRequest a;
    a.ID = "conn-1";
    a.Filename = path;
    a.Filesize = size;
    return a;
  }

  // Files of the session directory other than the planted ones.
  std::vector<std::string> sessionFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sess_)) {
      const std::string n = e.path().filename();
      // The planted entries are left out, so whatever remains was put there by a transfer or by
      // the test, including a temporary file that was not cleaned up.
      if (n != "to-secret" && n != "to-outside" && n != "fifo") out.push_back(n);
    }
    // Directory iteration has no defined order, and the callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  static sim::Server* server_;
  testsupport::TempDir tmp_;
  std::string root_, sess_, outside_, secret_;
  std::shared_ptr<Client> client_;
  std::future<void> run_;
  std::shared_ptr<sim::AgentSession> session_;
  int uploads_ = 0;
};

sim::Server* Transfer::server_ = nullptr;

TEST_F(Transfer, UploadsOfOneAndSeveralPartsAreWrittenChecked) {
  auto& s = start(4096);
  struct Case {
    std::string name;
    size_t size;
    size_t parts;
  };
  // Parts hold up to 4096 bytes: 4096 fit in one, and 10000 need three of 4096, 4096 and 1808. An
  // empty file still takes one part, without which nothing would be created.
  const Case cases[] = {{"one.txt", 1000, 1}, {"exact.bin", 4096, 1}, {"three.bin", 10000, 3}, {"empty.txt", 0, 1}};
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv::testing::StderrCapture cap;
    const std::string data = pattern(c.size);
    auto r = s.PushFileBlocking(upload("sess-1/" + c.name, data));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.response.ClientID, "agent-1");
    EXPECT_EQ(r.response.ClientSecret, "s3cret");
    EXPECT_EQ(r.response.MaxBufferSize, 4096);
    EXPECT_EQ(r.response.MaxFileSize, 1 << 20);
    EXPECT_EQ(r.response.TriggerDelay, 1000);
    EXPECT_EQ(r.response.UploadID, "up-" + std::to_string(uploads_));
    EXPECT_EQ(r.partsSent, static_cast<int>(c.parts));
    EXPECT_TRUE(r.closedByAgent);
    EXPECT_EQ(ReadFileOrEmpty(sess_ + "/" + c.name), data);
    struct stat st {};
    ASSERT_EQ(::stat((sess_ + "/" + c.name).c_str(), &st), 0);
    // The file is created with mode 0664 less the umask; with a umask of 022 that is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0664u & ~mask);
    EXPECT_TRUE(cap.WaitFor("File hash: " + sim::SHA256Hex(data), 30s));
    EXPECT_EQ(cap.Text().find("File hash does not match!"), std::string::npos);
    EXPECT_TRUE(cap.WaitFor("Upload sim-conn-1 finished.", 30s));
    // the server's own write is marked, with what it wrote
    auto e = GetNotifier().Entry(sess_ + "/" + c.name);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->UploadedToOrvane);
    ASSERT_TRUE(e->Stamp);
    EXPECT_EQ(e->Stamp->size, static_cast<off_t>(c.size));
  }
  // Listing the directory also shows that no temporary file has stayed behind.
  EXPECT_EQ(sessionFiles(), (std::vector<std::string>{"empty.txt", "exact.bin", "one.txt", "three.bin"}));
}

TEST_F(Transfer, HashMismatchIsLoggedForEveryUploadAndTheFileKept) {
  auto& s = start(4096);
  for (size_t size : {100u, 9000u}) {  // one part and three
    SCOPED_TRACE(size);
    orv::testing::StderrCapture cap;
    const std::string name = "bad-" + std::to_string(size);
    auto o = upload("sess-1/" + name, pattern(size));
    o.corruptHash = true;
    auto r = s.PushFileBlocking(o);
    ASSERT_FALSE(r.err) << r.err.Text();
    // With corruptHash the server announces the hash of the data with this word appended. The log
    // line must give the hash of what arrived first and the announced one second.
    const std::string expected = sim::SHA256Hex(o.data + "corrupt");
    EXPECT_TRUE(Logged(cap, "ERROR", "File hash does not match! " + sim::SHA256Hex(o.data) + " != " + expected, 30s));
    // A mismatch is reported but does not undo the upload: the file stays with the bytes that were
    // received.
    EXPECT_EQ(ReadFileOrEmpty(sess_ + "/" + name), o.data);
  }
}

TEST_F(Transfer, UploadIntoAMissingSessionDirectoryCreatesIt) {
  auto& s = start();
  orv::testing::StderrCapture cap;
  auto r = s.PushFileBlocking(upload("sess-new/report.pdf", "new session"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ReadFileOrEmpty(root_ + "/sess-new/report.pdf"), "new session");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/sess-new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The new session directory gets 0770 less the umask, so 0750 with a umask of 022.
  EXPECT_EQ(st.st_mode & 07777, 0770u & ~mask);
  EXPECT_TRUE(cap.WaitFor("Directory missing, creating " + root_ + "/sess-new", 30s));
}

TEST_F(Transfer, UploadPastMaxFileSizeIsEndedAndRemoved) {
  auto& s = start(4096, 10000);
  orv::testing::StderrCapture cap;
  auto r = s.PushFileBlocking(upload("sess-1/big.bin", pattern(12000)));
  // The upload is answered and starts normally. The limit takes effect while data arrives: two
  // parts make 8192 bytes, and the third would bring the total to 12000, above 10000.
  EXPECT_TRUE(r.answered);
  EXPECT_TRUE(r.closedByAgent);
  EXPECT_TRUE(Logged(cap, "ERROR",
                     "Upload up-1 ended: " + sess_ + "/big.bin is larger than the maximum file size of 10000 bytes"));
  // neither the file nor a piece of it is left
  EXPECT_TRUE(fs::exists(sess_));
  EXPECT_EQ(sessionFiles(), std::vector<std::string>{});
  // exactly the maximum is accepted
  auto ok = s.PushFileBlocking(upload("sess-1/max.bin", pattern(10000)));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ReadFileOrEmpty(sess_ + "/max.bin").size(), 10000u);
}

TEST_F(Transfer, ASecondUploadOfTheSameFileIsRefusedWhileTheFirstRuns) {
  auto& s = start(4096);
  const std::string first = pattern(9000, 'a'), second = pattern(9000, 'k');
  auto o1 = upload("sess-1/same.bin", first);
  // The first upload stops before its second part until the flag is set. That keeps it unfinished
  // for as long as the second one needs to be refused.
  o1.holdBeforePart = 2;
  o1.release = std::make_shared<std::atomic<bool>>(false);
  auto release = o1.release;
  // PushFileBlocking returns when the transfer is over, so the held upload needs a thread of its
  // own.
  auto f1 = std::async(std::launch::async, [&] { return s.PushFileBlocking(o1); });
  // the first has written its first part when its temporary file exists
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sessionFiles().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sessionFiles().size(), 1u);
  // Remembers how many messages have arrived, so that the wait below looks only at those that come
  // after the second upload began.
  const size_t before = s.Messages().size();
  orv::testing::StderrCapture cap;
  auto r2 = s.PushFileBlocking(upload("sess-1/same.bin", second));
  EXPECT_TRUE(r2.answered);
  EXPECT_TRUE(r2.closedByAgent);
  auto ge = s.WaitMessageBlocking(proto::MSG_CARRIER_GENERIC_ERROR, 5000ms, before);
  ASSERT_TRUE(ge);
  proto::CarrierGenericError g;
  // Unmarshal returns an error value that is true on failure, so the false expected here means
  // that it decoded.
  ASSERT_FALSE(secsh::Unmarshal(ge->payload, g));
  EXPECT_EQ(g.ErrorMsg, "Upload of sess-1/same.bin refused: another upload of the same file is in progress");
  EXPECT_TRUE(
      Logged(cap, "ERROR", "Upload up-2 refused: another upload of " + sess_ + "/same.bin is in progress", 30s));
  release->store(true);
  auto r1 = f1.get();
  ASSERT_FALSE(r1.err) << r1.err.Text();
  // The refused upload must have left no trace in the first one's data, which is why the two
  // contents differ.
  EXPECT_EQ(ReadFileOrEmpty(sess_ + "/same.bin"), first);
  EXPECT_EQ(sessionFiles(), std::vector<std::string>{"same.bin"});
  // once the first has ended, the name is free again
  auto r3 = s.PushFileBlocking(upload("sess-1/same.bin", second));
  ASSERT_FALSE(r3.err) << r3.err.Text();
  EXPECT_EQ(ReadFileOrEmpty(sess_ + "/same.bin"), second);
}

TEST_F(Transfer, UploadEscapesAreRefused) {
  auto& s = start(4096);
  struct Case {
    std::string name;
    bool written;  // a regular file of that name replaces what was there, inside
  };
  // The root and the outside directory are neighbours, so ../outside/x would reach a real
  // directory if it were followed. The last two names are allowed because replacing an entry
  // inside the session directory touches nothing it points to.
  const Case cases[] = {
      {"../outside/x", false},
      {"sess-1/../../outside/x", false},
      {outside_ + "/x", false},  // an absolute name is joined beneath the root, into no session
      {"x", false},              // directly in the root
      {"sess-1/to-outside/x", false},
      {"linked-sess/x", false},    // a session directory that is a link
      {"sess-1/to-secret", true},  // the link itself is replaced, never followed
      {"sess-1/fifo", true},       // the FIFO is replaced, nobody waits on it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv::testing::StderrCapture cap;
    auto r = s.PushFileBlocking(upload(c.name, "planted?"));
    EXPECT_TRUE(r.closedByAgent);
    if (!c.written) {
      EXPECT_TRUE(Logged(cap, "ERROR", "Refused file path", 30s));
    } else {
      struct stat st {};
      // lstat looks at the entry itself. With stat, a link still in place would be followed to the
      // secret and pass as a regular file.
      ASSERT_EQ(::lstat((root_ + "/" + c.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadFileOrEmpty(root_ + "/" + c.name), "planted?");
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  // nothing was created on the way to a refused name
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root_)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  // A directory made while resolving a refused path, for instance the first component of the
  // absolute name, would appear in this list.
  EXPECT_EQ(top, (std::vector<std::string>{"linked-sess", "sess-1"}));
}

TEST_F(Transfer, UploadFaultsEndTheTransfer) {
  auto& s = start(4096);
  struct Case {
    std::string name;
    std::function<void(sim::FileUploadOptions&)> fault;
    std::string log;
    bool kept;
  };
  // The 9000 bytes make three parts, so an error text in part 3 is in the last one and ends the
  // upload. In part 2 it does not stop the transfer, which runs to its end, fails the hash
  // comparison and keeps the file, as other mismatches do.
  const Case cases[] = {
      {"error in the last part", [](auto& o) { o.errorMsgInPart = 3; }, "Download failed: Upload failed on the server",
       false},
      {"error in a middle part", [](auto& o) { o.errorMsgInPart = 2; }, "File hash does not match!", true},
      {"wrong version", [](auto& o) { o.partVersion = 7; },
       "Failed to decode file upload request: unsupported protocol version 7", false},
      {"foreign message", [](auto& o) { o.foreignMessageBeforePart = 2; },
       "Received unexpected message MSG_DIAL[0] while waiting for file transfer request", false},
      {"another file named",
       [](auto& o) {
         o.otherFilenameInPart = 2;
         o.otherFilename = "sess-1/other.bin";
       },
       " ended: part 2 names ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv::testing::StderrCapture cap;
    auto o = upload("sess-1/fault.bin", pattern(9000));
    c.fault(o);
    auto r = s.PushFileBlocking(o);
    EXPECT_TRUE(r.closedByAgent);
    EXPECT_TRUE(Logged(cap, "ERROR", c.log)) << cap.Text();
    EXPECT_EQ(fs::exists(sess_ + "/fault.bin"), c.kept);
    EXPECT_FALSE(fs::exists(sess_ + "/other.bin"));
    // Clears the file that one case keeps, so that the next starts from an empty directory.
    // Removing a file that does not exist is not an error here.
    fs::remove(sess_ + "/fault.bin");
    EXPECT_EQ(sessionFiles(), std::vector<std::string>{});
  }
}

TEST_F(Transfer, DisabledTransferAnswersWithTheGenericError) {
  auto& s = start(4096, 1 << 20, false);
  orv::testing::StderrCapture cap;
  auto o = upload("sess-1/x", "x");
  // No data connection is going to be opened, so the call can end only by its timeout; one second
  // keeps the test short.
  o.timeout = 1000ms;
  auto r = s.PushFileBlocking(o);
  EXPECT_FALSE(r.connected);
  auto ge = s.WaitMessageBlocking(proto::MSG_CARRIER_GENERIC_ERROR, 5000ms);
  ASSERT_TRUE(ge);
  proto::CarrierGenericError g;
  ASSERT_FALSE(secsh::Unmarshal(ge->payload, g));
  EXPECT_EQ(g.ErrorMsg, "Carrier file transfer is disabled");
  EXPECT_TRUE(Logged(cap, "INFO", "Carrier file transfer is disabled", 30s));
  // a delete sends nothing
  const size_t before = s.Messages().size();
  WriteFile(sess_ + "/keep.txt", "k");
  ASSERT_FALSE(s.DeleteFileBlocking("conn-1", "sess-1/keep.txt"));
  // The log line proves that the request has reached the Carrier. Without it, the unchanged
  // message count below could just mean that nothing had been processed yet.
  EXPECT_TRUE(cap.WaitFor("processCarrierFileDeleteRequest filename sess-1/keep.txt", 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.Messages().size(), before);
  EXPECT_TRUE(fs::exists(sess_ + "/keep.txt"));
}

// A generic error (or an announcement) on the control connection bounds its
// own write only: a control write made once that bound has passed, which the
// socket cannot take at once, still goes out (the clock is the fake one, so
// no wait of its own ends it).
TEST_F(Transfer, AGenericErrorBoundsOnlyItsOwnWrite) {
  auto& s = start(4096, 1 << 20, false);
  platform::FakeClock clock;
  platform::SetClockForTesting(&clock);
  // The clock is global to the process. This object is declared after the fake clock and so is
  // destroyed before it, also when an ASSERT leaves the test early, and no pointer to a dead clock
  // remains.
  struct RestoreClock {
    ~RestoreClock() { platform::SetClockForTesting(nullptr); }
  } restore;
  ASSERT_FALSE(RunAsync(SendCarrierGenericError(transfers(), "first")));
  // Moves time one second past the limit that the first message put on its own write. If that
  // limit still applied to the connection, the large write below would fail.
  clock.Advance(kTransferIdleLimit + 1s);
  // more than the socket buffers take: the write waits for the server to read
  proto::CarrierGenericError big;
  // Eight MiB of text, 8388608 bytes, so that the write has to continue in several steps after the
  // time has been moved.
  big.ErrorMsg = pattern(8 << 20);
  auto enc = secsh::Marshal(big);
  ASSERT_TRUE(enc);
  const size_t from = s.Messages().size();
  EXPECT_FALSE(RunAsync(client_->Transport().WriteControlMessage(proto::MSG_CARRIER_GENERIC_ERROR, enc->View())));
  auto got = s.WaitMessageBlocking(proto::MSG_CARRIER_GENERIC_ERROR, 10s, from);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.size(), enc->View().size());
}

struct PartShape {
  uint32_t number, total;
  size_t size;
  bool last;
  friend bool operator==(const PartShape&, const PartShape&) = default;
};
// Lets a failed comparison print its parts in readable form, for example {4/3 0 last}.
std::ostream& operator<<(std::ostream& o, const PartShape& p) {
  return o << "{" << p.number << "/" << p.total << " " << p.size << (p.last ? " last}" : "}");
}

TEST_F(Transfer, DownloadsArePartedAsAnnounced) {
  auto& s = start(262144, 1 << 20);
  struct Case {
    size_t size;
    std::vector<PartShape> parts;
  };
  // The announced total is the size divided by 262144, rounded down, plus one: 600000 gives 3. A
  // file that fits into one buffer is sent as a single part marked last, even at exactly 262144
  // bytes with a total of 2. Larger files end with an empty part marked last, so 600000 bytes take
  // four parts with a total of 3.
  const Case cases[] = {
      {1000, {{1, 1, 1000, true}}},
      {262144, {{1, 2, 262144, true}}},
      {600000, {{1, 3, 262144, false}, {2, 3, 262144, false}, {3, 3, 75712, false}, {4, 3, 0, true}}},
      {524288, {{1, 3, 262144, false}, {2, 3, 262144, false}, {3, 3, 0, true}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = sess_ + "/dl-" + std::to_string(c.size);
    const std::string data = pattern(c.size, 'c');
    WriteFile(path, data);
    auto a = announced(path, static_cast<int64_t>(c.size));
    a.Hash = sim::SHA256Hex(data);
    auto r = s.FetchFileBlocking(a, "dl-" + std::to_string(++n));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.closedByAgent);
    EXPECT_EQ(r.data, data);
    EXPECT_TRUE(r.HashMatches());
    std::vector<PartShape> got;
    for (const auto& p : r.parts) {
      got.push_back({p.partNumber, p.totalParts, p.size, p.last});
      EXPECT_EQ(p.version, 102u);
      EXPECT_EQ(p.clientID, "agent-1");
      EXPECT_EQ(p.clientSecret, "s3cret");
      EXPECT_EQ(p.filesize, static_cast<int64_t>(c.size));
      EXPECT_EQ(p.filename, path);
      EXPECT_EQ(p.errorMsg, "");
    }
    EXPECT_EQ(got, c.parts);
  }
}

TEST_F(Transfer, DownloadsOutsideOrOfNoRegularFileSendNothing) {
  auto& s = start(4096, 1 << 20);
  // The file is exactly 1048576 bytes, the maximum given to start(). Downloads require a size
  // below the maximum, while an upload of exactly the maximum is accepted.
  WriteFile(sess_ + "/max.bin", pattern(1 << 20));
  struct Case {
    std::string filename;
    std::string log;
  };
  const Case cases[] = {
      {secret_, "Error opening file " + secret_},
      {sess_ + "/../../outside/secret", "Error opening file"},
      {sess_ + "/to-secret", "Error opening file " + sess_ + "/to-secret"},
      {sess_ + "/to-outside/secret", "Error opening file"},
      {root_ + "/linked-sess/secret", "Error opening file"},
      {sess_ + "/fifo", "Error opening file " + sess_ + "/fifo"},
      {sess_, "Error opening file"},
      {sess_ + "/missing", "Error opening file"},
      {sess_ + "/max.bin", "Too large file 1048576. maximum allowed: 1048576"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    orv::testing::StderrCapture cap;
    auto r = s.FetchFileBlocking(announced(c.filename), "bad-" + std::to_string(++n), 30000ms);
    // The data connection is opened in each of these cases and closed again without a part. The
    // reason appears in the Carrier's log and not in a message to the server.
    EXPECT_TRUE(r.connected);
    EXPECT_TRUE(r.parts.empty());
    EXPECT_TRUE(r.closedByAgent);
    EXPECT_TRUE(Logged(cap, "ERROR", c.log)) << cap.Text();
  }
}

TEST_F(Transfer, DeletesOnlyRegularFilesInside) {
  auto& s = start();
  WriteFile(sess_ + "/gone.txt", "x");
  WriteFile(root_ + "/top.txt", "x");
  // Puts a mark on the file by hand, so that the test can see it disappear together with the file.
  GetNotifier().TouchClientFile(sess_ + "/gone.txt", true);
  // The names cover a link, a path through a link, climbing out of the root, a linked session
  // directory, a FIFO, and a regular file that lies in the root itself and so belongs to no
  // session.
  const std::string refused[] = {"sess-1/to-secret",
                                 "sess-1/to-outside/secret",
                                 "../outside/secret",
                                 "sess-1/../../outside/secret",
                                 "linked-sess/secret",
                                 "sess-1/fifo",
                                 "top.txt"};
  orv::testing::StderrCapture cap;
  // The refused names are sent ahead of the accepted one, so that the wait for gone.txt also gives
  // them time to do damage. The secret behind the links is checked in TearDown.
  for (const auto& name : refused) ASSERT_FALSE(s.DeleteFileBlocking("conn-1", name));
  ASSERT_FALSE(s.DeleteFileBlocking("conn-1", "sess-1/gone.txt"));
  EXPECT_TRUE(cap.WaitFor("Deleting file in Carrier: " + sess_ + "/gone.txt", 30s));
  // the file goes, then its mark (once the removal has returned)
  EXPECT_TRUE(testsupport::WaitFor([&] { return !fs::exists(sess_ + "/gone.txt"); }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return !GetNotifier().Entry(sess_ + "/gone.txt"); }));
  EXPECT_TRUE(fs::exists(root_ + "/top.txt"));
  EXPECT_TRUE(fs::is_symlink(sess_ + "/to-secret"));
  EXPECT_TRUE(fs::is_fifo(sess_ + "/fifo"));
}

TEST_F(Transfer, WatchedFilesAreAnnouncedAndFetchedButUploadsAreNotSentBack) {
  auto& s = start(4096);
  const std::string saved = tmp_.file("fetched");
  fs::create_directories(saved);
  // The server now answers an announcement by fetching the file itself and saving it in this
  // directory, which lies outside the watched root.
  s.SetAutoFetch(true, saved);
  WatcherConfig cfg;
  cfg.root = root_;
  cfg.containerSessionID = "sess-1";
  cfg.connectionID = "conn-7";
  cfg.ids = transfers().ids;
  cfg.maxFileSize = client_->Params().MaxFileSize;
  cfg.quietPeriod = std::chrono::milliseconds(client_->Params().TriggerDelay);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // The watcher asks this function whether its connection has ended. The test has no such
  // connection and ends the watcher by setting the flag.
  cfg.connectionClosed = [closed] { return closed->load(); };
  cfg.announce = [at = transfers()](std::string id, std::string path, int64_t size, std::string hash) {
    return SendCarrierFileDownloadRequest(at, std::move(id), std::move(path), size, std::move(hash), "");
  };
  auto w = StartWatcher(platform::NextExecutor(), std::move(cfg));
  // Files written before the watch is in place could go unnoticed, so nothing is uploaded or saved
  // until it is.
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->Watching(); }, 30s));

  // the server's upload lands in the watched directory and stays there
  auto up = s.PushFileBlocking(upload("sess-1/from-server.bin", pattern(9000)));
  ASSERT_FALSE(up.err) << up.err.Text();
  // the browser saves a file: announced after the quiet period and fetched
  const std::string data = pattern(10000, 'm');
  // Browsers commonly write under a temporary name and rename at the end. The announcement must
  // carry the final name, with the complete 10000 bytes.
  WriteFile(sess_ + "/report.pdf.part", data);
  ASSERT_EQ(::rename((sess_ + "/report.pdf.part").c_str(), (sess_ + "/report.pdf").c_str()), 0);
  auto d = s.WaitDownloadBlocking(0, 30000ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->announcement.ID, "conn-7");
  EXPECT_EQ(d->announcement.Filename, sess_ + "/report.pdf");
  EXPECT_EQ(d->announcement.Filesize, 10000);
  EXPECT_TRUE(d->complete);
  EXPECT_EQ(d->data, data);
  EXPECT_TRUE(d->HashMatches());
  EXPECT_EQ(ReadFileOrEmpty(saved + "/report.pdf"), data);
  // one quiet period more: the upload was never announced
  std::this_thread::sleep_for(1500ms);
  // The upload marked its file as coming from the server, which is what keeps the watcher from
  // announcing it. The 1.5 s slept above exceed the quiet period of 1 s, so a wrong announcement
  // would have been made by now.
  EXPECT_EQ(s.Downloads().size(), 1u);
  for (const auto& m : s.Messages()) {
    if (m.type != proto::MSG_CARRIER_FILE_DOWNLOAD_REQUEST) continue;
    proto::CarrierFileDownloadRequest a;
    ASSERT_FALSE(secsh::Unmarshal(m.payload, a));
    EXPECT_EQ(a.Filename, sess_ + "/report.pdf");
  }
  closed->store(true);
  auto f = asio::co_spawn(platform::NextExecutor(), w->Wait(), asio::use_future);
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  // The mark of an uploaded file does not outlast the watcher: it goes after the connection is
  // reported closed.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !GetNotifier().Entry(sess_ + "/from-server.bin"); }, 30s));
}

TEST_F(Transfer, TheAdminAPIDrivesBothDirections) {
  auto& s = start(4096);
  // Port 0 lets the system choose a free port, and Port() returns the one chosen.
  auto admin = sim::Admin::Start(*server_, "127.0.0.1:0");
  ASSERT_TRUE(admin) << admin.error().Text();
  using json = nlohmann::json;
  auto call = [&](const std::string& method, const std::string& path, const json& body) {
    netx::HttpClientOptions o;
    o.timeout = 20s;
    auto r = RunAsync(netx::HttpDo(method, "http://127.0.0.1:" + std::to_string((*admin)->Port()) + path,
                                   {{"Content-Type", "application/json"}}, body.is_null() ? "" : body.dump(), o));
    EXPECT_TRUE(r) << r.error().Text();
    // Parsing with exceptions switched off turns a reply that is not JSON into a discarded value,
    // so the checks that follow fail instead of the test being thrown out.
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  const std::string saved = tmp_.file("fetched");
  fs::create_directories(saved);
  auto up = call("POST", "/file-upload", {{"session", s.ID()}, {"filename", "sess-1/a.txt"}, {"data", "hello"}});
  EXPECT_EQ(up["connected"], true) << up.dump();
  EXPECT_EQ(up["answered"], true);
  EXPECT_EQ(up["max_buffer_size"], 4096);
  EXPECT_EQ(up["parts_sent"], 1);
  EXPECT_EQ(up["closed_by_agent"], true);
  EXPECT_EQ(up["error"], "");
  EXPECT_EQ(ReadFileOrEmpty(sess_ + "/a.txt"), "hello");

  // Fetching has to be switched on before the announcement below, since the announcement is what
  // triggers it.
  call("POST", "/auto-fetch", {{"session", s.ID()}, {"save_dir", saved}});
  // an announcement such as the watcher sends
  const std::string data = pattern(5000);
  WriteFile(sess_ + "/b.bin", data);
  ASSERT_FALSE(RunAsync(
      SendCarrierFileDownloadRequest(transfers(), "conn-9", sess_ + "/b.bin", 5000, sim::SHA256Hex(data), "")));
  ASSERT_TRUE(s.WaitDownloadBlocking(0, 30000ms));
  // The null body is sent as an empty one by the helper above.
  auto downloads = call("GET", "/downloads?session=" + std::to_string(s.ID()), nullptr);
  ASSERT_EQ(downloads.size(), 1u) << downloads.dump();
  EXPECT_EQ(downloads[0]["filename"], sess_ + "/b.bin");
  EXPECT_EQ(downloads[0]["size"], 5000);
  EXPECT_EQ(downloads[0]["parts"], 3);  // 4096, 904, then the empty last part
  EXPECT_EQ(downloads[0]["complete"], true);
  EXPECT_EQ(downloads[0]["hash_matches"], true);
  EXPECT_EQ(ReadFileOrEmpty(saved + "/b.bin"), data);

  call("POST", "/file-delete", {{"session", s.ID()}, {"filename", "sess-1/a.txt"}});
  // The reply to the delete call does not say that the Carrier has removed the file, so its
  // disappearance is waited for.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !fs::exists(sess_ + "/a.txt"); }, 30s));
  (*admin)->Stop();
}

TEST_F(Transfer, TheWatcherOfARelayedConnectionAnnouncesUnderItsIDAndEndsWithIt) {
  auto& s = start(4096);
  // Without a directory the fetched file is not saved; its content is read from the download
  // record below.
  s.SetAutoFetch(true);
  testsupport::TcpTarget echo;
  // The accepting side blocks until the client connects, and the client connects in the next
  // statement, so the two have to run at the same time.
  auto data = std::async(std::launch::async, [&] { return s.AcceptDataConnectionBlocking("relay-1"); });
  auto conn = RunAsync(client_->continueProcessDialRequest("relay-1", "tcp", echo.Address(), false));
  ASSERT_TRUE(conn);
  auto server = data.get();
  ASSERT_TRUE(server.conn) << server.err.Text();
  proto::CarrierDialRequest req;
  // The watcher announces files under this ID and watches the directory named by the container
  // session, here sess-1 beneath the root.
  req.ID = "relay-1";
  req.ContainerSessionID = "sess-1";
  auto w = StartFSNotifier(transfers(), false, req, conn);
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->Watching(); }, 30s));
  WriteFile(sess_ + "/saved.txt", "saved by the browser");
  auto d = s.WaitDownloadBlocking(0, 30000ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->announcement.ID, "relay-1");
  EXPECT_EQ(d->data, "saved by the browser");
  EXPECT_FALSE(w->Ended());
  // the relay still runs: the watcher too, past its connection checks
  std::this_thread::sleep_for(3500ms);
  // The 3.5 s slept are longer than the 3 s between connection checks, so at least one check has
  // found the relay open and left the watcher running.
  EXPECT_FALSE(w->Ended());
  // The capture starts before the connection is closed, so the line written as the watcher ends
  // cannot be missed.
  orv::testing::StderrCapture cap;
  server.conn->CloseBlocking(1000);
  // the relay ends with its data connection; the next connection check, at
  // most 3 s later, ends the watcher
  EXPECT_TRUE(testsupport::WaitFor([&] { return conn->isClosed(); }, 30s));
  EXPECT_TRUE(testsupport::WaitFor([&] { return w->Ended(); }, 30s));
  EXPECT_TRUE(Logged(cap, "INFO", "Exiting notifier for session sess-1"));
}

}  // namespace
}  // namespace orv::carrier
