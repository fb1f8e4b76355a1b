// The simulated server's HTTPS endpoints: the status URL behind the load
// balancer, control connections pinned by cookie, the CA list, CRLs and
// served bytes.
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "netx/http.hpp"
#include "secsh/x509.hpp"

namespace orv::simtest {
namespace {

using json = nlohmann::json;
using serversim::Instance;
using serversim::LoadBalancer;
using testsupport::MustRun;
using testsupport::RunAsync;

// The client keeps no cookie jar: a cookie goes out only when a test passes one, so the test
// decides exactly what the load balancer sees. SimTest starts a new server for each test, so
// request counts and rotation do not carry over.
class HttpTest : public SimTest {
 protected:
  netx::HttpResponse get(const std::string& url, const std::string& cookie = "") {
    netx::TlsClientOptions o;
    o.roots = netx::StoreFromPEM(ca());
    netx::HttpClientOptions ho;
    ho.tls = *netx::MakeClientContext(o);
    ho.timeout = std::chrono::seconds(5);
    // Asks for the connection to be closed after the answer, so the requests of a test do not
    // share one.
    netx::HeaderList h{{"Connection", "close"}};
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    auto r = RunAsync(netx::HttpDo("GET", url, h, "", ho));
    EXPECT_TRUE(r) << r.error().Text();
    // After a failed request the caller gets an empty response, whose status then fails the
    // caller's own check.
    return r ? *r : netx::HttpResponse{};
  }

  // (app id, Set-Cookie values) of one status request.
  std::pair<std::string, std::vector<std::string>> status(const std::string& cookie = "") {
    auto r = get(srv_->StatusURL("ssh-proxy"), cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    // A body that is not JSON gives an empty app id and no cookies, which the comparisons in the
    // tests then report.
    if (j.is_discarded()) return {};
    return {j.value("app_id", ""), r.HeaderValues("Set-Cookie")};
  }

  // Takes the settings by value and overwrites only the instances, so a test can set other options
  // first. The two entries cover both ways to get a cookie value: app-a leaves it empty and is
  // given "lb-app-a", app-b names its own.
  void twoInstances(LoadBalancer lb = {}) {
    lb.instances = {Instance{"app-a", ""}, Instance{"app-b", "cookie-b"}};
    srv_->SetLoadBalancer(lb);
  }
};

TEST_F(HttpTest, StatusAnswerHasTheFieldsTheResolverReads) {
  auto r = get(srv_->StatusURL("rdp-mitm"));
  ASSERT_EQ(r.status, 200);
  auto j = json::parse(r.body);
  EXPECT_EQ(j["version"], "sim-1.0");
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["status_message"], "");
  EXPECT_TRUE(j["status_details"].is_array());
  // No load balancer was configured here, so this is the id of the sim's default instance.
  EXPECT_EQ(j["app_id"], "sim-app-1");
  EXPECT_EQ(srv_->RequestCount("/rdp-mitm/api/v1/status"), 1);
}

TEST_F(HttpTest, CookielessRequestsGoRoundRobinAndGetTheirInstanceCookie) {
  twoInstances();
  const std::vector<std::pair<std::string, std::string>> want{
      {"app-a", "SIMLB=lb-app-a; Path=/"}, {"app-b", "SIMLB=cookie-b; Path=/"}, {"app-a", "SIMLB=lb-app-a; Path=/"}};
  // Three requests over two instances show the rotation wrapping around: app-a, app-b, app-a.
  for (const auto& [app, cookie] : want) {
    auto [got, cookies] = status();
    EXPECT_EQ(got, app);
    EXPECT_EQ(cookies, std::vector<std::string>{cookie});
  }
  // the cookie pins the instance, wherever it stands among other cookies
  for (int i = 0; i < 3; ++i) {
    auto [got, cookies] = status("other=1; SIMLB=cookie-b");
    EXPECT_EQ(got, "app-b");
    EXPECT_TRUE(cookies.empty());
  }
  // an unknown value is treated as none
  auto [got, cookies] = status("SIMLB=stale");
  // The requests without a cookie took app-a, app-b, app-a, and the three pinned ones did not move
  // the rotation, so app-b is next. Had they counted, it would be app-a's turn.
  EXPECT_EQ(got, "app-b");
  EXPECT_EQ(cookies, std::vector<std::string>{"SIMLB=cookie-b; Path=/"});
  // Three without a cookie, three pinned and one stale make seven.
  EXPECT_EQ(srv_->RequestCount("/ssh-proxy/api/v1/status"), 7);
}

TEST_F(HttpTest, LoadBalancerVariants) {
  {
    SCOPED_TRACE("no cookies");
    LoadBalancer lb;
    // An empty cookie name turns the balancer's cookie off altogether.
    lb.cookieName = "";
    lb.instances = {Instance{"solo", ""}};
    srv_->SetLoadBalancer(lb);
    for (int i = 0; i < 2; ++i) {
      auto [app, cookies] = status();
      EXPECT_EQ(app, "solo");
      EXPECT_TRUE(cookies.empty());
    }
  }
  {
    SCOPED_TRACE("one cookie value for two instances");
    LoadBalancer lb;
    // Both instances hand out the same value, so a client cannot tell them apart by the cookie;
    // only the app id shows that the rotation went on.
    lb.instances = {Instance{"a", "same"}, Instance{"b", "same"}};
    srv_->SetLoadBalancer(lb);
    EXPECT_EQ(status(), (std::pair<std::string, std::vector<std::string>>{"a", {"SIMLB=same; Path=/"}}));
    EXPECT_EQ(status(), (std::pair<std::string, std::vector<std::string>>{"b", {"SIMLB=same; Path=/"}}));
  }
  {
    SCOPED_TRACE("unknown cookies before the known one");
    LoadBalancer lb;
    // The extra cookies are expected ahead of the balancer's own, so a client that just takes the
    // first Set-Cookie header would pick the wrong one.
    lb.extraCookies = {"tracker=1", "session=xyz"};
    twoInstances(lb);
    auto [app, cookies] = status();
    EXPECT_EQ(cookies,
              (std::vector<std::string>{"tracker=1; Path=/", "session=xyz; Path=/", "SIMLB=lb-app-a; Path=/"}));
  }
  {
    SCOPED_TRACE("a fixed sequence");
    LoadBalancer lb;
    // These are indexes into the instances, expected to start over once used up: 1, 1, 0 and then
    // 1 again give app-b, app-b, app-a, app-b.
    lb.sequence = {1, 1, 0};
    twoInstances(lb);
    std::vector<std::string> apps;
    for (int i = 0; i < 4; ++i) apps.push_back(status().first);
    EXPECT_EQ(apps, (std::vector<std::string>{"app-b", "app-b", "app-a", "app-b"}));
  }
  {
    SCOPED_TRACE("refresh on verify");
    LoadBalancer lb;
    lb.refreshOnVerify = true;
    twoInstances(lb);
    auto [app, cookies] = status("SIMLB=cookie-b");
    EXPECT_EQ(app, "app-b");
    ASSERT_EQ(cookies.size(), 1u);
    // Cuts the attributes off, so "SIMLB=x; Path=/" becomes "SIMLB=x", the form a client sends
    // back in its Cookie header.
    const std::string fresh = cookies[0].substr(0, cookies[0].find(';'));
    EXPECT_NE(fresh, "SIMLB=cookie-b");
    EXPECT_EQ(fresh.rfind("SIMLB=", 0), 0u);
    // the new value leads to the same instance
    EXPECT_EQ(status(fresh).first, "app-b");
  }
}

TEST_F(HttpTest, NonOKAnswersForTheNextRequests) {
  // The second argument is the number of requests to fail: two get the 503 without any cookie, and
  // the third is answered normally again.
  srv_->FailStatusRequests(503, 2);
  for (int i = 0; i < 2; ++i) {
    auto r = get(srv_->StatusURL("ssh-proxy"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.StatusLine(), "503 Service Unavailable");
    EXPECT_TRUE(r.HeaderValues("Set-Cookie").empty());
  }
  EXPECT_EQ(get(srv_->StatusURL("ssh-proxy")).status, 200);
}

TEST_F(HttpTest, ControlConnectionsArePinnedByTheirCookie) {
  LoadBalancer lb;
  // With refreshing off, an upgrade that brings a known cookie gets no Set-Cookie in its 101
  // answer, which the checks on `a` and `sa` rely on.
  lb.refreshOnUpgrade = false;
  twoInstances(lb);
  auto [a, sa] = connect("ssh-proxy", "SIMLB=cookie-b");
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->Instance(), "app-b");
  EXPECT_EQ(sa->Cookie(), "SIMLB=cookie-b");
  EXPECT_TRUE(a.setCookies.empty());
  EXPECT_TRUE(sa->SetCookie().empty());
  auto [b, sb] = connect("ssh-proxy", "SIMLB=lb-app-a");
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->Instance(), "app-a");
  // without a cookie: the next instance, whose cookie the 101 sets
  auto [c, sc] = connect("ssh-proxy");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->Instance(), "app-a");
  EXPECT_EQ(c.setCookies, std::vector<std::string>{"SIMLB=lb-app-a; Path=/"});
  // The session keeps only name and value, while the header the client received also has the path
  // attribute.
  EXPECT_EQ(sc->SetCookie(), "SIMLB=lb-app-a");
  auto [d, sd] = connect("ssh-proxy");
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->Instance(), "app-b");

  // Now a known cookie still selects its instance, but the 101 replaces the value. Client and
  // session must agree on the new one, apart from the path attribute.
  lb.refreshOnUpgrade = true;
  twoInstances(lb);
  auto [e, se] = connect("ssh-proxy", "SIMLB=cookie-b");
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Instance(), "app-b");
  ASSERT_EQ(e.setCookies.size(), 1u);
  EXPECT_NE(e.setCookies[0], "SIMLB=cookie-b; Path=/");
  EXPECT_EQ(e.setCookies[0], se->SetCookie() + "; Path=/");
}

TEST_F(HttpTest, CAListAndFallbackCRL) {
  testsupport::TempDir dir;
  // Issues a second CA certificate. Of the returned pair, `first` is the path of the certificate
  // file.
  auto other = pki_->Issue("otherca", "/CN=Other CA", "basicConstraints=critical,CA:TRUE");
  srv_->AddListedCA("other-ca", testsupport::ReadFileOrEmpty(other.first));
  auto r = get(srv_->CAListURL());
  ASSERT_EQ(r.status, 200);
  auto j = json::parse(r.body);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  // The sim's own CA is expected first and the added one after it. The second members are file
  // paths, which openssl reads below.
  const std::vector<std::pair<std::string, std::string>> want{{"sim-ca-1", pki_->caCert}, {"other-ca", other.first}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    const auto& e = j[i];
    EXPECT_EQ(e["id"], want[i].first);
    for (const char* k : {"group_id", "type", "public_key", "comment", "public_key_string", "x509_certificate"}) {
      EXPECT_TRUE(e[k].is_string()) << k;
    }
    EXPECT_EQ(e["type"], "RSA");
    EXPECT_EQ(e["size"], 2048);
    EXPECT_EQ(e["public_key_string"].get<std::string>().rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    // standard base64 of the DER certificate, the same as openssl's
    auto der = MustRun({"openssl", "x509", "-in", want[i].second, "-outform", "DER"});
    testsupport::WriteFile(dir.file("der"), der.stdout_text);
    auto b64 = MustRun({"openssl", "base64", "-A", "-in", dir.file("der")});
    EXPECT_EQ(e["x509_certificate"], b64.stdout_text);
  }

  // The revocation comes before the download, so that the fetched CRL has to contain the serial
  // number.
  srv_->Revoke("0A1B2C");
  auto crl = get(srv_->CAListURL() + "/sim-ca-1/crl");
  ASSERT_EQ(crl.status, 200);
  EXPECT_EQ(crl.HeaderValues("Content-Type"), std::vector<std::string>{"application/pkix-crl"});
  testsupport::WriteFile(dir.file("crl.der"), crl.body);
  // Run without MustRun so that the exit code and both streams can be checked: openssl reports the
  // signature check on stderr and prints the decoded list on stdout.
  auto v = misc::RunProcess(
      {"openssl", "crl", "-inform", "DER", "-in", dir.file("crl.der"), "-CAfile", pki_->caCert, "-noout", "-text"});
  EXPECT_EQ(v.exit_code, 0) << v.stderr_text;
  EXPECT_NE(v.stderr_text.find("verify OK"), std::string::npos) << v.stderr_text;
  EXPECT_NE(v.stdout_text.find("Serial Number: 0A1B2C"), std::string::npos) << v.stdout_text;
  // Only a certificate was registered for other-ca, no key that could sign a CRL, so none is
  // offered although the CA is listed.
  EXPECT_EQ(get(srv_->CAListURL() + "/other-ca/crl").status, 404);
}

TEST_F(HttpTest, ServedBytesAndUnknownPaths) {
  // The length is given explicitly because the data ends in a zero byte, at which a plain C string
  // would stop, one byte short.
  srv_->ServeBytes("/crl/dp.crl", std::string("\x30\x03\x02\x01\x00", 5), "application/pkix-crl");
  auto r = get(srv_->PublicURL() + "/crl/dp.crl");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("\x30\x03\x02\x01\x00", 5));
  EXPECT_EQ(srv_->RequestCount("/crl/dp.crl"), 1);
  // The last argument sets the status, so a registered path can answer with an error as well; 410
  // here is distinct from the 404 of a path nobody registered.
  srv_->ServeBytes("/gone", "", "text/plain", 410);
  EXPECT_EQ(get(srv_->PublicURL() + "/gone").status, 410);
  EXPECT_EQ(get(srv_->PublicURL() + "/nothing/here").status, 404);
  // a WebSocket upgrade on a path of no service is declined
  auto o = Open(srv_->PublicURL() + "/no-service", ca());
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().Text().find("404"), std::string::npos) << o.error().Text();
}

}  // namespace
}  // namespace orv::simtest
