// Dead peers, made by the test in a network namespace of its own (only
// loopback, where iptables DROP rules blackhole a port both ways): a target
// that vanishes in the middle of a relay, and a server that vanishes in the
// middle of a session and comes back. Each ends with the agent's descriptors
// and resident memory back near where they were.
#include <sched.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "e2e.hpp"
#include "netx/http.hpp"
#include "startup_e2e.hpp"
#include "targets.hpp"
#include "tinyproxy.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;

// Blackholes a TCP port of 127.0.0.1 both ways for the life of the object.
class Blackhole {
 public:
  explicit Blackhole(int port) : port_(std::to_string(port)) { ok_ = rules("-A"); }
  ~Blackhole() { Lift(); }
  bool ok() const { return ok_; }
  void Lift() {
    if (ok_) rules("-D");
    ok_ = false;
  }

 private:
  bool rules(const char* op) {
    const std::string a = std::string("iptables ") + op + " INPUT -p tcp --dport " + port_ + " -j DROP";
    const std::string b = std::string("iptables ") + op + " INPUT -p tcp --sport " + port_ + " -j DROP";
    return std::system(a.c_str()) == 0 && std::system(b.c_str()) == 0;
  }
  std::string port_;
  bool ok_ = false;
};

size_t fdsOf(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class FaultsE2E : public StartupE2E {
 protected:
  std::shared_ptr<sim::AgentSession> Start(const std::string& extra) {
    agent_ = std::make_unique<testsupport::AgentProcess>(
        Opts(Common() + Service("extender-service") + "allow_connect_to_local_addresses = true\n" + extra));
    auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 30000ms);
    if (sessions.size() != 1) return nullptr;
    return sessions[0];
  }
  int Pid() { return agent_->Process().pid(); }
  // Descriptors and memory are back near the baseline (a few descriptors and
  // 32 MiB of slack: allocator caches, the log's buffers).
  void ExpectNearBaseline(size_t fds, long rss) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return fdsOf(Pid()) <= fds + 2; }, 15s))
        << fdsOf(Pid()) << " descriptors open, " << fds << " at the baseline";
    EXPECT_LT(rssKiB(Pid()), rss + 32 * 1024) << "resident memory grew from " << rss << " KiB";
  }
  // The server's session other than `old` once the agent has connected
  // again (the sim may still count the old session, which it never heard
  // end); null when none came within `within`.
  std::shared_ptr<sim::AgentSession> NewSession(const std::shared_ptr<sim::AgentSession>& old,
                                                std::chrono::seconds within) {
    std::shared_ptr<sim::AgentSession> fresh;
    testsupport::WaitFor(
        [&] {
          for (const auto& x : server->Sessions(false)) {
            if (x != old) fresh = x;
          }
          return fresh != nullptr;
        },
        within);
    return fresh;
  }
  // A relay warms the agent up; then its descriptors and memory, the
  // baseline it must come back to after a fault.
  void WarmUp(const std::shared_ptr<sim::AgentSession>& s, testsupport::TcpTarget& echo, size_t& fds, long& rss) {
    size_t open = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectRelayWorks(s, echo, &open));
    ASSERT_NO_FATAL_FAILURE(TakeBaseline(open, fds, rss));
  }
  // The baseline once the warm-up relay has closed its target socket and
  // WebSocket, which it does in the agent a moment after the server's close
  // (`open`: the agent's descriptors while that relay was up).
  void TakeBaseline(size_t open, size_t& fds, long& rss) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return fdsOf(Pid()) + 2 <= open; }, 15s))
        << fdsOf(Pid()) << " descriptors open, " << open << " with the warm-up relay";
    fds = fdsOf(Pid());
    rss = rssKiB(Pid());
  }
  // A relay through `s` to `echo` carries bytes both ways (`open`, if given:
  // the agent's descriptors while it is up).
  void ExpectRelayWorks(const std::shared_ptr<sim::AgentSession>& s, testsupport::TcpTarget& echo,
                        size_t* open = nullptr) {
    auto d = s->DialBlocking("", "tcp", echo.Address());
    ASSERT_TRUE(d.ok()) << d.status << ReadAvailable(*agent_);
    ASSERT_FALSE(d.conn->WriteBlocking("after"));
    EXPECT_EQ(d.conn->ReadBlocking().data, "after");
    if (open) *open = fdsOf(Pid());
    d.conn->CloseBlocking();
  }
  std::unique_ptr<testsupport::AgentProcess> agent_;
};

TEST_F(FaultsE2E, TargetBlackholedMidRelayEndsTheRelay) {
  auto s = Start("tcp_dead_peer_timeout_sec = 6\n");
  ASSERT_TRUE(s) << ReadAvailable(*agent_);
  testsupport::TcpTarget echo;
  size_t fds = 0;
  long rss = 0;
  ASSERT_NO_FATAL_FAILURE(WarmUp(s, echo, fds, rss));

  auto d = s->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << ReadAvailable(*agent_);
  ASSERT_FALSE(d.conn->WriteBlocking("before"));
  EXPECT_EQ(d.conn->ReadBlocking().data, "before");
  Blackhole hole(echo.Port());
  ASSERT_TRUE(hole.ok()) << "iptables failed";
  const auto start = std::chrono::steady_clock::now();
  // the idle relay's target is probed and given up after about 6 s
  auto r = d.conn->ReadBlocking(60000ms);
  EXPECT_TRUE(r.err || r.eof);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s) << "ended before any probe could fail";
  EXPECT_LE(took, 30s);
  hole.Lift();
  EXPECT_NE(ReadAvailable(*agent_).find("Target read error"), std::string::npos) << agent_->Output();
  ExpectNearBaseline(fds, rss);
}

TEST_F(FaultsE2E, ServerBlackholedIsNoticedAndReconnectedWithDefaultSettings) {
  auto s = Start("");
  ASSERT_TRUE(s) << ReadAvailable(*agent_);
  testsupport::TcpTarget echo;
  size_t fds = 0;
  long rss = 0;
  ASSERT_NO_FATAL_FAILURE(WarmUp(s, echo, fds, rss));

  Blackhole hole(server->Port());
  ASSERT_TRUE(hole.ok()) << "iptables failed";
  const auto start = std::chrono::steady_clock::now();
  // default dead-peer time-out: 120 s (and the WebSocket keep-alive is off)
  ASSERT_TRUE(agent_->WaitFor("Disconnected from Orvane", 200000ms)) << agent_->Output();
  const auto noticed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(noticed, 60s);
  EXPECT_LE(noticed, 180s);
  hole.Lift();
  // the supervisor's next attempt gets through (the sim may still count
  // the old session, which it never heard end)
  auto fresh = NewSession(s, 90s);
  ASSERT_TRUE(fresh) << ReadAvailable(*agent_);
  ExpectRelayWorks(fresh, echo);
  ExpectNearBaseline(fds, rss);
}

TEST_F(FaultsE2E, ProxyStoppedAndRestartedIsRecoveredFrom) {
  testsupport::Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Log();
  auto o = Opts(Common() + Service("extender-service") + "allow_connect_to_local_addresses = true\n");
  o.env = {"HTTPS_PROXY=" + proxy.URL(), "https_proxy=", "NO_PROXY=", "no_proxy="};
  agent_ = std::make_unique<testsupport::AgentProcess>(o);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 60000ms);
  ASSERT_EQ(sessions.size(), 1u) << ReadAvailable(*agent_);
  auto s = sessions[0];
  const std::string connectLine = "CONNECT 127.0.0.1:" + std::to_string(server->Port());
  ASSERT_GE(proxy.Count(connectLine), 1u) << "the session did not go through the proxy\n" << proxy.Log();
  testsupport::TcpTarget echo;
  size_t fds = 0;
  long rss = 0;
  ASSERT_NO_FATAL_FAILURE(WarmUp(s, echo, fds, rss));
  const size_t connects = proxy.Count(connectLine);

  proxy.Stop();
  ASSERT_TRUE(agent_->WaitFor("Disconnected from Orvane", 60000ms)) << agent_->Output();
  // a few of the agent's attempts find no proxy (retry interval 2 s)
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(agent_->Process().Wait(200ms), -1) << "the agent ended with the proxy gone\n" << agent_->Output();

  ASSERT_TRUE(proxy.Start()) << proxy.Log();
  auto fresh = NewSession(s, 60s);
  ASSERT_TRUE(fresh) << ReadAvailable(*agent_);
  EXPECT_GT(proxy.Count(connectLine), connects) << "the new session did not go through the proxy\n" << proxy.Log();
  ExpectRelayWorks(fresh, echo);
  ExpectNearBaseline(fds, rss);
}

// The server-sim program with a fixed PKI directory, so that an instance
// started again on the same port is the same server to the agent.
class SimProgram {
 public:
  explicit SimProgram(const std::string& pkiDir) : pkiDir_(pkiDir) {}
  // Starts it on `port` (0: any); false when it does not come up.
  bool Start(int port = 0) {
    proc_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::BinaryDir() + "/tools/server-sim/server-sim", "--pki-dir", pkiDir_,
                                 "--listen", "127.0.0.1:" + std::to_string(port), "--lb-cookie", ""});
    auto line = proc_->WaitFor("READY", std::chrono::seconds(30));
    return line && std::sscanf(line->c_str(), "READY port=%d admin=%d", &port_, &admin_) == 2;
  }
  // SIGKILL, by its pid, and reaped.
  void Kill() { proc_->Kill(); }
  int Port() const { return port_; }
  std::string Output() const { return proc_ ? proc_->Output() : ""; }

  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    netx::HttpClientOptions o;
    o.timeout = std::chrono::seconds(20);
    auto r = testsupport::RunAsync(netx::HttpDo(method, "http://127.0.0.1:" + std::to_string(admin_) + path,
                                                {{"Content-Type", "application/json"}},
                                                body.is_null() ? "" : body.dump(), o));
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  size_t LiveAgents() {
    auto a = Call("GET", "/agents");
    return a.is_array() ? a.size() : 0;
  }

 private:
  std::string pkiDir_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
  int port_ = 0, admin_ = 0;
};

// Sends `data` to 127.0.0.1:port and reads as many bytes back (5 s per read);
// `whileOpen`, if given, runs once they are back, before the connection closes.
std::string EchoThrough(int port, const std::string& data, const std::function<void()>& whileOpen = {}) {
  bool connected = false;
  const int fd = testsupport::ConnectLoopback(port, &connected);
  std::string got;
  if (connected && ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size())) {
    char buf[4096];
    while (got.size() < data.size()) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  }
  if (whileOpen) whileOpen();
  ::close(fd);
  return got;
}

class SimProgramFaultsE2E : public FaultsE2E {
 protected:
  // The agent's settings for the sim program on `port`.
  std::string Settings(int port) const {
    using testsupport::TomlString;
    const std::string ca = testsupport::ReadFileOrEmpty(pki_.path() + "/ca.crt");
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "extender_name = \"E2E-GW\"\n"
           "auth_credentials_client_id = \"agent-e2e\"\n"
           "auth_credentials_client_secret = \"e2e-secret\"\n"
           "API_CA_CRT = " +
           TomlString(ca) + "\n" + "orvane_public_endpoint = " + TomlString("https://" + host) + "\n" +
           "allow_connect_to_loopback = true\n"
           "allow_connect_to_local_addresses = true\n"
           "certificate_subject_alt_names = \"127.0.0.1, e2e.local\"\n"
           "retry_interval = 2\n"
           "status_reporting_interval_sec = 0\n"
           "shared.send_regular_events_to_stdout = true\n"
           "orvane_extender_service_enabled = true\n"
           "orvane_instance_extender_service_endpoint = " +
           TomlString("wss://" + host + "/extender-service") + "\n";
  }
  // A relay through the sim's bridge to `echo` carries `data` both ways.
  bool Relays(SimProgram& sim, const testsupport::TcpTarget& echo, const std::string& data,
              const std::function<void()>& whileOpen = {}) {
    auto b = sim.Call("POST", "/bridge", {{"service", "extender-service"}, {"address", echo.Address()}});
    if (!b.is_object() || !b.contains("port")) return false;
    return EchoThrough(b["port"].get<int>(), data, whileOpen) == data;
  }
  testsupport::TempDir pki_;
};

TEST_F(SimProgramFaultsE2E, ServerKilledAndRestartedOnTheSamePortIsReconnected) {
  SimProgram sim(pki_.path());
  ASSERT_TRUE(sim.Start()) << sim.Output();
  const int port = sim.Port();
  agent_ = std::make_unique<testsupport::AgentProcess>(Opts(Settings(port)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return sim.LiveAgents() == 1; }, 60s)) << ReadAvailable(*agent_);
  testsupport::TcpTarget echo;
  size_t open = 0;
  ASSERT_TRUE(Relays(sim, echo, "warm", [&] { open = fdsOf(Pid()); })) << ReadAvailable(*agent_);
  size_t fds = 0;
  long rss = 0;
  ASSERT_NO_FATAL_FAILURE(TakeBaseline(open, fds, rss));

  sim.Kill();
  ASSERT_TRUE(agent_->WaitFor("Disconnected from Orvane", 60000ms)) << agent_->Output();
  // a few of the agent's attempts find nobody listening (retry interval 2 s)
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(agent_->Process().Wait(200ms), -1) << "the agent ended with the server gone\n" << agent_->Output();

  ASSERT_TRUE(sim.Start(port)) << sim.Output();
  ASSERT_EQ(sim.Port(), port);
  ASSERT_TRUE(testsupport::WaitFor([&] { return sim.LiveAgents() == 1; }, 60s)) << ReadAvailable(*agent_);
  const std::string data(100000, 'r');
  EXPECT_TRUE(Relays(sim, echo, data)) << ReadAvailable(*agent_);
  ExpectNearBaseline(fds, rss);
  sim.Kill();
}

}  // namespace
}  // namespace orv::e2e

// The program runs in a network namespace of its own, made before any thread
// exists (a namespace belongs to a thread): its rules touch nothing else.
int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "cannot make a network namespace (root, ip needed)\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
