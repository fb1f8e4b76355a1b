// A fresh agent enrols its certificate, announces itself and relays.
#include <sys/stat.h>

#include "e2e.hpp"
#include "targets.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(AgentE2E, FreshAgentEnrolsAnnouncesAndRelays) {
  testsupport::AgentProcess agent(Options());
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 20000ms);
  ASSERT_EQ(sessions.size(), 1u) << agent.Output();
  auto s = sessions[0];
  // the registration carried a CSR; the certificate of the reply is stored
  EXPECT_FALSE(s->Registration().CSR.empty());
  ASSERT_TRUE(agent.WaitFor("Received tls certificate")) << agent.Output();
  // the start-up status follows the stored certificate
  auto st = s->WaitStatusBlocking(
      [](const auto& m) {
        return m.Status.starts_with("Extender v") && m.Status.find(" started at ") != std::string::npos;
      },
      10000ms);
  ASSERT_TRUE(st) << agent.Output();
  // "E2E-GW" through the default character set: lower case, no s
  const std::string cert = agent.Path("extender/e2e-gw.crt"), key = agent.Path("extender/e2e-gw.key");
  struct stat cs {
  }, ks{};
  ASSERT_EQ(::stat(cert.c_str(), &cs), 0) << agent.Output();
  ASSERT_EQ(::stat(key.c_str(), &ks), 0);
  EXPECT_EQ(cs.st_mode & 0777, 0644u);
  EXPECT_EQ(ks.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadFileOrEmpty(cert), s->IssuedCertPEM());
  // relaying
  testsupport::TcpTarget echo;
  auto d = s->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << agent.Output();
  ASSERT_FALSE(d.conn->WriteBlocking("through the real agent"));
  EXPECT_EQ(d.conn->ReadBlocking().data, "through the real agent");
}

}  // namespace
}  // namespace orv::e2e
