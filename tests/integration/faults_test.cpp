// Dead peers, made by the test in a network namespace of its own (only
// loopback, where iptables DROP rules blackhole a port both ways): a target
// that vanishes in the middle of a relay, and a server that vanishes in the
// middle of a session and comes back. Each ends with the agent's descriptors
// and resident memory back near where they were.
#include <sched.h>

#include <cstdlib>
#include <fstream>

#include "e2e.hpp"
#include "startup_e2e.hpp"
#include "targets.hpp"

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

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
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
    EXPECT_TRUE(waitUntil([&] { return fdsOf(Pid()) <= fds + 2; }, 15s))
        << fdsOf(Pid()) << " descriptors open, " << fds << " at the baseline";
    EXPECT_LT(rssKiB(Pid()), rss + 32 * 1024) << "resident memory grew from " << rss << " KiB";
  }
  std::unique_ptr<testsupport::AgentProcess> agent_;
};

TEST_F(FaultsE2E, TargetBlackholedMidRelayEndsTheRelay) {
  auto s = Start("tcp_dead_peer_timeout_sec = 6\n");
  ASSERT_TRUE(s) << ReadAvailable(*agent_);
  testsupport::TcpTarget echo;
  auto warm = s->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(warm.ok()) << warm.status << ReadAvailable(*agent_);
  warm.conn->CloseBlocking();
  std::this_thread::sleep_for(1s);
  const size_t fds = fdsOf(Pid());
  const long rss = rssKiB(Pid());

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
  auto warm = s->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(warm.ok()) << warm.status << ReadAvailable(*agent_);
  warm.conn->CloseBlocking();
  std::this_thread::sleep_for(1s);
  const size_t fds = fdsOf(Pid());
  const long rss = rssKiB(Pid());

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
  std::shared_ptr<sim::AgentSession> fresh;
  waitUntil([&] {
    for (const auto& x : server->Sessions(false)) {
      if (x != s) fresh = x;
    }
    return fresh != nullptr;
  }, 90s);
  ASSERT_TRUE(fresh) << ReadAvailable(*agent_);
  auto d = fresh->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << ReadAvailable(*agent_);
  ASSERT_FALSE(d.conn->WriteBlocking("after"));
  EXPECT_EQ(d.conn->ReadBlocking().data, "after");
  d.conn->CloseBlocking();
  ExpectNearBaseline(fds, rss);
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
