// The server-sim program and its admin API, driven from outside as the demo
// and the benchmarks do.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "netx/http.hpp"

namespace orv::simtest {
namespace {

namespace ep = extender_protocol;
using json = nlohmann::json;
using testsupport::ChildProcess;
using testsupport::RunAsync;
using testsupport::TcpTarget;

// Every test gets its own server-sim child process and its own temporary PKI directory. Members
// are destroyed in reverse order, so proc_ goes before dir_, the directory the process was started
// on.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        testsupport::BinaryDir() + "/tools/server-sim/server-sim", "--pki-dir", dir_.path(), "--instances",
        "app-a,app-b", "--client-id", "cid", "--client-secret", "sec", "--subnets", "10.0.0.0/8"});
    // The ports are known only from the READY line, so nothing can be called before it. A failed
    // assertion in SetUp makes gtest skip the test body.
    auto line = proc_->WaitFor("READY", std::chrono::seconds(20));
    ASSERT_TRUE(line) << proc_->Output();
    // Both numbers must convert: a line with a port but no admin value gives 1 and stops here.
    ASSERT_EQ(std::sscanf(line->c_str(), "READY port=%d admin=%d", &port_, &admin_), 2) << *line;
    ca_ = testsupport::ReadFileOrEmpty(dir_.file("ca.crt"));
    // ReadFileOrEmpty gives an empty string for a missing file, so the content is checked before
    // any client relies on it as its root.
    ASSERT_NE(ca_.find("BEGIN CERTIFICATE"), std::string::npos);
  }

  // Returns the HTTP status and the parsed body. A transport failure is recorded and comes back as
  // {0, null}. The third argument of parse turns exceptions off, so a body that is not JSON yields
  // a discarded value instead of a throw. A null `body` is sent as an empty string.
  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    netx::HttpClientOptions o;
    o.timeout = std::chrono::seconds(20);
    auto r = RunAsync(netx::HttpDo(method, "http://127.0.0.1:" + std::to_string(admin_) + path,
                                   {{"Content-Type", "application/json"}}, body.is_null() ? "" : body.dump(), o));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  // The service URL serves twice: Connect opens the control WebSocket on it, and DialServer
  // appends "/" and the connection ID for each data WebSocket.
  std::string base(const std::string& service) const {
    return "wss://127.0.0.1:" + std::to_string(port_) + "/" + service;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0, admin_ = 0;
  std::string ca_;
};

TEST_F(AdminTest, DrivesAnAgentFromOutside) {
  TcpTarget echo;
  auto [st, agents] = call("GET", "/agents");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(agents, json::array());

  // the written CA is the one the listener's certificate chains to
  auto c = Connect(base("ssh-proxy"), ca_, "cid", "sec", "ssh-proxy");
  ASSERT_TRUE(c) << c.error().Text();
  // From here the loop inside `agent` is the reader of c->trans, and the test itself only writes
  // to it.
  DialServer agent(c->trans, base("ssh-proxy"), ca_, "cid", "sec");
  // The refused attempt never becomes an agent, but it is recorded: /agents lists one entry below
  // while /registrations lists two, the second not accepted.
  EXPECT_FALSE(Connect(base("ssh-proxy"), ca_, "cid", "wrong", "ssh-proxy"));

  std::tie(st, agents) = call("GET", "/agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["service"], "ssh-proxy");
  EXPECT_EQ(agents[0]["hostname"], "double-host");
  EXPECT_EQ(agents[0]["client_version"], "42.3-test");
  EXPECT_EQ(agents[0]["instance"], "app-a");
  EXPECT_EQ(agents[0]["csr"], false);
  const int id = agents[0]["id"];
  auto [rst, regs] = call("GET", "/registrations");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1]["accepted"], false);

  auto [dst, dial] = call("POST", "/dial", {{"service", "ssh-proxy"}, {"address", echo.Address()}});
  EXPECT_EQ(dst, 200);
  EXPECT_EQ(dial["connected"], true) << dial.dump();
  EXPECT_EQ(dial["status"], "");
  // The double's failed TCP connect travels back as text: its DialReply carries the error, and the
  // admin API hands it out as `status`.
  std::tie(dst, dial) = call("POST", "/dial", {{"session", id}, {"address", "127.0.0.1:1"}});
  EXPECT_EQ(dial["connected"], false);
  EXPECT_NE(dial["status"].get<std::string>().find("connection refused"), std::string::npos) << dial.dump();

  auto [bst, bridge] = call("POST", "/bridge", {{"session", id}, {"address", echo.Address()}});
  ASSERT_EQ(bst, 200) << bridge.dump();
  // 100000 bytes exceed the 65536-byte buffer of the double's relay, so the echoed data needs at
  // least two reads on its way back to the server.
  const std::string data = Pattern(100000, 9);
  EXPECT_EQ(TcpRoundTrip(bridge["port"].get<int>(), data), data);

  ep::StatusMessageRequest_v6 status;
  status.ClientID = "cid";
  status.Status = "Extender v42.3-test started at now";
  status.StatusDetails.ActiveConnections = 2;
  status.StatusDetails.HostName = "double-host";
  ASSERT_FALSE(Send(c->trans, ep::MSG_STATUS_MESSAGE_REQUEST, status));
  json msgs;
  // The test gets no reply to a status message that it could wait for, so it polls: up to 50 tries
  // with 20 ms pauses, about a second plus the calls.
  for (int i = 0; i < 50; ++i) {
    msgs = call("GET", "/status-messages").second;
    if (!msgs.empty()) break;
    std::this_thread::sleep_for(Millis(20));
  }
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["Status"], status.Status);
  // The members of StatusDetails are expected at the top level of the JSON object, beside Status.
  EXPECT_EQ(msgs[0]["ActiveConnections"], 2);
  EXPECT_EQ(msgs[0]["HostName"], "double-host");
  EXPECT_EQ(msgs[0]["session"], id);

  // This must come before the POST, because the double looks at the flag when the offer arrives
  // and otherwise just stores the offer.
  agent.AnswerUpgrades("Extender remote upgrades have been disabled by configuration file. Upgrade aborted.");
  testsupport::WriteFile(dir_.file("pkg.rpm"), "not really an rpm");
  auto [ust, up] = call("POST", "/upgrade", {{"session", id}, {"file", dir_.file("pkg.rpm")}, {"arch", "x86_64"}});
  EXPECT_EQ(ust, 200);
  EXPECT_EQ(up["answered"], true) << up.dump();
  EXPECT_EQ(up["response"], "Extender remote upgrades have been disabled by configuration file. Upgrade aborted.");

  auto [ist, inst] = call("POST", "/instances", {{"instances", {{{"app_id", "app-z"}}}}});
  EXPECT_EQ(ist, 200);
  netx::TlsClientOptions to;
  to.roots = netx::StoreFromPEM(ca_);
  netx::HttpClientOptions ho;
  ho.tls = *netx::MakeClientContext(to);
  auto sr = RunAsync(
      netx::HttpDo("GET", "https://127.0.0.1:" + std::to_string(port_) + "/ssh-proxy/api/v1/status", {}, "", ho));
  ASSERT_TRUE(sr);
  EXPECT_EQ(json::parse(sr->body)["app_id"], "app-z");
  // The WebSockets used other paths under /ssh-proxy, so only the single HTTPS request above
  // counts.
  EXPECT_EQ(call("GET", "/hits").second["/ssh-proxy/api/v1/status"], 1);

  auto [cst, closed] = call("POST", "/close", {{"session", id}, {"code", 1011}});
  EXPECT_EQ(cst, 200);
  // The session may outlive the answer to /close for a moment, hence the polling. The check after
  // the loop fetches the list once more, so a timeout shows up as a plain mismatch.
  for (int i = 0; i < 50 && !call("GET", "/agents").second.empty(); ++i) std::this_thread::sleep_for(Millis(20));
  EXPECT_EQ(call("GET", "/agents").second, json::array());

  // errors are answered, not fatal
  auto [est, err] = call("POST", "/dial", {{"session", 99}, {"address", "x:1"}});
  EXPECT_EQ(est, 404);
  EXPECT_EQ(err["error"], "no such session");
  EXPECT_EQ(call("POST", "/bridge", {{"session", id}}).first, 400);

  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(std::chrono::seconds(10)), 0);
}

TEST_F(AdminTest, ReusesThePKIDirectory) {
  const std::string first = testsupport::ReadFileOrEmpty(dir_.file("server.crt"));
  // The first process is stopped and waited for, so the two runs use the directory one after the
  // other.
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(), 0);
  ChildProcess again({testsupport::BinaryDir() + "/tools/server-sim/server-sim", "--pki-dir", dir_.path()});
  ASSERT_TRUE(again.WaitFor("READY", std::chrono::seconds(20))) << again.Output();
  EXPECT_EQ(testsupport::ReadFileOrEmpty(dir_.file("server.crt")), first);
}

// No fixture here: both processes are expected to exit by themselves, without a running sim.
TEST(AdminUsageTest, BadOptionsExitWithStatus2) {
  ChildProcess p({testsupport::BinaryDir() + "/tools/server-sim/server-sim", "--cert", "/nonexistent"});
  EXPECT_EQ(p.Wait(), 2);
  ChildProcess q({testsupport::BinaryDir() + "/tools/server-sim/server-sim", "--bogus", "1"});
  EXPECT_EQ(q.Wait(), 2);
}

}  // namespace
}  // namespace orv::simtest
