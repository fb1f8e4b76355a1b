// Real clients through the agent: an ssh session through a relayed
// connection, and the WebSockets through an HTTP CONNECT proxy.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "extender/client.hpp"
#include "platform/runtime.hpp"
#include "serversim.hpp"
#include "targets.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using extender::Client;
using namespace std::chrono_literals;
namespace sim = serversim;
using testsupport::ChildProcess;
using testsupport::EnvVar;
using testsupport::MustRun;
using testsupport::RunAsync;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sends outside traffic through a real agent client connected to a simulated server that is
// started anew for each test. Both tests follow the same path: they bring up a helper daemon,
// create the client, spawn Run as a future, wait for the server to see the session, push data,
// then call Close and expect that future to become ready. The ssh test goes through a local port
// that the server bridges to an sshd, while the proxy test counts CONNECT lines in the proxy's
// log. Daemon and environment variables must be in place before the client is created.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }

  extender::ClientParameters params() {
    extender::ClientParameters p;
    p.BaseURL = server_->BaseURL("ssh-proxy");
    p.TrustAnchorCertificate = server_->Pki().caCertPEM;
    p.ClientID = "agent-1";
    p.ClientSecret = "s3cret";
    p.Protocol = "ssh-proxy";
    p.ServiceIdentifier = "1";
    p.AllowLoopBackTarget = true;
    p.AllowLocalTarget = true;
    p.UDPConnectionTimeout = 30s;
    return p;
  }

  std::unique_ptr<sim::Server> server_;
};

TEST_F(TunnelTest, SshSessionThroughTheRelay) {
  TempDir dir;
  ::mkdir("/run/sshd", 0755);
  MustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("hostkey")});
  MustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("userkey")});
  WriteFile(dir.file("authorized_keys"), testsupport::ReadFileOrEmpty(dir.file("userkey.pub")), 0600);
  const int sshPort = testsupport::FreePort();
  WriteFile(dir.file("sshd_config"),
            "Port " + std::to_string(sshPort) + "\nListenAddress 127.0.0.1\nHostKey " + dir.file("hostkey") +
                "\nPidFile " + dir.file("sshd.pid") + "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
                "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PermitRootLogin yes\nLogLevel ERROR\n");
  ChildProcess sshd({"/usr/sbin/sshd", "-D", "-e", "-f", dir.file("sshd_config")});

  auto c = RunAsync(Client::NewClient(params()));
  ASSERT_TRUE(c) << c.error().Text();
  auto run = asio::co_spawn(platform::IoExecutor(), (*c)->Run(), asio::use_future);
  auto sessions = server_->WaitForSessionsBlocking(1, "ssh-proxy", 5000ms);
  ASSERT_EQ(sessions.size(), 1u);
  auto bridge = server_->BridgeTCP(sessions[0], "127.0.0.1:" + std::to_string(sshPort));
  ASSERT_TRUE(bridge) << bridge.error().Text();

  // a megabyte through the tunnel and its hash back
  const std::string blob = dir.file("blob");
  MustRun({"sh", "-c", "head -c 1048576 /dev/urandom > " + blob});
  const std::string want = MustRun({"sh", "-c", "sha256sum < " + blob + " | cut -d' ' -f1"}).stdout_text;
  misc::ProcessOptions o;
  o.timeout = 30s;
  auto r = misc::RunProcess({"sh", "-c",
                             "ssh -F /dev/null -p " + std::to_string((*bridge)->Port()) + " -i " + dir.file("userkey") +
                                 " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
                                 "root@127.0.0.1 'echo tunnel-ok; sha256sum | cut -d\" \" -f1' < " +
                                 blob},
                            o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "tunnel-ok\n" + want);
  EXPECT_GE((*bridge)->Accepted(), 1);
  RunAsync((*c)->Close());
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
}

TEST_F(TunnelTest, WebSocketsGoThroughTheProxyUnlessExcepted) {
  TempDir dir;
  const int proxyPort = testsupport::FreePort();
  WriteFile(dir.file("tinyproxy.conf"), "Port " + std::to_string(proxyPort) +
                                            "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                                            "LogFile \"" +
                                            dir.file("tinyproxy.log") + "\"\nLogLevel Info\n");
  ChildProcess proxy({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")});
  // wait until it listens
  for (int i = 0; i < 100; ++i) {
    if (testsupport::ReadFileOrEmpty(dir.file("tinyproxy.log")).find("listening") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  testsupport::TcpTarget echo;
  const std::string connectLine = "CONNECT 127.0.0.1:" + std::to_string(server_->Port());
  auto proxiedConnects = [&] {
    const std::string log = testsupport::ReadFileOrEmpty(dir.file("tinyproxy.log"));
    size_t n = 0;
    for (size_t pos = log.find(connectLine); pos != std::string::npos; pos = log.find(connectLine, pos + 1)) ++n;
    return n;
  };
  int firstSession = 0;
  {
    EnvVar hp("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str());
    EnvVar np("NO_PROXY", nullptr);
    EnvVar npl("no_proxy", nullptr);
    auto c = RunAsync(Client::NewClient(params()));
    ASSERT_TRUE(c) << c.error().Text();
    auto run = asio::co_spawn(platform::IoExecutor(), (*c)->Run(), asio::use_future);
    auto s = server_->WaitForSessionsBlocking(1, "ssh-proxy", 5000ms);
    ASSERT_EQ(s.size(), 1u);
    firstSession = s[0]->ID();
    EXPECT_EQ(proxiedConnects(), 1u);  // the control WebSocket
    auto d = s[0]->DialBlocking("", "tcp", echo.Address());
    ASSERT_TRUE(d.ok()) << d.status;
    ASSERT_FALSE(d.conn->WriteBlocking("via proxy"));
    EXPECT_EQ(d.conn->ReadBlocking().data, "via proxy");
    EXPECT_EQ(proxiedConnects(), 2u);  // and the data WebSocket
    RunAsync((*c)->Close());
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  }
  {
    EnvVar hp("https_proxy", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str());
    EnvVar np("no_proxy", "localhost, 127.0.0.1");
    auto c = RunAsync(Client::NewClient(params()));
    ASSERT_TRUE(c) << c.error().Text();
    auto run = asio::co_spawn(platform::IoExecutor(), (*c)->Run(), asio::use_future);
    std::shared_ptr<sim::AgentSession> second;
    for (int i = 0; i < 500 && !second; ++i) {
      auto latest = server_->LatestSession("ssh-proxy");
      if (latest && latest->ID() != firstSession) second = latest;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(second);
    auto d = second->DialBlocking("", "tcp", echo.Address());
    ASSERT_TRUE(d.ok()) << d.status;
    EXPECT_EQ(proxiedConnects(), 2u);  // nothing new went through the proxy
    RunAsync((*c)->Close());
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace orv
