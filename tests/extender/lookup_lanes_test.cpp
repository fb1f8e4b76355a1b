// The control sessions' own look-ups run on their own lane: with every
// thread and queue place of the dials' lane taken by look-ups that do not
// end, the control WebSocket, the connectivity check, the HA resolver and
// the certificate requests still connect by name at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "../config/settings_fixture.hpp"
#include "../https/https_test_server.hpp"
#include "extender/client.hpp"
#include "extenderutil/cert.hpp"
#include "extenderutil/certhttp.hpp"
#include "extenderutil/status.hpp"
#include "haresolver/haresolver.hpp"
#include "misc/format.hpp"
#include "netx/http.hpp"
#include "tlsconfig/tlsconfig.hpp"
#include "serversim.hpp"
#include "fake_resolver.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using netx::LookupLane;
using testsupport::SharedPKI;

std::string withHost(std::string url, const std::string& host) {
  const auto at = url.find("127.0.0.1");
  return at == std::string::npos ? url : url.replace(at, 9, host);
}

class LookupLanesTest : public orv::testing::SettingsTest {};

// Starts both servers, jams the dials' lane, then runs four control-side connects one after
// another, and last a plain request that must be refused.
TEST_F(LookupLanesTest, ControlLookUpsNeverWaitBehindTheDials) {
  // servers known as "server.test", which only the fake resolver knows
  const auto [certFile, keyFile] = SharedPKI().Issue("server-test", "/CN=server.test",
                                                     "subjectAltName=DNS:server.test");
  // The clients trust the shared CA and connect by name, so the simulated server needs a
  // certificate issued for server.test under that same CA.
  serversim::Options o;
  o.pki.caCertPEM = SharedPKI().caPEM;
  o.pki.caKeyPEM = testsupport::ReadFileOrEmpty(SharedPKI().caKey);
  o.pki.serverCertPEM = testsupport::ReadFileOrEmpty(certFile);
  o.pki.serverKeyPEM = testsupport::ReadFileOrEmpty(keyFile);
  auto sim = serversim::Server::Start(o);
  ASSERT_TRUE(sim) << sim.error().Text();
  serversim::RegistrationPolicy pol;
  pol.clientID = "agent-1";
  pol.clientSecret = "s3cret";
  (*sim)->SetRegistrationPolicy(pol);
  orv::testing::HttpsTestServer https(certFile, keyFile, [](const netx::HttpServerRequest&, size_t) {
    return netx::HttpServerResponse{200, {{"Content-Type", "application/json"}}, R"({"app_id":"app-A"})"};
  });
  const std::string url = withHost(https.URL("/status"), "server.test");

  auto fake = std::make_shared<testsupport::FakeResolver>();
  testsupport::UseFakeResolver(fake);
  // Threads are occupied before the queue is filled: a look-up queued while a thread was idle
  // would be taken up by it and leave a place free.
  testsupport::StuckDials stuck(fake);
  ASSERT_TRUE(stuck.OccupyThreads());
  ASSERT_TRUE(stuck.FillQueue());

  // `run` makes a fresh coroutine when called. A coroutine lambda keeps its captures in the lambda
  // object, so `cases` must outlive the coroutines it starts.
  struct Case {
    const char* what;
    std::function<awaitable<Error>()> run;
  };
  const Case cases[] = {
      {"control session",
       [&]() -> awaitable<Error> {
         extender::ClientParameters p;
         p.BaseURL = withHost((*sim)->BaseURL("extender-service"), "server.test");
         p.TrustAnchorCertificate = SharedPKI().caPEM;
         p.ClientID = "agent-1";
         p.ClientSecret = "s3cret";
         p.Protocol = "extender-service";
         p.ServiceIdentifier = "1";
         auto c = co_await extender::Client::NewClient(std::move(p));
         if (!c) co_return c.error();
         co_await (*c)->Close();
         co_return Error();
       }},
      {"connectivity check",
       [&]() -> awaitable<Error> {
         extenderutil::ServerStatusParams p;
         p.URL = url;
         p.TrustAnchorCertificate = SharedPKI().caPEM;
         p.Retries = 1;
         co_return co_await extenderutil::ServerStatusAsync(p);
       }},
      {"HA resolver",
       [&]() -> awaitable<Error> {
         // The HTTPS server gives the same body with one app_id to each request, so exactly one
         // instance is expected below.
         auto r = haresolver::NewHAResolver(url, SharedPKI().caPEM, tlsconfig::ClientSettings{}, {"LB"}, 1);
         if (!r) co_return r.error();
         auto found = co_await (*r)->ResolveHAInstances();
         if (!found) co_return found.error();
         if (found->size() != 1) co_return Errorf("%d instances", found->size());
         co_return Error();
       }},
      {"certificate request",
       [&]() -> awaitable<Error> {
         auto got = co_await extenderutil::NewHttpGetter(SharedPKI().caPEM, false, 10s)(url);
         if (!got) co_return got.error();
         if (got->status != 200) co_return Error::New(got->statusLine);
         co_return Error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The future lets the test thread wait with a limit: a look-up stuck behind the dials shows as
    // a failed wait after 5 s instead of a hanging test.
    auto f = asio::co_spawn(platform::IoExecutor(), c.run(), asio::use_future);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "waited behind the dials' look-ups";
    const Error e = f.get();
    EXPECT_FALSE(e) << e.Text();
  }
  for (LookupLane lane : fake->LanesOf("server.test")) EXPECT_EQ(lane, LookupLane::Control);
  // The loop above passes on an empty list, so this proves that look-ups were recorded at all. It
  // is a lower bound because one case may look the name up more than once.
  EXPECT_GE(fake->LanesOf("server.test").size(), std::size(cases));

  // meanwhile a request of the data path finds the dials' lane full
  auto data = asio::co_spawn(platform::IoExecutor(), netx::HttpDo("GET", url, {}, {}, {}), asio::use_future);
  // A full queue must refuse at once rather than wait. The request names no trust anchor, which
  // does not matter here, as it has to fail at the look-up, before TLS starts.
  ASSERT_EQ(data.wait_for(5s), std::future_status::ready);
  auto r = data.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("too many look-ups waiting for the resolver"), std::string::npos) << r.error().Text();

  // The stuck look-ups are let go while the fake is still installed; after that the override is
  // taken away so that later tests in this process do not meet it.
  EXPECT_TRUE(stuck.Release());
  netx::SetResolverForTesting(nullptr);
}

}  // namespace
}  // namespace orv
