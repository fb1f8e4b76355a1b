// The TLS listener against real clients (curl, openssl s_client) on
// loopback: its start-up checks, the minimum protocol version, the client
// certificate policy with its subject check, and the stop at certificate
// expiry (on a fake clock, and in real time).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>

#include "../config/settings_fixture.hpp"
#include "../support/testsupport.hpp"
#include "config/config.hpp"
#include "https/https.hpp"
#include "logging/logging.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "tls_test_util.hpp"
#include "typedsettings.hpp"

namespace orv::https {
namespace {

using orv::testing::Eventually;
using orv::testing::IssueWithValidity;
using orv::testing::Listening;
using orv::testing::NotAfterOf;
using orv::testing::RunClient;
using orv::testing::StderrCapture;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::TestPKI;

// The client certificates of the policy tests.
constexpr const char* kFullSubject =
    "/C=DE/ST=Bavaria/L=Munich/street=Main St 1/postalCode=80331/O=Example/O=Other/OU=Clients/CN=client1/"
    "serialNumber=SN-1";
// How the listener's messages print kFullSubject: the leading slash is gone and street appears as
// streetAddress, while the order of the attributes and both O values stay. The refusal tests
// compare against this text, so the two constants have to change together.
constexpr const char* kFullSubjectText =
    "C=DE/ST=Bavaria/L=Munich/streetAddress=Main St 1/postalCode=80331/O=Example/O=Other/OU=Clients/CN=client1/"
    "serialNumber=SN-1";

// Two separate authorities: pki signs the server certificate and the clients the policy trusts,
// other signs only the stranger. Both members are constructed before the constructor body runs, so
// the body can issue from either, although other is declared after the strings it fills.
struct Pki {
  TestPKI pki;
  std::string fullCert, fullKey;        // kFullSubject
  std::string multiOCert, multiOKey;    // O=example, O=Other, OU=a
  std::string otherCACert, otherCAKey;  // a client certificate of another CA
  TestPKI other;
  Pki() {
    std::tie(fullCert, fullKey) = pki.Issue("full", kFullSubject);
    std::tie(multiOCert, multiOKey) = pki.Issue("multio", "/O=example/O=Other/OU=a/CN=multi");
    std::tie(otherCACert, otherCAKey) = other.Issue("stranger", "/O=Example/OU=Clients/CN=client1");
  }
};

// Built on the first call and never deleted, so all tests of the process share one set of keys and
// the certificate paths stay usable until exit.
Pki& P() {
  static Pki* p = new Pki();
  return *p;
}

// Shared between the test thread, which polls slowEntered and sets releaseSlow, and the handler
// coroutine on the I/O executor; hence the atomics.
struct HandlerState {
  std::atomic<bool> slowEntered{false};
  std::atomic<bool> releaseSlow{false};
};

// Answers "/slow" only after the test sets releaseSlow, and anything else at once. The state is
// taken by value, so the coroutine keeps it alive while it is suspended, even if the fixture is
// already gone.
awaitable<netx::HttpServerResponse> handle(std::shared_ptr<HandlerState> st, netx::HttpServerRequest& r) {
  if (r.path == "/slow") {
    st->slowEntered = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // At most 1000 rounds of 10 ms, so a test that fails before releasing the request gets its
    // answer after about 10 seconds, within the 15 seconds curl is given.
    for (int i = 0; i < 1000 && !st->releaseSlow; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(use_nothrow);
    }
    co_return netx::HttpServerResponse{200, {}, "slow done"};
  }
  co_return netx::HttpServerResponse{200, {}, "hello"};
}

class ListenerTest : public orv::testing::SettingsTest {
 protected:
  // The order matters: the capture has to be in place before a listener logs, and NewClock reads
  // the end date of the server certificate that P() creates.
  void SetUp() override {
    SettingsTest::SetUp();
    (void)P();
    cap_ = std::make_unique<StderrCapture>();
    // the listener is stopped by moving this clock past the certificate's end
    NewClock();
    handler_ = std::make_shared<HandlerState>();
  }
  // Stop comes first because it ends the listener by moving the fake clock. The clock is
  // uninstalled next, as clock_ is destroyed with the fixture and the global pointer must not
  // outlive it.
  void TearDown() override {
    Stop();
    platform::SetClockForTesting(nullptr);
    cap_.reset();
    SettingsTest::TearDown();
  }

  // Settings with console output on.
  void Settings(const std::string& body) {
    // The body follows directly after the [shared] table, so it has to open a table of its own,
    // such as [tls] or [restapi]; a bare key would end up in [shared].
    WriteSettings("https-test", "[shared]\nsend_regular_events_to_stdout = true\n" + body);
    config::ReadSettings({"https-test"});
  }

  // Launches the listener on the I/O executor and returns a future for the error it ends with. The
  // listener settings are read during this call, so Settings has to run before it. A fresh port
  // goes into port_ each time, even when the caller passes an address that does not use it.
  std::future<Error> Run(std::string cert, std::string key, std::string address = "") {
    port_ = testsupport::FreePort();
    if (address.empty()) address = "127.0.0.1:" + std::to_string(port_);
    // The handler captures this copy and not the fixture, so a request still running after the
    // test has ended touches no destroyed member.
    auto st = handler_;
    return asio::co_spawn(platform::IoExecutor(),
                          ListenAndServeTLS(address, std::move(cert), std::move(key), agent::ReadListenerSettings(),
                                            [st](netx::HttpServerRequest& r) { return handle(st, r); }),
                          asio::use_future);
  }

  // Starts the listener and waits until it listens.
  void Start(const std::string& cert = P().pki.serverCert, const std::string& key = P().pki.serverKey) {
    // Waits for either outcome, an open port or a finished future, so a listener that fails at
    // start-up is reported at once instead of after the full wait. The assertions leave only this
    // helper; the calling test goes on after a failure.
    result_ = Run(cert, key);
    ASSERT_TRUE(Eventually(
        [&] { return Listening(port_) || result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // The message is built only when the assertion fails, and only then does get() take the
    // result. That leaves result_ invalid, so the Stop in TearDown has nothing more to wait for.
    ASSERT_NE(result_.wait_for(std::chrono::seconds(0)), std::future_status::ready) << result_.get().Text();
  }

  // Runs the listener expecting it to fail before listening.
  Error StartError(const std::string& cert, const std::string& key, const std::string& address = "") {
    auto f = Run(cert, key, address);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "listener did not fail";
      // The listener is unexpectedly running, so its future is handed to the fixture and TearDown
      // can stop it. The empty Error returned here then fails the caller's text comparison too.
      result_ = std::move(f);
      return Error();
    }
    return f.get();
  }

  // Stops a running listener through certificate expiry.
  void Stop() {
    // False when nothing was started and also once a test has taken the result with get(), so
    // TearDown may call this after a test that stopped the listener itself.
    if (!result_.valid()) return;
    if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // The expiry watcher should be asleep on the fake clock before it moves. NewClock leaves one
      // hour of validity, so a jump of two hours is past the end in any case, also when a test has
      // already advanced the clock a little.
      clock_->WaitForSleepers(1, std::chrono::milliseconds(2000));
      clock_->Advance(std::chrono::hours(2));
    }
    ASSERT_EQ(result_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Error e = result_.get();
    EXPECT_THAT(e.Text(), EndsWith(", https server closed"));
  }

  // A fresh fake clock an hour before the server certificate's end.
  void NewClock() {
    // The new clock is installed before the assignment to clock_ destroys the previous one, so the
    // global pointer never refers to a freed clock. With a certificate ending at 12:00 the clock
    // starts at 11:00.
    auto c = std::make_unique<platform::FakeClock>(NotAfterOf(P().pki.serverCert) - std::chrono::hours(1));
    platform::SetClockForTesting(c.get());
    clock_ = std::move(c);
  }
  // Stops the listener and prepares the next start.
  void Restart() {
    // Stop leaves the clock an hour past the certificate's end, where the next start would be
    // refused as expired, so a new clock is needed before the listener can run again.
    Stop();
    NewClock();
  }

  std::string URL(const std::string& path = "/") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Returns curl's exit code and output. The server certificate is checked against the test CA,
  // and a client certificate is offered only when one is given. Without an option to fail on HTTP
  // errors, exit code 0 only proves that a response came back, so tests also compare the body.
  misc::ProcessResult Curl(const std::string& path, const std::string& cert = "", const std::string& key = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "15", "--cacert", P().pki.caCert};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    argv.push_back(URL(path));
    return RunClient(argv);
  }

  // Makes one handshake restricted to the given protocol version. -verify_return_error turns a bad
  // server certificate into a failure, and -brief prints the short summary in which tests look for
  // the negotiated version.
  misc::ProcessResult SClient(const std::string& versionFlag) {
    return RunClient({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), versionFlag, "-CAfile",
                      P().pki.caCert, "-verify_return_error", "-brief"});
  }

  // The handshake error lines logged so far.
  std::vector<std::string> HandshakeErrors() const {
    std::vector<std::string> out;
    for (const auto& l : cap_->Lines()) {
      if (l.find("http: TLS handshake error from 127.0.0.1:") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<StderrCapture> cap_;
  std::unique_ptr<platform::FakeClock> clock_;
  std::shared_ptr<HandlerState> handler_;
  // Outcome of the running listener. It becomes ready only when the listener ends, and get() may
  // be called on it once.
  std::future<Error> result_;
  // Set anew by each Run, so URL, Curl and SClient address the listener started last.
  int port_ = 0;
};

// ---- start-up checks ----

TEST_F(ListenerTest, StartupErrorsAreReturnedBeforeListening) {
  Settings("");
  const auto& pki = P().pki;
  testsupport::TempDir d;
  const std::string missing = d.file("missing.pem");
  const std::string empty = d.file("empty.pem");
  testsupport::WriteFile(empty, "no pem here\n");
  const std::string garbageCert = d.file("garbage.crt");
  // Intact PEM framing around a body that is no certificate, so decoding succeeds and the failure
  // comes from parsing, unlike the file above, which has no PEM block at all.
  testsupport::WriteFile(garbageCert, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string rsaKey = d.file("rsa.key");
  // Rewrites the server's own key in the older PKCS #1 form. The key still belongs to the
  // certificate, so only its PEM type can be the reason for the refusal; the assertion below makes
  // sure the conversion took place.
  testsupport::MustRun({"openssl", "pkey", "-in", pki.serverKey, "-traditional", "-out", rsaKey});
  ASSERT_THAT(testsupport::ReadFileOrEmpty(rsaKey), HasSubstr("BEGIN RSA PRIVATE KEY"));

  struct Case {
    std::string name, cert, key, want;
  };
  // The rows go through the stages of loading in turn: missing path, unreadable file, no PEM
  // block, wrong block type, unparsable content, and finally a pair that does not belong together.
  // Each stage has a message of its own, compared in full.
  const std::vector<Case> cases = {
      {"no cert", "", pki.serverKey, "missing certificate file"},
      {"no key", pki.serverCert, "", "missing private key file"},
      {"unreadable cert", missing, pki.serverKey,
       "failed to read certificate from '" + missing + "': open " + missing + ": no such file or directory"},
      {"no PEM in cert", empty, pki.serverKey, "failed to decode certificate from '" + empty + "'"},
      {"key as cert", pki.serverKey, pki.serverKey, "invalid certificate '" + pki.serverKey + "'"},
      {"cert does not parse", garbageCert, pki.serverKey, "failed to parse certificate from '" + garbageCert + "'"},
      {"unreadable key", pki.serverCert, missing,
       "failed to read private key from '" + missing + "': open " + missing + ": no such file or directory"},
      {"no PEM in key", pki.serverCert, empty, "failed to decode key from '" + empty + "'"},
      {"PKCS #1 key", pki.serverCert, rsaKey, "invalid private key '" + rsaKey + "'"},
      {"key of another certificate", pki.serverCert, pki.clientKey,
       "failed to decode certificate '" + pki.serverCert + "' or private key '" + pki.clientKey +
           "': tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartError(c.cert, c.key).Text(), c.want);
    // Run stored the port this attempt would have used, so a closed port shows that the check
    // failed before the listener was opened.
    EXPECT_FALSE(Listening(port_));
  }
}

TEST_F(ListenerTest, MissingAddressAndBusyPort) {
  Settings("");
  // A single space is not empty, so Run passes it on instead of putting in its default address.
  // Only the first ten characters are compared, the length of "listen tcp". The empty address
  // further down needs a direct call for the same reason.
  EXPECT_EQ(StartError(P().pki.serverCert, P().pki.serverKey, " ").Text().substr(0, 10), "listen tcp");
  // an empty address is refused by name
  auto f = asio::co_spawn(platform::IoExecutor(),
                          ListenAndServeTLS("", P().pki.serverCert, P().pki.serverKey, {}, nullptr), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get().Text(), "missing https listen address");

  // a port that is taken: the listen error is the serving error
  Start();
  // The first listener stays in result_ for TearDown to stop. This one fails when it tries to
  // listen, so the null handler is never asked for a response.
  auto second = asio::co_spawn(
      platform::IoExecutor(),
      ListenAndServeTLS("127.0.0.1:" + std::to_string(port_), P().pki.serverCert, P().pki.serverKey, {}, nullptr),
      asio::use_future);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THAT(second.get().Text(), HasSubstr("address already in use"));
}

TEST_F(ListenerTest, ExpiredCertificateIsRefusedBeforeListening) {
  platform::SetClockForTesting(nullptr);  // real time for this one
  Settings("");
  testsupport::TempDir d;
  // not after 2001-02-03 04:05:06 UTC
  auto [crt, key] = IssueWithValidity(d.path(), "old", P().pki.caCert, P().pki.caKey, 949000000, 981173106);
  // The end date passed above, 981173106, must appear in the message as UTC text; the FormatTime
  // test at the end of the file checks the same pair of values.
  EXPECT_EQ(StartError(crt, key).Text(), "certificate '" + crt + "' has expired 2001-02-03 04:05:06 +0000 UTC");
  EXPECT_FALSE(Listening(port_));
  platform::SetClockForTesting(clock_.get());
}

TEST_F(ListenerTest, ClientPolicyStartupErrors) {
  testsupport::TempDir d;
  const std::string noCerts = d.file("none.pem");
  testsupport::WriteFile(noCerts, "nothing\n");
  const std::string missing = d.file("missing.pem");
  const std::string ca = P().pki.caCert;
  struct Case {
    std::string name, restapi, want;
  };
  // Each row spoils one of the two settings. An absent subject and a malformed one give the same
  // message; in 'CN=a/bogus' the slash starts a second attribute, which has no equals sign.
  const std::vector<Case> cases = {
      {"anchors unspecified", "client_cert_subject_name = 'CN=x'", "trust anchors file unspecified"},
      {"anchors unreadable", "client_trust_anchors_file = '" + missing + "'\nclient_cert_subject_name = 'CN=x'",
       "open " + missing + ": no such file or directory"},
      {"anchors without certificates",
       "client_trust_anchors_file = '" + noCerts + "'\nclient_cert_subject_name = 'CN=x'", "failed to parse cert"},
      {"empty subject", "client_trust_anchors_file = '" + ca + "'",
       "invalid restapi.client_cert_subject_name: Invalid x509 dn string"},
      {"malformed subject", "client_trust_anchors_file = '" + ca + "'\nclient_cert_subject_name = 'CN=a/bogus'",
       "invalid restapi.client_cert_subject_name: Invalid x509 dn string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings("[restapi]\nclient_cert_auth_required = true\n" + c.restapi + "\n");
    EXPECT_EQ(StartError(P().pki.serverCert, P().pki.serverKey).Text(), c.want);
  }
}

// ---- serving and protocol versions ----

TEST_F(ListenerTest, ServesWithoutClientCertificates) {
  Settings("");
  Start();
  auto r = Curl("/");
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "hello");
  // TLS 1.2 is accepted by default
  auto s = SClient("-tls1_2");
  EXPECT_EQ(s.exit_code, 0) << s.stderr_text;
  EXPECT_THAT(s.stderr_text, HasSubstr("TLSv1.2"));
}

TEST_F(ListenerTest, MinimumVersionOneDotThree) {
  Settings("[tls]\nminVersion = '1.3'\n");
  // The version notice is expected as a debug line, so the level is set before Start; otherwise
  // the wait for it would run out.
  logging::SetLoggingLevel("DEBUG");
  Start();
  EXPECT_TRUE(cap_->WaitFor("Using TLS 1.3", std::chrono::seconds(2)));
  EXPECT_THAT(cap_->Text(), HasSubstr("[DEBUG] listener.cpp:"));
  auto old = SClient("-tls1_2");
  EXPECT_NE(old.exit_code, 0) << old.stderr_text;
  // The client may exit before the server has written its log line, so the line is waited for and
  // not read straight away.
  EXPECT_TRUE(cap_->WaitFor("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5)));
  EXPECT_THAT(cap_->Text(), HasSubstr("unsupported protocol"));
  // The same listener accepts a 1.3 client, which shows that the refusal above was about the
  // version alone.
  auto now = SClient("-tls1_3");
  EXPECT_EQ(now.exit_code, 0) << now.stderr_text;
  EXPECT_THAT(now.stderr_text, HasSubstr("TLSv1.3"));
}

TEST_F(ListenerTest, OtherMinimumVersionTextsKeepOneDotTwo) {
  // Only the exact text 1.3 raises the minimum. The number 1.30, a prefix or a leading space is
  // neither converted nor trimmed, and the listener goes on accepting TLS 1.2.
  for (const char* v : {"1.2", "TLS1.3", "1.30", " 1.3"}) {
    SCOPED_TRACE(v);
    Settings(std::string("[tls]\nminVersion = '") + v + "'\n");
    logging::SetLoggingLevel("DEBUG");
    // Drops the output of earlier rounds, so the check for the absent version notice concerns this
    // listener only.
    cap_->Clear();
    Start();
    auto s = SClient("-tls1_2");
    EXPECT_EQ(s.exit_code, 0) << s.stderr_text;
    EXPECT_THAT(s.stderr_text, HasSubstr("TLSv1.2"));
    EXPECT_THAT(cap_->Text(), Not(HasSubstr("Using TLS 1.3")));
    Restart();
  }
}

TEST_F(ListenerTest, CipherSuitesComeFromTheSettings) {
  Settings("[tls]\ncipherSuites = ['TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256']\n");
  Start();
  // The version is fixed at 1.2 because -cipher does not govern TLS 1.3 suites, with which the
  // handshake could succeed whatever the list says. The name is OpenSSL's spelling of the suite in
  // the settings.
  auto ok = RunClient({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-tls1_2", "-cipher",
                       "ECDHE-RSA-AES128-GCM-SHA256", "-brief"});
  EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
  // Differs from the accepted suite in cipher strength and hash but uses the same ECDHE-RSA key
  // exchange, so the server's key type cannot be what causes the refusal.
  auto refused = RunClient({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-tls1_2",
                            "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-brief"});
  EXPECT_NE(refused.exit_code, 0);
}

// ---- the client certificate policy ----

std::string PolicySettings(const std::string& subject) {
  // Trusts the CA that issued the certificates of P().pki; those of P().other stay untrusted. The
  // subject is placed between single quotes and therefore must not contain one.
  return "[restapi]\nclient_cert_auth_required = true\nclient_trust_anchors_file = '" + P().pki.caCert +
         "'\nclient_cert_subject_name = '" + subject + "'\n";
}

// CN and serialNumber keep their exact case here since they are compared case-sensitively, while
// ST=bavaria has to match ST=Bavaria. The attributes also stand in another order than in the
// certificate, which must not matter.
TEST_F(ListenerTest, PolicyAcceptsMatchingSubjectIgnoringCaseOfListFields) {
  // list fields in other case, extra values of the certificate (O=Other) allowed
  Settings(PolicySettings(
      "CN=client1/serialNumber=SN-1/OU=clients/O=example/streetAddress=MAIN ST 1/postalCode=80331/ST=bavaria/"
      "L=munich/C=de"));
  Start();
  auto r = Curl("/", P().fullCert, P().fullKey);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "hello");
  EXPECT_TRUE(HandshakeErrors().empty());
}

TEST_F(ListenerTest, PolicyRefusesClientsWithoutOrWithUntrustedCertificates) {
  Settings(PolicySettings("CN=client1"));
  Start();
  auto none = Curl("/");
  // In TLS 1.3 a client can finish its side of the handshake before the server has judged its
  // certificate. The tests therefore check the exit code, the missing body and the server's log
  // line together.
  EXPECT_NE(none.exit_code, 0);
  EXPECT_THAT(none.stdout_text, Not(HasSubstr("hello")));
  ASSERT_TRUE(cap_->WaitFor("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5)));
  EXPECT_THAT(cap_->Text(), HasSubstr("peer did not return a certificate"));

  // Without this the wait below would be satisfied by the line of the first client.
  cap_->Clear();
  // The stranger's subject has CN=client1 and would pass the subject check, so the refusal can
  // only come from its issuer.
  auto stranger = Curl("/", P().otherCACert, P().otherCAKey);
  EXPECT_NE(stranger.exit_code, 0);
  EXPECT_THAT(stranger.stdout_text, Not(HasSubstr("hello")));
  ASSERT_TRUE(cap_->WaitFor("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5)));
}

TEST_F(ListenerTest, PolicyRefusesEachMismatchingField) {
  // A subject that matches the full certificate in every field. Case::field is an index into this
  // array, so a change of its order has to be carried over to the cases.
  const std::string base[] = {
      "CN=client1",       "serialNumber=SN-1", "OU=Clients", "O=Example", "streetAddress=Main St 1",
      "postalCode=80331", "ST=Bavaria",        "L=Munich",   "C=DE"};
  struct Case {
    size_t field;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, "CN=Client1", "common name mismatch"},  // case-sensitive
      {1, "serialNumber=sn-1", "serial number mismatch"},
      {2, "OU=Servers", "organizational unit mismatch"},
      {3, "O=Nope", "organization mismatch"},
      {4, "streetAddress=Elm St 2", "street address mismatch"},
      {5, "postalCode=99999", "postal code mismatch"},
      {6, "ST=Hesse", "province mismatch"},
      {7, "L=Berlin", "locality mismatch"},
      {8, "C=FR", "country mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string subject;
    // Joins the base values with slashes and swaps in the one wrong value: field 3 gives
    // CN=client1/serialNumber=SN-1/OU=Clients/O=Nope/ and so on. With the other eight fields
    // matching, the message must name the changed one.
    for (size_t i = 0; i < std::size(base); ++i) subject += (i ? "/" : "") + (i == c.field ? c.value : base[i]);
    Settings(PolicySettings(subject));
    // Cleared before each start, since the check below expects exactly one handshake error for
    // this round.
    cap_->Clear();
    Start();
    auto r = Curl("/", P().fullCert, P().fullKey);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("hello")));
    ASSERT_TRUE(cap_->WaitFor("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5)));
    auto lines = HandshakeErrors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], EndsWith(": " + c.message + ": certificate subject '" + kFullSubjectText + "' not allowed"));
    Restart();
  }
}

TEST_F(ListenerTest, PolicyReportsTheFirstMismatchInFieldOrder) {
  // Both fields are wrong and the settings name the country first, yet the common name is
  // reported: the order of the checks is fixed and does not follow the settings.
  Settings(PolicySettings("C=FR/CN=someone"));
  Start();
  EXPECT_NE(Curl("/", P().fullCert, P().fullKey).exit_code, 0);
  ASSERT_TRUE(cap_->WaitFor("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5)));
  EXPECT_THAT(cap_->Text(), HasSubstr(std::string(": common name mismatch: certificate subject '") + kFullSubjectText +
                                      "' not allowed"));
}

TEST_F(ListenerTest, PolicyListFieldRules) {
  // O=Example expected; the certificate has O=example and O=Other
  Settings(PolicySettings("O=Example"));
  Start();
  auto ok = Curl("/", P().multiOCert, P().multiOKey);
  EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
  EXPECT_EQ(ok.stdout_text, "hello");
  // The policy is read when the listener starts, so the second subject takes effect only with a
  // new listener.
  Restart();

  // OU=a and OU=b expected; the certificate has only OU=a
  Settings(PolicySettings("OU=a/OU=b"));
  Start();
  auto refused = Curl("/", P().multiOCert, P().multiOKey);
  EXPECT_NE(refused.exit_code, 0);
  ASSERT_TRUE(cap_->WaitFor("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5)));
  EXPECT_THAT(cap_->Text(), HasSubstr(": organizational unit mismatch: certificate subject "
                                      "'O=example/O=Other/OU=a/CN=multi' not allowed"));
}

TEST_F(ListenerTest, PolicyRefusesSubjectsWithSeveralCommonNames) {
  // whichever of several common names would be compared, the subject is
  // ambiguous; one common name per certificate is what the policy matches
  struct Case {
    std::string name, subject;
    bool accepted;
  };
  // Each refused subject contains CN=deploy, the expected value, so a check that took the first,
  // the last or any matching name would let at least one of them in. The plus sign puts both names
  // into one multi-valued component instead of two separate ones.
  const std::vector<Case> cases = {
      {"one", "/O=Example/CN=deploy", true},
      {"expected one last", "/O=Example/CN=evil/CN=deploy", false},
      {"expected one first", "/O=Example/CN=deploy/CN=evil", false},
      {"twice the expected one", "/O=Example/CN=deploy/CN=deploy", false},
      {"in one multi-valued attribute", "/O=Example/CN=evil+CN=deploy", false},
  };
  Settings(PolicySettings("CN=deploy/O=Example"));
  // One listener serves all rows because only the client certificate changes, not the policy.
  Start();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto [crt, key] = P().pki.Issue("cn" + std::to_string(i), c.subject);
    cap_->Clear();
    auto r = Curl("/", crt, key);
    if (c.accepted) {
      EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
      EXPECT_EQ(r.stdout_text, "hello");
      continue;
    }
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("hello")));
    ASSERT_TRUE(cap_->WaitFor("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5)));
    EXPECT_THAT(cap_->Text(), HasSubstr(": common name mismatch: certificate subject '"));
  }
}

TEST_F(ListenerTest, HandshakeErrorsBypassTheConsoleSwitch) {
  // console output of log lines off
  WriteSettings("https-test", "[shared]\nsend_regular_events_to_stdout = false\n" + PolicySettings("CN=nobody"));
  // Settings is not used here because it always turns console output on, and this test needs it
  // off.
  config::ReadSettings({"https-test"});
  Start();
  EXPECT_NE(Curl("/", P().fullCert, P().fullKey).exit_code, 0);
  ASSERT_TRUE(cap_->WaitFor("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5)));
  auto lines = HandshakeErrors();
  ASSERT_EQ(lines.size(), 1u);
  // the standard log writer's prefix, no level
  EXPECT_THAT(
      lines[0],
      ::testing::MatchesRegex(
          R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} http: TLS handshake error .*)"));
}

// ---- expiry ----

TEST_F(ListenerTest, ExpiryOnTheClockStopsTheServerAndLetsRunningRequestsFinish) {
  Settings("");
  Start();
  // the watcher waits exactly the validity left
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  auto asked = clock_->Requested();
  ASSERT_FALSE(asked.empty());
  // NewClock starts exactly one hour before the end and nothing has moved the clock since, so the
  // sleep asked for must be the full hour.
  EXPECT_EQ(asked.back(), std::chrono::hours(1));

  // Curl blocks until its process ends, so it runs on a thread of its own. The wait below makes
  // sure the request is inside the handler before the certificate expires.
  auto slow = std::async(std::launch::async, [&] { return Curl("/slow"); });
  ASSERT_TRUE(Eventually([&] { return handler_->slowEntered.load(); }));

  // One minute of validity is left, so the listener must still run; the 200 ms of real time give a
  // premature stop the chance to show.
  clock_->Advance(std::chrono::minutes(59));
  EXPECT_NE(result_.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  // Brings the clock exactly to the end date, 59 + 1 minutes, so reaching that moment is already
  // enough to stop the listener.
  clock_->Advance(std::chrono::minutes(1));
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Error e = result_.get();
  EXPECT_EQ(e.Text(), "certificate '" + P().pki.serverCert + "' has expired " +
                          FormatTime(NotAfterOf(P().pki.serverCert)) + ", https server closed");
  // no new connections
  EXPECT_TRUE(Eventually([&] { return !Listening(port_); }));
  // Exit code 7 is curl's "failed to connect": the port is closed, as opposed to a connection that
  // is accepted and then fails.
  EXPECT_EQ(Curl("/").exit_code, 7);

  // the request in progress still completes
  handler_->releaseSlow = true;
  auto r = slow.get();
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "slow done");
}

TEST_F(ListenerTest, CertificateExpiringInRealTimeStopsTheServer) {
  platform::SetClockForTesting(nullptr);
  Settings("");
  testsupport::TempDir d;
  const std::time_t now = std::time(nullptr);
  // Valid since a minute ago and for three more seconds, which have to cover the start of the
  // listener and the arrival of the slow request.
  auto [crt, key] = IssueWithValidity(d.path(), "short", P().pki.caCert, P().pki.caKey, now - 60, now + 3);
  const auto started = std::chrono::steady_clock::now();
  Start(crt, key);
  auto slow = std::async(std::launch::async, [&] { return Curl("/slow"); });
  ASSERT_TRUE(Eventually([&] { return handler_->slowEntered.load(); }));
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - started;
  // The bound is well below three seconds because time() drops the fraction and issuing the
  // certificate takes time too. If now was read at 10.9 s it counts as 10, the end is 13, and at
  // most 2.1 seconds remain.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  const Error e = result_.get();
  EXPECT_THAT(e.Text(), ::testing::StartsWith("certificate '" + crt + "' has expired "));
  EXPECT_THAT(e.Text(), EndsWith(" +0000 UTC, https server closed"));
  handler_->releaseSlow = true;
  auto r = slow.get();
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "slow done");
  platform::SetClockForTesting(clock_.get());
}

// ---- the time text ----

TEST(FormatTime, GoDefaultLayoutInUTC) {
  // Single-digit fields are padded to two digits, and the result is UTC whatever the local time
  // zone of the machine is.
  EXPECT_EQ(FormatTime(std::chrono::system_clock::from_time_t(981173106)), "2001-02-03 04:05:06 +0000 UTC");
  EXPECT_EQ(FormatTime(std::chrono::system_clock::from_time_t(0)), "1970-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace orv::https
