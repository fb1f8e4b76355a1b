// CheckCertificateValidity against certificates, CA lists and CRLs made by the
// openssl program, with a fake HTTP getter serving them by URL.
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extenderutil/cert.hpp"
#include "extenderutil/localnames.hpp"
#include "logging/logging.hpp"
#include "pki.hpp"
#include "platform/clock.hpp"
#include "secsh/x509.hpp"
#include "stderr_capture.hpp"

namespace orv::extenderutil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;  // NOLINT

constexpr const char* kCAList = "https://ca.test/authorizer/api/v1/extender/cas";
constexpr const char* kFallback = "https://ca.test/authorizer/api/v1/extender/cas/ca-1/crl";
constexpr const char* kLabel = "Orvane Extender";
constexpr const char* kAgent = "agent1";

void SetHostname(std::optional<std::string> name) {
  LocalNameSources s;
  s.hostname = [name]() -> Result<std::string> {
    if (!name) return Errorf("gethostname: no name");
    return *name;
  };
  SetLocalNameSourcesForTesting(std::move(s));
}

class Validity : public ::testing::Test {
 protected:
  struct FactoryCall {
    std::string anchor;
    bool insecure;
    std::chrono::seconds timeout;
  };

  void SetUp() override {
    (void)PKI();
    SetHostname("testhost");
    CertContext::SetHttpGetterFactory(
        [this](const std::string& anchor, bool insecure, std::chrono::seconds timeout) -> HttpGetter {
          factoryCalls.push_back({anchor, insecure, timeout});
          return server.Getter();
        });
    // The standard server: the CA list with the issuing CA, and its CRL
    // (revoking "revoked") as the fallback CRL.
    server.Route(kCAList, FakeServer::Ok(CAListJSON({{"ca-1", PKI().ca.der}})));
    server.Route(kFallback, FakeServer::Ok(PKI().crlMain));
    // every certificate of the test PKI but the CA's has the leaf key
    WriteFile(dir.file("agent.key"), ReadFileOrEmpty(PKI().leafKeyPath));
  }
  void TearDown() override {
    CertContext::SetHttpGetterFactory(nullptr);
    SetLocalNameSourcesForTesting({});
  }

  // Checks the named certificate of the test PKI.
  Error Check(const std::string& certName, const std::string& caList = kCAList, std::string agent = kAgent) {
    WriteFile(dir.file("agent.crt"), PKI().certs.at(certName));
    return CheckFile(caList, PKI().ca.pem, agent);
  }
  Error CheckFile(const std::string& caList, const std::string& anchor, std::string agent = kAgent,
                  bool insecure = false) {
    CertContext ctx(dir.file("agent.crt"), dir.file("agent.key"));
    return RunCoroutine(ctx.CheckCertificateValidity(caList, anchor, agent, kLabel, insecure));
  }

  TempDir dir;
  FakeServer server;
  std::vector<FactoryCall> factoryCalls;
};

// ---- the outcomes for each kind of certificate ----

struct Outcome {
  std::string cert;
  std::string want;  // "" for a good certificate
};

TEST_F(Validity, OutcomePerCertificate) {
  const std::vector<Outcome> cases = {
      {"good", ""},
      {"revoked", "certificate validation failed: certificate has been revoked"},
      {"expired", "certificate has expired"},
      {"notyet", "certificate is not yet valid"},
      {"selfsigned", "certificate is self signed"},
      {"noou", "cannot validate certificate : subject OU is not provided"},
      {"wrongou",
       "cannot validate certificate : OU mismatch. Expected: \"Orvane Extender agent1\", Got: \"Orvane Extender "
       "other\""},
      {"labelonly",
       "cannot validate certificate : OU mismatch. Expected: \"Orvane Extender agent1\", Got: \"Orvane Extender\""},
      {"otherissued", "cannot validate certificate: no CA certificate available"},
  };
  for (const auto& c : cases) {
    const Error err = Check(c.cert);
    EXPECT_EQ(err.Text(), c.want) << c.cert;
  }
}

TEST_F(Validity, GoodCertificateFetchesListThenFallbackCRL) {
  EXPECT_FALSE(Check("good"));
  EXPECT_THAT(server.Calls(), ElementsAre(kCAList, kFallback));
  ASSERT_EQ(factoryCalls.size(), 1u);
  EXPECT_EQ(factoryCalls[0].anchor, PKI().ca.pem);
  EXPECT_FALSE(factoryCalls[0].insecure);
  EXPECT_EQ(factoryCalls[0].timeout, std::chrono::seconds(10));
}

TEST_F(Validity, ChecksBeforeTheFetchDoNotTouchTheNetwork) {
  for (const char* name : {"expired", "notyet", "selfsigned", "noou", "wrongou"}) {
    EXPECT_TRUE(Check(name)) << name;
  }
  EXPECT_TRUE(server.Calls().empty());
  EXPECT_TRUE(factoryCalls.empty());
}

TEST_F(Validity, CertificateFileErrors) {
  CertContext missing(dir.file("none.crt"), dir.file("none.key"));
  const Error err = RunCoroutine(missing.CheckCertificateValidity(kCAList, PKI().ca.pem, kAgent, kLabel, false));
  EXPECT_THAT(err.Text(), StartsWith("open " + dir.file("none.crt") + ": "));

  WriteFile(dir.file("agent.crt"), ReadFileOrEmpty(PKI().leafKeyPath));
  EXPECT_EQ(CheckFile(kCAList, PKI().ca.pem).Text(), "not in pem format");
}

// A certificate is of no use without its own key: a key file left from
// another enrolment (or a crash between the two writes) fails the check
// before anything is fetched, so the agent enrols again.
TEST_F(Validity, KeyMustBelongToTheCertificate) {
  const std::string keyFile = dir.file("agent.key");
  const std::string mismatch = "certificate '" + dir.file("agent.crt") + "' does not match private key '" + keyFile +
                               "'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ReadFileOrEmpty(PKI().ca.keyPath), mismatch},
      {"", "cannot read private key '" + keyFile + "'"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n", "cannot read private key '" + keyFile + "'"},
  };
  for (const auto& [key, want] : cases) {
    WriteFile(keyFile, key);
    EXPECT_EQ(Check("good").Text(), want);
  }
  std::filesystem::remove(keyFile);
  EXPECT_THAT(Check("good").Text(), StartsWith("open " + keyFile + ": "));
  EXPECT_TRUE(server.Calls().empty());
  // and with its own key it passes
  WriteFile(keyFile, ReadFileOrEmpty(PKI().leafKeyPath));
  EXPECT_FALSE(Check("good"));
}

// ---- the period bounds through the clock seam ----

platform::TimePoint CertTime(const std::string& pem, bool notAfter) {
  auto cert = secsh::ParseX509PEMCertificate(pem);
  std::tm tm{};
  ASN1_TIME_to_tm(notAfter ? X509_get0_notAfter(cert->get()) : X509_get0_notBefore(cert->get()), &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST_F(Validity, PeriodBoundsAreInclusive) {
  const auto notBefore = CertTime(PKI().certs.at("good"), false);
  const auto notAfter = CertTime(PKI().certs.at("good"), true);
  struct Case {
    platform::TimePoint now;
    std::string want;
  };
  const std::vector<Case> cases = {
      {notBefore - std::chrono::seconds(1), "certificate is not yet valid"},
      {notBefore, ""},
      {notAfter, ""},
      {notAfter + std::chrono::milliseconds(1), "certificate has expired"},
  };
  for (const auto& c : cases) {
    platform::FakeClock clock(c.now);
    platform::SetClockForTesting(&clock);
    const Error err = Check("good");
    platform::SetClockForTesting(nullptr);
    EXPECT_EQ(err.Text(), c.want);
  }
}

// ---- the expected OU ----

TEST_F(Validity, HostNameRuleForTheExpectedOU) {
  // A host name of up to 64 bytes: label and agent name.
  SetHostname(std::string(64, 'h'));
  EXPECT_FALSE(Check("good"));
  // Longer, or unknown: the label alone.
  const std::string labelOnly =
      "cannot validate certificate : OU mismatch. Expected: \"Orvane Extender\", Got: \"Orvane Extender agent1\"";
  SetHostname(std::string(65, 'h'));
  EXPECT_FALSE(Check("labelonly"));
  EXPECT_EQ(Check("good").Text(), labelOnly);
  SetHostname(std::nullopt);
  EXPECT_FALSE(Check("labelonly"));
  EXPECT_EQ(Check("good").Text(), labelOnly);
}

TEST_F(Validity, LongExpectedOUIsCutTo61BytesAndDots) {
  EXPECT_FALSE(Check("longou", kCAList, kLongAgentName));
  const Error err = Check("good", kCAList, kLongAgentName);
  const std::string cut = (std::string("Orvane Extender ") + kLongAgentName).substr(0, 61) + "...";
  EXPECT_EQ(err.Text(),
            "cannot validate certificate : OU mismatch. Expected: \"" + cut + "\", Got: \"Orvane Extender agent1\"");
}

TEST(ExpectedCertificateOU, Boundaries) {
  SetHostname("host");
  struct Case {
    size_t nameLen;
    std::string want;
  };
  // "Orvane Extender " is 16 bytes.
  const std::string n48(48, 'n'), n49(49, 'n');
  const std::vector<Case> cases = {
      {48, "Orvane Extender " + n48},                          // 64 bytes: kept
      {49, ("Orvane Extender " + n49).substr(0, 61) + "..."},  // 65 bytes: cut
  };
  for (const auto& c : cases) {
    const std::string got = ExpectedCertificateOU("Orvane Extender", std::string(c.nameLen, 'n'));
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 64u);
  }
  SetHostname(std::nullopt);
  EXPECT_EQ(ExpectedCertificateOU("Orvane Carrier", std::string(100, 'n')), "Orvane Carrier");
  SetLocalNameSourcesForTesting({});
}

TEST(NewCertificateSubject, HostNameRule) {
  SetHostname("testhost");
  auto s = NewCertificateSubject("Orvane Extender", "agent1");
  ASSERT_TRUE(s);
  EXPECT_EQ(secsh::PKIXNameToString("/", "\\", *s), "OU=Orvane Extender agent1/CN=testhost");

  SetHostname(std::string(65, 'h'));
  s = NewCertificateSubject("Orvane Carrier", "agent1");
  ASSERT_TRUE(s);
  EXPECT_EQ(secsh::PKIXNameToString("/", "\\", *s), "OU=Orvane Carrier/CN=agent1");

  // The subject text is parsed as written: a slash in the agent name splits it.
  SetHostname("testhost");
  s = NewCertificateSubject("Orvane Extender", "a/b");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Invalid x509 dn string");
  SetLocalNameSourcesForTesting({});
}

// ---- trust anchors and the HTTP client settings ----

TEST_F(Validity, TrustAnchorMustHoldACertificate) {
  WriteFile(dir.file("agent.crt"), PKI().certs.at("good"));
  for (const std::string& anchor : {std::string(), ReadFileOrEmpty(PKI().leafKeyPath), std::string("garbage")}) {
    EXPECT_EQ(CheckFile(kCAList, anchor).Text(), "cannot validate certificate: no trust anchors");
  }
  EXPECT_TRUE(factoryCalls.empty());
  // Junk around a certificate is fine; the text is handed on as it is.
  const std::string mixed = ReadFileOrEmpty(PKI().leafKeyPath) + PKI().other.pem;
  EXPECT_FALSE(CheckFile(kCAList, mixed));
  ASSERT_EQ(factoryCalls.size(), 1u);
  EXPECT_EQ(factoryCalls[0].anchor, mixed);
}

TEST_F(Validity, InsecureArgumentReachesTheClient) {
  WriteFile(dir.file("agent.crt"), PKI().certs.at("good"));
  for (const bool insecure : {true, false}) {
    SCOPED_TRACE(insecure);
    factoryCalls.clear();
    EXPECT_FALSE(CheckFile(kCAList, PKI().ca.pem, kAgent, insecure));
    ASSERT_EQ(factoryCalls.size(), 1u);
    EXPECT_EQ(factoryCalls[0].insecure, insecure);
  }
}

TEST_F(Validity, NoGetterConfigured) {
  CertContext::SetHttpGetterFactory(nullptr);
  EXPECT_EQ(Check("good").Text(), "cannot validate certificate: no HTTP client");
}

// ---- the CA list ----

struct ListCase {
  std::string name;
  FakeServer::Response response;
  std::string want;        // exact text, or
  std::string wantPrefix;  // its beginning
};

TEST_F(Validity, CAListFailures) {
  auto withBodyError = FakeServer::Ok("[");
  withBodyError.bodyError = Errorf("unexpected EOF");
  const std::string ca = PKI().ca.der;
  const std::vector<ListCase> cases = {
      {"transport", FakeServer::Fail("dial tcp 127.0.0.1:443: connect: connection refused"),
       "cannot validate certificate: failed to get ca certs: dial tcp 127.0.0.1:443: connect: connection refused", ""},
      {"body", withBodyError, "cannot validate certificate: failed to read ca certs body: unexpected EOF", ""},
      {"404", FakeServer::Status(404, "404 Not Found"),
       "cannot validate certificate: failed to get ca cert: 404 Not Found", ""},
      {"500", FakeServer::Status(500, "500 Internal Server Error"),
       "cannot validate certificate: failed to get ca cert: 500 Internal Server Error", ""},
      {"empty body", FakeServer::Ok(""), "cannot validate certificate: no CA certificate available", ""},
      {"null", FakeServer::Ok("null"), "cannot validate certificate: no CA certificate available", ""},
      {"empty list", FakeServer::Ok("[]"), "cannot validate certificate: no CA certificate available", ""},
      {"not json", FakeServer::Ok("{not json"), "", "cannot validate certificate: failed to decode ca certs: "},
      {"object", FakeServer::Ok("{\"id\":\"ca-1\"}"), "", "cannot validate certificate: failed to decode ca certs: "},
      {"id type", FakeServer::Ok("[{\"id\":5}]"), "", "cannot validate certificate: failed to decode ca certs: "},
      {"size type", FakeServer::Ok("[{\"id\":\"a\",\"size\":\"big\"}]"), "",
       "cannot validate certificate: failed to decode ca certs: "},
      {"base64", FakeServer::Ok("[{\"id\":\"ca-1\",\"x509_certificate\":\"!!!!\"}]"),
       "cannot validate certificate: failed to decode ca certs: illegal base64 data at input byte 0", ""},
      {"base64 length", FakeServer::Ok("[{\"id\":\"ca-1\",\"x509_certificate\":\"aGVsbG8\"}]"),
       "cannot validate certificate: failed to decode ca certs: illegal base64 data at input byte 7", ""},
      {"not der", FakeServer::Ok("[{\"id\":\"ca-1\",\"x509_certificate\":\"aGVsbG8=\"}]"), "",
       "cannot validate certificate: failed to decode ca certs: "},
      {"no certificate", FakeServer::Ok("[{\"id\":\"ca-1\"}]"), "",
       "cannot validate certificate: failed to decode ca certs: "},
      {"other CA only", FakeServer::Ok(CAListJSON({{"ca-2", PKI().other.der}})),
       "cannot validate certificate: no CA certificate available", ""},
      {"same name, other key", FakeServer::Ok(CAListJSON({{"ca-1", PKI().impostor.der}})),
       "cannot validate certificate: no CA certificate available", ""},
      {"same id twice: the later wins", FakeServer::Ok(CAListJSON({{"ca-1", ca}, {"ca-1", PKI().other.der}})),
       "cannot validate certificate: no CA certificate available", ""},
  };
  for (const auto& c : cases) {
    server.Route(kCAList, c.response);
    const Error err = Check("good");
    if (c.wantPrefix.empty()) {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    } else {
      EXPECT_THAT(err.Text(), StartsWith(c.wantPrefix)) << c.name;
      EXPECT_GT(err.Text().size(), c.wantPrefix.size()) << c.name;
    }
  }
}

TEST_F(Validity, IssuerFoundAmongSeveralCAs) {
  server.Route(
      kCAList,
      FakeServer::Ok(CAListJSON({{"ca-0", PKI().impostor.der}, {"ca-2", PKI().other.der}, {"ca-1", PKI().ca.der}})));
  EXPECT_FALSE(Check("good"));
  // The fallback CRL is the one below the issuer's id.
  EXPECT_THAT(server.Calls(), ElementsAre(kCAList, kFallback));
}

TEST_F(Validity, FallbackURLJoinsPathElements) {
  const std::string list = "https://ca.test/cas/";
  server.Route(list, FakeServer::Ok(CAListJSON({{"ca 1", PKI().ca.der}})));
  server.Route("https://ca.test/cas/ca%201/crl", FakeServer::Ok(PKI().crlMain));
  EXPECT_FALSE(Check("good", list));
  EXPECT_THAT(server.Calls(), ElementsAre(list, "https://ca.test/cas/ca%201/crl"));
}

// ---- CRLs ----

TEST_F(Validity, FallbackCRLFailures) {
  auto withBodyError = FakeServer::Ok("x");
  withBodyError.bodyError = Errorf("unexpected EOF");
  const std::vector<ListCase> cases = {
      {"404", FakeServer::Status(404, "404 Not Found"), "certificate validation failed: no CRL available", ""},
      {"transport", FakeServer::Fail("timeout"), "certificate validation failed: no CRL available", ""},
      {"body", withBodyError, "certificate validation failed: no CRL available", ""},
      {"not der", FakeServer::Ok("not a CRL"), "certificate validation failed: no CRL available", ""},
      {"pem instead of der", FakeServer::Ok(ReadFileOrEmpty(PKI().dir / "main.crl.pem")),
       "certificate validation failed: no CRL available", ""},
      {"signed by a CA of the same name", FakeServer::Ok(PKI().crlImpostor), "",
       "certificate validation failed: failed to check CRL: "},
      {"signed by another CA", FakeServer::Ok(PKI().crlOther), "",
       "certificate validation failed: failed to check CRL: "},
      {"empty CRL", FakeServer::Ok(PKI().crlEmpty), "", ""},
  };
  for (const auto& c : cases) {
    server.Route(kFallback, c.response);
    const Error err = Check("good");
    if (c.wantPrefix.empty()) {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    } else {
      EXPECT_THAT(err.Text(), StartsWith(c.wantPrefix)) << c.name;
    }
  }
  // The revoked certificate passes only with a CRL that does not list it.
  EXPECT_FALSE(Check("revoked"));
}

TEST_F(Validity, HttpDistributionPointRetriedWithHttps) {
  server.Route("http://crl.test/ca.crl", FakeServer::Fail("connection reset by peer"));
  server.Route("https://crl.test/ca.crl", FakeServer::Ok(PKI().crlMain));
  server.Route(kFallback, FakeServer::Status(404, "404 Not Found"));
  EXPECT_FALSE(Check("httpdp"));
  EXPECT_THAT(server.Calls(), ElementsAre(kCAList, "http://crl.test/ca.crl", "https://crl.test/ca.crl"));
}

TEST_F(Validity, HttpDistributionPointServedDirectly) {
  server.Route("http://crl.test/ca.crl", FakeServer::Ok(PKI().crlAll));
  server.Route(kFallback, FakeServer::Ok(PKI().crlImpostor));
  EXPECT_FALSE(Check("httpdp"));
  EXPECT_THAT(server.Calls(), ElementsAre(kCAList, "http://crl.test/ca.crl"));
}

TEST_F(Validity, FailedDistributionPointIsLoggedAndFallbackUsed) {
  auto badBody = FakeServer::Ok("");
  badBody.bodyError = Errorf("unexpected EOF");
  server.Route("http://crl.test/ca.crl", badBody);
  server.Route("https://crl.test/ca.crl", FakeServer::Status(503, "503 Service Unavailable"));
  orv::testing::CaptureLog();
  const Error err = Check("httpdp");
  const std::string log = orv::testing::CapturedLog();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(log, HasSubstr("[ERROR] failed to fetch CRL: 503 Service Unavailable\n"));
  EXPECT_THAT(server.Calls(), ElementsAre(kCAList, "http://crl.test/ca.crl", "https://crl.test/ca.crl", kFallback));

  // A CRL that does not decode counts as a failed fetch as well.
  server.Route("https://crl.test/ca.crl", FakeServer::Ok("junk"));
  orv::testing::CaptureLog();
  EXPECT_FALSE(Check("httpdp"));
  EXPECT_THAT(orv::testing::CapturedLog(), HasSubstr("[ERROR] failed to decode CRL: "));
}

TEST_F(Validity, LastFetchedDistributionPointWins) {
  // ldap and the unparsable URL are skipped; the second CRL replaces the first.
  server.Route("https://crl.test/first.crl", FakeServer::Ok(PKI().crlImpostor));
  server.Route("https://crl.test/second.crl", FakeServer::Ok(PKI().crlEmpty));
  EXPECT_FALSE(Check("multidp"));
  EXPECT_THAT(server.Calls(), ElementsAre(kCAList, "https://crl.test/first.crl", "https://crl.test/second.crl"));

  server.Route("https://crl.test/first.crl", FakeServer::Ok(PKI().crlAll));
  EXPECT_FALSE(Check("multidp"));

  server.Route("https://crl.test/first.crl", FakeServer::Ok(PKI().crlEmpty));
  server.Route("https://crl.test/second.crl", FakeServer::Ok(PKI().crlAll));
  EXPECT_EQ(Check("multidp").Text(), "certificate validation failed: certificate has been revoked");

  server.Route("https://crl.test/second.crl", FakeServer::Ok(PKI().crlOther));
  EXPECT_THAT(Check("multidp").Text(), StartsWith("certificate validation failed: failed to check CRL: "));
}

TEST_F(Validity, FailureDropsAnEarlierDistributionPointsCRL) {
  // The first point delivers a CRL that does not list the certificate, the
  // second fails (https: no retry): the fallback CRL, which lists it, decides.
  server.Route("https://crl.test/first.crl", FakeServer::Ok(PKI().crlEmpty));
  server.Route(kFallback, FakeServer::Ok(PKI().crlAll));
  orv::testing::CaptureLog();
  const Error err = Check("multidp");
  const std::string log = orv::testing::CapturedLog();
  EXPECT_EQ(err.Text(), "certificate validation failed: certificate has been revoked");
  EXPECT_THAT(log, HasSubstr("[ERROR] failed to fetch CRL: 404 Not Found\n"));
  EXPECT_THAT(server.Calls(),
              ElementsAre(kCAList, "https://crl.test/first.crl", "https://crl.test/second.crl", kFallback));
}

TEST_F(Validity, WalkStopsAtTheFirstFailedDistributionPoint) {
  // The first point fails: the second, which would deliver a CRL without the
  // certificate, is not asked; the fallback CRL decides.
  server.Route("https://crl.test/second.crl", FakeServer::Ok(PKI().crlEmpty));
  server.Route(kFallback, FakeServer::Ok(PKI().crlAll));
  orv::testing::CaptureLog();
  const Error err = Check("multidp");
  const std::string log = orv::testing::CapturedLog();
  EXPECT_EQ(err.Text(), "certificate validation failed: certificate has been revoked");
  EXPECT_THAT(log, HasSubstr("[ERROR] failed to fetch CRL: 404 Not Found\n"));
  EXPECT_THAT(server.Calls(), ElementsAre(kCAList, "https://crl.test/first.crl", kFallback));
}

TEST_F(Validity, LogsTheFileAtDebug) {
  ::setenv("HALCOR_LOG_LEVEL", "DEBUG", 1);
  logging::InitFromEnvironment();
  orv::testing::CaptureLog();
  const Error err = Check("good");
  const std::string log = orv::testing::CapturedLog();
  ::unsetenv("HALCOR_LOG_LEVEL");
  logging::InitFromEnvironment();
  EXPECT_FALSE(err);
  EXPECT_THAT(log, ::testing::ContainsRegex("\\[DEBUG\\] cert.cpp:[0-9]+ Validating " + dir.file("agent.crt") + "\n"));
}

}  // namespace
}  // namespace orv::extenderutil
