// RequestCertificate, GetCSR and WriteCertificate: one CSR for exactly one
// caller, the others suspended (never blocking an I/O thread) until the
// certificate is written; file modes; and the whole enrolment round trip with
// the openssl program acting as the server's CA.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <atomic>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extenderutil/cert.hpp"
#include "extenderutil/localnames.hpp"
#include "logging/logging.hpp"
#include "pki.hpp"
#include "secsh/pkcs8.hpp"
#include "secsh/x509.hpp"
#include "stderr_capture.hpp"

namespace orv::extenderutil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testing;  // NOLINT
using namespace std::chrono_literals;

constexpr const char* kCSRBegin = "-----BEGIN CERTIFICATE REQUEST-----\n";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

secsh::PKIXName Subject(const std::string& text) {
  auto n = secsh::ParsePKIXName(text, "/", "\\");
  EXPECT_TRUE(n) << text;
  return *n;
}

// Runs `io` one handler at a time until `done` holds or 5 seconds pass.
template <class Pred>
bool RunUntil(asio::io_context& io, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  return done();
}

class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask = ::umask(022); }
  void TearDown() override { ::umask(oldUmask); }

  std::string certPath() const { return dir.file("agent.crt"); }
  std::string keyPath() const { return dir.file("agent.key"); }

  TempDir dir;
  mode_t oldUmask = 0;
};

TEST_F(Enrolment, RequestWithoutSubjectFails) {
  CertContext ctx(certPath(), keyPath());
  const Error err = ctx.RequestCertificate(nullptr, {"host"});
  EXPECT_EQ(err.Text(), "invalid certificate subject name");
  EXPECT_FALSE(ctx.HasPendingCSR());
  EXPECT_EQ(RunCoroutine(ctx.GetCSR()), "");
  // Nothing is written by a request.
  EXPECT_FALSE(std::filesystem::exists(certPath()));
  EXPECT_FALSE(std::filesystem::exists(keyPath()));
}

TEST_F(Enrolment, ThreeCallersOneCSROnASingleThread) {
  CertContext ctx(certPath(), keyPath());
  const auto subject = Subject("OU=Orvane Extender agent1/CN=testhost");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {"10.0.0.1"}));
  ASSERT_TRUE(ctx.HasPendingCSR());

  asio::io_context io(1);
  std::array<std::optional<std::string>, 3> got;
  for (size_t i = 0; i < got.size(); ++i) {
    asio::co_spawn(
        io, [&ctx, &got, i]() -> awaitable<void> { got[i] = co_await ctx.GetCSR(); }, asio::detached);
  }
  io.poll();
  ASSERT_TRUE(got[0].has_value());
  EXPECT_THAT(*got[0], StartsWith(kCSRBegin));
  EXPECT_FALSE(ctx.HasPendingCSR());
  // The other two are suspended, not blocked: the only thread keeps serving.
  EXPECT_FALSE(got[1].has_value());
  EXPECT_FALSE(got[2].has_value());
  EXPECT_EQ(ctx.WaitingForTesting(), 2u);
  bool ticked = false;
  asio::co_spawn(
      io,
      [&ticked]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        ticked = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return ticked; }));
  EXPECT_FALSE(got[1].has_value());
  EXPECT_FALSE(got[2].has_value());

  // The connection that sent the CSR stores the certificate: both waiters
  // resume with no CSR.
  asio::co_spawn(
      io,
      [&ctx]() -> awaitable<void> {
        ctx.WriteCertificate("CERTIFICATE TEXT\n", "CA TEXT\n");
        co_return;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return got[1].has_value() && got[2].has_value(); }));
  EXPECT_EQ(*got[1], "");
  EXPECT_EQ(*got[2], "");
  EXPECT_EQ(ctx.WaitingForTesting(), 0u);
  // Later callers do not wait at all.
  EXPECT_EQ(RunCoroutine(ctx.GetCSR()), "");
}

TEST_F(Enrolment, CancelledWaiterLeavesTheQueue) {
  CertContext ctx(certPath(), keyPath());
  const auto subject = Subject("OU=x/CN=y");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  asio::io_context io(1);
  EXPECT_THAT(RunCoroutine(ctx.GetCSR()), StartsWith(kCSRBegin));

  asio::cancellation_signal cancel;
  std::optional<std::string> got;
  asio::co_spawn(io, ctx.GetCSR(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::string s) {
                   got = std::move(s);
                 }));
  io.poll();
  ASSERT_EQ(ctx.WaitingForTesting(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(RunUntil(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, "");
  EXPECT_EQ(ctx.WaitingForTesting(), 0u);
}

TEST_F(Enrolment, ManyCallersOnManyThreads) {
  // Races between suspending callers and the release, on a pool of threads.
  asio::io_context io(4);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  const auto subject = Subject("OU=x/CN=y");
  for (int round = 0; round < 5; ++round) {
    CertContext ctx(dir.file("r" + std::to_string(round) + ".crt"), dir.file("r" + std::to_string(round) + ".key"));
    ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
    std::atomic<int> done{0}, withCSR{0};
    constexpr int kCallers = 16;
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            const std::string csr = co_await ctx.GetCSR();
            if (!csr.empty()) withCSR++;
            done++;
          },
          asio::detached);
      if (i == kCallers / 2) ctx.WriteCertificate("c", "ca");
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (done < kCallers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done.load(), kCallers) << "round " << round;
    EXPECT_EQ(withCSR.load(), 1) << "round " << round;
    EXPECT_EQ(ctx.WaitingForTesting(), 0u);
  }
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

TEST_F(Enrolment, FilesAndModes) {
  CertContext ctx(certPath(), keyPath());
  const auto subject = Subject("OU=Orvane Extender agent1/CN=testhost");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  const std::string csr = RunCoroutine(ctx.GetCSR());
  ctx.WriteCertificate("the certificate\n", "the CA\n");

  EXPECT_EQ(ReadFileOrEmpty(certPath()), "the certificate\n");
  EXPECT_EQ(ModeOf(certPath()), 0644);
  EXPECT_EQ(ModeOf(keyPath()), 0600);
  // The key file holds the private half of the CSR's key, as PKCS #8.
  const std::string keyPEM = ReadFileOrEmpty(keyPath());
  EXPECT_THAT(keyPEM, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  auto key = secsh::ParsePKCS8PrivateKeyPEM(keyPEM);
  ASSERT_TRUE(key);
  WriteFile(dir.file("req.pem"), csr);
  const auto pub = Shell("openssl req -in '" + dir.file("req.pem") + "' -pubkey -noout");
  const auto priv = Shell("openssl pkey -in '" + keyPath() + "' -pubout");
  ASSERT_EQ(pub.status, 0) << pub.out;
  ASSERT_EQ(priv.status, 0) << priv.out;
  EXPECT_EQ(pub.out, priv.out);
}

TEST_F(Enrolment, ExistingFilesAreReplacedKeyModeTightened) {
  WriteFile(keyPath(), "an old key that is much longer than nothing at all\n");
  ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
  WriteFile(certPath(), "an old certificate, also longer than the new one\n");
  ASSERT_EQ(::chmod(certPath().c_str(), 0640), 0);

  CertContext ctx(certPath(), keyPath());
  const auto subject = Subject("OU=x/CN=y");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  (void)RunCoroutine(ctx.GetCSR());
  ctx.WriteCertificate("new\n", "");

  EXPECT_EQ(ModeOf(keyPath()), 0600);
  EXPECT_THAT(ReadFileOrEmpty(keyPath()), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(ReadFileOrEmpty(keyPath()), Not(HasSubstr("old key")));
  // Each file is replaced whole, by a new file with its own mode.
  EXPECT_EQ(ReadFileOrEmpty(certPath()), "new\n");
  EXPECT_EQ(ModeOf(certPath()), 0644);
}

// Both files are replaced by renaming a complete, flushed temporary file, so a
// crash never leaves a part-written one; a temporary file that a crash left
// behind changes nothing, and none is left by a write that completes.
TEST_F(Enrolment, FilesAreReplacedWholeThroughTemporaryFiles) {
  WriteFile(keyPath() + ".tmp-AbC123", "half a key");
  WriteFile(certPath(), "the old certificate\n");
  struct stat before {};
  ASSERT_EQ(::stat(certPath().c_str(), &before), 0);

  CertContext ctx(certPath(), keyPath());
  const auto subject = Subject("OU=x/CN=y");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  (void)RunCoroutine(ctx.GetCSR());
  ctx.WriteCertificate("the new certificate\n", "");

  struct stat after {};
  ASSERT_EQ(::stat(certPath().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file, not the old one rewritten
  EXPECT_EQ(ReadFileOrEmpty(certPath()), "the new certificate\n");
  EXPECT_THAT(ReadFileOrEmpty(keyPath()), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(keyPath()).parent_path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  const std::string keyName = std::filesystem::path(keyPath()).filename().string();
  const std::string certName = std::filesystem::path(certPath()).filename().string();
  std::vector<std::string> want = {certName, keyName, keyName + ".tmp-AbC123"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(Enrolment, SecondWriteIsTracedAndChangesNothing) {
  ::setenv("HALCOR_TRACE", "10", 1);
  ::setenv("HALCOR_LOG_LEVEL", "DEBUG", 1);
  logging::InitFromEnvironment();
  orv::testing::CaptureLog();

  CertContext ctx(certPath(), keyPath());
  const auto subject = Subject("OU=x/CN=y");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {"a.example"}));
  (void)RunCoroutine(ctx.GetCSR());
  ctx.WriteCertificate("first\n", "");
  const std::string key = ReadFileOrEmpty(keyPath());
  ctx.WriteCertificate("second\n", "");

  const std::string log = orv::testing::CapturedLog();
  ::unsetenv("HALCOR_TRACE");
  ::unsetenv("HALCOR_LOG_LEVEL");
  logging::InitFromEnvironment();

  // At DEBUG threshold the caller's file and line come first.
  EXPECT_THAT(log, ::testing::ContainsRegex("\\[5\\] (cert.cpp:[0-9]+ )?Certificate already created\n"));
  EXPECT_EQ(ReadFileOrEmpty(certPath()), "first\n");
  EXPECT_EQ(ReadFileOrEmpty(keyPath()), key);
  // The private key never reaches the log, even at the highest detail.
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
  const std::string keyBody = key.substr(std::string("-----BEGIN PRIVATE KEY-----\n").size(), 64);
  EXPECT_THAT(log, Not(HasSubstr(keyBody)));
}

// No temporary directory here: the child that dies would leave it behind.
// The key is written first, so its errors come first.
TEST(EnrolmentDeathTest, FileErrorsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto subject = Subject("OU=x/CN=y");
  const std::string missing = "/nonexistent-orv-test-dir";
  const std::string scratch = "/tmp/orv-cert-death-test-" + std::to_string(::getuid());
  {
    CertContext ctx(missing + "/agent.crt", missing + "/agent.key");
    ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
    EXPECT_EXIT(ctx.WriteCertificate("c", ""), ::testing::ExitedWithCode(1),
                "\\[FATAL\\] Failed to create private key file '" + missing + "/agent.key': open " + missing +
                    "/agent.key: no such file or directory");
  }
  {
    // the key is stored; the certificate cannot be created
    CertContext ctx(missing + "/agent.crt", scratch + ".key");
    ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
    EXPECT_EXIT(ctx.WriteCertificate("c", ""), ::testing::ExitedWithCode(1),
                "\\[FATAL\\] Failed to create certificate file '" + missing + "/agent.crt': open " + missing +
                    "/agent.crt: no such file or directory");
    ::unlink((scratch + ".key").c_str());
  }
  {
    // a write that fails (the file size limit) leaves nothing behind
    CertContext ctx(scratch + ".crt", scratch + ".key");
    ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
    auto limitedWrite = [&ctx] {
      ::signal(SIGXFSZ, SIG_IGN);
      // below the key's size, above what the death test captures of standard error
      const rlimit small{1024, 1024};
      ::setrlimit(RLIMIT_FSIZE, &small);
      ctx.WriteCertificate("c", "");
    };
    EXPECT_EXIT(limitedWrite(), ::testing::ExitedWithCode(1),
                "\\[FATAL\\] Failed to write private key to file '" + scratch + ".key': write " + scratch +
                    ".key: file too large");
    EXPECT_FALSE(std::filesystem::exists(scratch + ".key"));
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
      EXPECT_FALSE(e.path().string().starts_with(scratch + ".key.tmp-")) << e.path();
    }
  }
}

// ---- the whole round trip ----

TEST_F(Enrolment, CSRSignedByOpensslPassesTheValidityCheck) {
  LocalNameSources names;
  names.hostname = []() -> Result<std::string> { return std::string("testhost"); };
  SetLocalNameSourcesForTesting(names);
  const TestPKI& pki = PKI();

  CertContext ctx(certPath(), keyPath());
  auto subject = NewCertificateSubject(kCertLabelExtender, "agent1");
  ASSERT_TRUE(subject);
  const Error reqErr = ctx.RequestCertificate(&*subject, {"10.1.2.3", "testhost", "fe80::1", "other.example"});
  ASSERT_FALSE(reqErr) << reqErr.Text();
  const std::string csr = RunCoroutine(ctx.GetCSR());
  ASSERT_THAT(csr, StartsWith(kCSRBegin));
  WriteFile(dir.file("req.pem"), csr);

  const auto text = Shell("openssl req -in '" + dir.file("req.pem") + "' -verify -noout -text");
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_THAT(text.out, HasSubstr("verify OK"));
  EXPECT_THAT(text.out, HasSubstr("Subject: OU = Orvane Extender agent1, CN = testhost\n"));
  EXPECT_THAT(text.out, HasSubstr("IP Address:10.1.2.3, DNS:testhost, IP Address:FE80:0:0:0:0:0:0:1, "
                                  "DNS:other.example\n"));
  EXPECT_THAT(text.out, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text.out, HasSubstr("sha256WithRSAEncryption"));

  const auto sign = Shell("openssl x509 -req -in '" + dir.file("req.pem") + "' -CA '" + pki.ca.certPath + "' -CAkey '" +
                          pki.ca.keyPath + "' -set_serial 0x4242 -days 2 -out '" + dir.file("issued.crt") + "'");
  ASSERT_EQ(sign.status, 0) << sign.out;
  ctx.WriteCertificate(ReadFileOrEmpty(dir.file("issued.crt")), pki.ca.pem);
  const auto match = Shell("openssl x509 -in '" + certPath() + "' -noout -pubkey");
  const auto keyPub = Shell("openssl pkey -in '" + keyPath() + "' -pubout");
  EXPECT_EQ(match.out, keyPub.out);

  FakeServer server;
  const std::string list = "https://ca.test/authorizer/api/v1/extender/cas";
  server.Route(list, FakeServer::Ok(CAListJSON({{"ca-9", pki.other.der}, {"ca-1", pki.ca.der}})));
  server.Route(list + "/ca-1/crl", FakeServer::Ok(pki.crlEmpty));
  CertContext::SetHttpGetterFactory([&](const std::string&, bool, std::chrono::seconds) { return server.Getter(); });
  const Error err = RunCoroutine(ctx.CheckCertificateValidity(list, pki.ca.pem, "agent1", "Orvane Extender", false));
  EXPECT_FALSE(err) << err.Text();
  // The same certificate fails for another agent name.
  EXPECT_THAT(RunCoroutine(ctx.CheckCertificateValidity(list, pki.ca.pem, "agent2", "Orvane Extender", false)).Text(),
              StartsWith("cannot validate certificate : OU mismatch."));
  CertContext::SetHttpGetterFactory(nullptr);
  SetLocalNameSourcesForTesting({});
}

TEST_F(Enrolment, LongOUTravelsInFullInTheCSR) {
  LocalNameSources names;
  names.hostname = []() -> Result<std::string> { return std::string("testhost"); };
  SetLocalNameSourcesForTesting(names);
  CertContext ctx(certPath(), keyPath());
  auto subject = NewCertificateSubject(kCertLabelExtender, kLongAgentName);
  SetLocalNameSourcesForTesting({});
  ASSERT_TRUE(subject);
  ASSERT_FALSE(ctx.RequestCertificate(&*subject, {}));
  WriteFile(dir.file("req.pem"), RunCoroutine(ctx.GetCSR()));
  const auto text = Shell("openssl req -in '" + dir.file("req.pem") + "' -verify -noout -text");
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_THAT(text.out,
              HasSubstr(std::string("Subject: OU = Orvane Extender ") + kLongAgentName + ", CN = testhost\n"));
}

}  // namespace
}  // namespace orv::extenderutil
