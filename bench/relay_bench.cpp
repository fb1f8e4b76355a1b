// Relay benchmarks of the agent program: the figures perfkit (the Go
// reference agent's bench) does not measure, and the older ones against a
// baseline of our own measured in the same run (for orientation; the
// yardstick of throughput, CPU and dial latency is the Go reference agent,
// compared by scripts/bench):
//
//   1 relay, each way    512 MiB through one relayed TCP connection, in 64 KiB
//                        messages on the server side; baseline: the same bytes
//                        over one direct TLS WebSocket between the same server
//                        side and a peer process (no agent, no target hop).
//   64 relays, each way  the same 512 MiB split over 64 connections at once;
//                        baseline: 64 direct WebSockets.
//   dial latency         p50 and p99 of 1,000 sequential dials, from the
//                        server's dial request to the agent's dial reply
//                        (policy check, target connect, data WebSocket,
//                        target registration); baseline: a TCP connect to the
//                        same target and a TLS WebSocket open, done directly
//                        by a peer process.
//   UDP                  echoed datagrams per second (512 bytes, each through
//                        the agent both ways) through one flow of one UDP
//                        relay, and over 256 flows (16 relays, 16 flow keys
//                        each), with a fixed number in flight per relay; the
//                        agent's CPU per datagram. No baseline.
//   open relays          relays opened in steps (1,000, 2,000, 4,000, 8,000),
//                        each moving 64 KiB each way once, keep-alive off; the
//                        agent's VmRSS at every step, KiB per relay as the
//                        slope over the steps (goal: under 160 KiB, linear);
//                        everything is closed again and the agent's
//                        descriptors must return to where they were.
//
// --soak MINUTES replaces all of these: waves of relays (the --relays steps
// in turn) opened and closed for that long, the agent's memory and
// descriptors sampled every 10 s and after every wave, their growth per hour.
//
// Processes: this program runs the simulated server (and the baseline
// WebSocket server) on its own runtime; the real agent program runs as a
// child in a private mount namespace (its CPU, memory and descriptor limit
// are its own); the TCP target, the UDP echo and the baseline peers are
// further children (this program started with --target / --udp-echo /
// --peer / --peer-dial). Every loop is bounded in count and time; a run that
// cannot finish ends the children and exits with status 1.
//
// Usage: bench_relay [--quick] [--mib N] [--parallel N] [--dials N]
//                    [--relays 1000,2000,4000,8000] [--exchange-kib N]
//                    [--repeat N] [--only single,parallel,dial,udp,relays]
//                    [--agent PATH] [--hold SECONDS]
//                    [--udp-relays 16] [--udp-flows 16] [--udp-inflight 32]
//                    [--udp-bytes 512] [--udp-seconds 5]
//        bench_relay --soak MINUTES [--relays ...] [--exchange-kib N] [--agent PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "netx/dial.hpp"
#include "netx/tls.hpp"
#include "netx/ws.hpp"
#include "platform/runtime.hpp"
#include "relay_bench.hpp"
#include "agent_process.hpp"
#include "server-sim/serversim.hpp"
#include "testsupport.hpp"

#ifndef ORV_AGENT_BINARY
#define ORV_AGENT_BINARY "orvane-extender"
#endif

using namespace boost::asio::experimental::awaitable_operators;
namespace orv::bench {
namespace {

namespace sim = serversim;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- options

struct Options {
  uint64_t mib = 512;  // per direction, single connection and all parallel ones together
  int parallel = 64;
  int dials = 1000;
  std::vector<int> relays{1000, 2000, 4000, 8000};
  uint64_t exchangeKiB = 64;  // bytes each way through every open relay
  int repeat = 3;
  std::set<std::string> only;  // empty: all
  std::string agent = ORV_AGENT_BINARY;
  int holdSeconds = 0;    // keep the open relays this long at the top step (for a profiler)
  int udpConns = 16;      // UDP relays of the many-flow figure
  int udpFlows = 16;      // flow keys on each of them
  int udpInflight = 32;   // datagrams in flight per UDP relay, shared by its flows
  size_t udpBytes = 512;  // payload of every datagram
  double udpSeconds = 5;  // length of each UDP run
  int soakMinutes = 0;    // > 0: only the soak, this long
  bool wants(const std::string& s) const { return only.empty() || only.count(s); }
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// ---------------------------------------------------------------- failing

std::mutex gChildrenMu;
std::set<testsupport::ChildProcess*> gChildren;

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  std::fflush(stderr);
  {
    std::lock_guard lk(gChildrenMu);
    for (auto* c : gChildren) c->Kill();
  }
  std::_Exit(1);
}

// Children started by the benchmark: registered so a failure ends them too.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    // nothing of this process (sockets above all) leaks into the child
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(e.path().filename().c_str());
      if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    proc_ = std::make_unique<testsupport::ChildProcess>(argv, std::vector<std::string>{}, true);
    std::lock_guard lk(gChildrenMu);
    gChildren.insert(proc_.get());
  }
  ~Child() {
    {
      std::lock_guard lk(gChildrenMu);
      gChildren.erase(proc_.get());
    }
    proc_->Kill();
  }
  testsupport::ChildProcess& operator*() { return *proc_; }
  testsupport::ChildProcess* operator->() { return proc_.get(); }

 private:
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs `aw` on the runtime and waits for it, at most `limit`.
template <class T>
T await(asio::any_io_executor ex, awaitable<T> aw, std::chrono::seconds limit, const std::string& what) {
  auto fut = asio::co_spawn(ex, std::move(aw), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready)
    fatal(what + ": no result within " + std::to_string(limit.count()) + " s");
  return fut.get();
}
template <class T>
T await(awaitable<T> aw, std::chrono::seconds limit, const std::string& what) {
  return await(platform::IoExecutor(), std::move(aw), limit, what);
}

// ---------------------------------------------------------------- baseline server

// A TLS WebSocket listener with the simulated server's certificate and the
// same accept path (handshake, upgrade request, accept); the accepted
// connections are handed out as transports, or drained and closed. The
// acceptor is used on one strand only (accept loop and Stop).
struct BaselineServer : std::enable_shared_from_this<BaselineServer> {
  netx::SslContextPtr tls;
  wstransport::Strand acceptStrand = platform::NextExecutor();
  tcp::acceptor acceptor{acceptStrand};
  uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TransportPtr> ready;
  std::atomic<bool> drain{false};
  std::atomic<int> failed{0};

  static std::shared_ptr<BaselineServer> Start(const sim::PKI& pki) {
    auto s = std::make_shared<BaselineServer>();
    netx::TlsServerOptions to;
    to.certPEM = pki.serverCertPEM;
    to.keyPEM = pki.serverKeyPEM;
    auto ctx = netx::MakeServerContext(to);
    if (!ctx) fatal("baseline TLS: " + ctx.error().Text());
    s->tls = *ctx;
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    s->acceptor.open(ep.protocol(), ec);
    if (!ec) s->acceptor.bind(ep, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fatal("baseline listen: " + netx::ErrorText(ec));
    s->port = s->acceptor.local_endpoint().port();
    asio::co_spawn(
        s->acceptStrand, [s] { return s->acceptLoop(); }, orv::detached);
    return s;
  }

  std::string URL() const { return Sprintf("wss://127.0.0.1:%d/pipe", port); }

  awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto strand = platform::NextExecutor();
      auto [ec, sock] = co_await acceptor.async_accept(strand, use_nothrow);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        asio::steady_timer t(acceptStrand, 20ms);
        co_await t.async_wait(use_nothrow);
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);  // as the simulated server does
      asio::co_spawn(
          strand, [self, strand, sock = std::move(sock)]() mutable { return self->serve(std::move(sock), strand); },
          orv::detached);
    }
  }

  awaitable<void> serve(tcp::socket sock, wstransport::Strand strand) {
    auto self = shared_from_this();
    const std::string remote = netx::RemoteAddrText(sock);
    auto ws = std::make_unique<netx::WsStream>(std::move(sock), *tls);
    asio::steady_timer limit(strand, 10s);
    beast::flat_buffer buf;
    Result<netx::HttpRequest> req = Error::New("no TLS");
    auto opened = co_await ([&]() -> awaitable<void> {
      auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, use_nothrow);
      if (!hec) req = co_await netx::ReadRequest(ws->next_layer(), buf);
    }() || limit.async_wait(use_nothrow));
    const bool hec = opened.index() == 1;
    if (hec || !req || co_await netx::AcceptWebSocket(*ws, *req, {})) {
      ++failed;
      cv.notify_all();
      co_return;
    }
    auto t = std::make_shared<extenderutil::ExtenderTransport>(std::move(ws), strand, remote);
    if (drain) {
      for (;;) {
        auto m = co_await t->ReadDataMessage();
        if (m.err) break;
      }
      (void)co_await t->Close();
      co_return;
    }
    std::lock_guard lk(mu);
    ready.push_back(t);
    cv.notify_all();
  }

  std::vector<TransportPtr> Take(size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return ready.size() >= n || failed > 0; }) || failed > 0) {
      fatal(Sprintf("baseline server: %d of %d connections accepted (%d failed)", ready.size(), n, failed.load()));
    }
    std::vector<TransportPtr> out(ready.begin(), ready.begin() + static_cast<long>(n));
    ready.erase(ready.begin(), ready.begin() + static_cast<long>(n));
    return out;
  }

  void Stop() {
    asio::post(acceptStrand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
  }
};

// A peer process with k open WebSockets to the baseline server.
struct Peer {
  std::unique_ptr<Child> proc;
  std::vector<TransportPtr> pipes;
};

Peer startPeer(BaselineServer& bs, const std::string& caFile, int k, int seconds) {
  Peer p;
  p.proc = std::make_unique<Child>(
      std::vector<std::string>{self(), "--peer", bs.URL(), caFile, std::to_string(k), std::to_string(seconds)});
  auto line = (*p.proc)->ReadLine(std::chrono::seconds(seconds));
  if (!line || line->rfind("OPEN ", 0) != 0)
    fatal("baseline peer: " + line.value_or("no answer") + (*p.proc)->Output());
  p.pipes = bs.Take(static_cast<size_t>(k), std::chrono::seconds(seconds));
  return p;
}

// Waits for the peer's end; returns what it said about its costs.
std::string endPeer(Peer& p) {
  auto line = (*p.proc)->WaitFor("DONE", 60s);
  if (!line) fatal("baseline peer did not finish: " + (*p.proc)->Output());
  (*p.proc)->Wait(10s);
  // ending: a failed close changes nothing
  for (auto& t : p.pipes) (void)await(t->GetStrand(), t->Close(), 10s, "closing a baseline pipe");
  return line->size() > 5 ? line->substr(5) : "";
}

// ---------------------------------------------------------------- the agent

struct Agent {
  testsupport::TempDir root;
  std::unique_ptr<Child> proc;
  std::shared_ptr<sim::AgentSession> session;

  int Pid() { return (*proc)->pid(); }
  std::string LogTail() {
    const std::string all = testsupport::ReadFileOrEmpty(root.file("agent.log"));
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }
};

std::unique_ptr<Agent> startAgent(sim::Server& server, const Options& o) {
  using testsupport::TomlString;
  auto a = std::make_unique<Agent>();
  const std::string r = a->root.path();
  std::filesystem::create_directories(r + "/etc");
  std::filesystem::create_directories(r + "/extender/upgrades");
  std::filesystem::create_directories(r + "/carrier");
  const std::string settings =
      "extender_name = \"BENCH-GW\"\n"
      "auth_credentials_client_id = \"agent-bench\"\n"
      "auth_credentials_client_secret = \"bench-secret\"\n"
      "API_CA_CRT = " +
      TomlString(server.Pki().caCertPEM) + "\n" + "orvane_public_endpoint = " + TomlString(server.PublicURL()) + "\n" +
      "orvane_extender_service_enabled = true\n"
      "orvane_instance_extender_service_endpoint = " +
      TomlString(server.BaseURL("extender-service")) + "\n" +
      "allow_connect_to_loopback = true\n"
      "allow_connect_to_local_addresses = true\n"
      "certificate_subject_alt_names = \"127.0.0.1\"\n"
      "retry_interval = 2\n"
      "status_reporting_interval_sec = 0\n"
      "ws_keepalive_interval_sec = 0\n"
      "shared.send_regular_events_to_stdout = true\n";
  testsupport::WriteFile(r + "/etc/extender-config.toml", settings);
  ::mkdir("/opt", 0755);
  ::mkdir("/opt/orvane", 0755);
  const std::string cmd = "mount --bind '" + r + "' /opt/orvane && exec '" + o.agent + "' -run >'" + r +
                          "/agent.log' 2>&1";
  const size_t before = server.Sessions(true).size();
  a->proc = std::make_unique<Child>(
      std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", cmd});
  auto ss = server.WaitForSessionsBlocking(before + 1, "extender-service", 30000ms);
  if (ss.size() < before + 1) fatal("the agent did not register: " + (*a->proc)->Output() + a->LogTail());
  a->session = ss.back();
  // the process is the agent itself now (sh has exec'd it)
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(a->Pid()) + "/exe", ec);
  if (ec || exe.filename() != std::filesystem::path(o.agent).filename()) {
    // (a wrapper such as a profiler: its figures are the wrapper's)
    std::printf("  note: process %d runs %s, not the agent program itself\n", a->Pid(), exe.c_str());
  }
  std::this_thread::sleep_for(500ms);  // start-up status and certificate storage
  return a;
}

std::string dialFailure(const sim::DialResult& r) {
  if (!r.status.empty()) return "refused: " + r.status;
  if (r.err) return r.err.Text();
  return "no data connection";
}

sim::DialResult dial(Agent& a, const std::string& target) {
  return await(a.session->Dial("", "tcp", target, sim::Millis(15000)), 20s, "dial");
}

// ---------------------------------------------------------------- figures

struct Figure {
  std::string name;
  double agent = 0, baseline = 0;
  std::string unit;
  std::string target;   // the goal, in words ("ratio >= 0.80"); empty: none
  std::string verdict;  // "ok" or "MISSED" when there is a goal
  std::string note;
  double ratio() const { return baseline > 0 ? agent / baseline : 0; }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  i = std::clamp<size_t>(i, 1, v.size()) - 1;
  return v[i];
}

std::string spread(const std::vector<double>& v) {
  if (v.size() < 2) return "";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return Sprintf("%.0f-%.0f", *lo, *hi);
}

// ---------------------------------------------------------------- throughput

enum class Dir { ToTarget, FromTarget };

struct Timed {
  Result<uint64_t> moved = uint64_t{0};
  Clock::time_point t1;  // when this pipe was done
};

awaitable<Timed> timed(TransportPtr t, Dir d, uint64_t n, Clock::time_point deadline) {
  Timed out;
  out.moved = d == Dir::ToTarget ? co_await PushBytes(t, n, deadline) : co_await PullBytes(t, n, deadline);
  out.t1 = Clock::now();
  co_return out;
}

// Moves `total` bytes in direction `d`, split evenly over the pipes, all at
// once; returns MB/s (10^6 bytes per second) over the whole.
double movePipes(const std::vector<TransportPtr>& pipes, Dir d, uint64_t total, const std::string& what) {
  const uint64_t each = total / pipes.size();
  const auto deadline = Clock::now() + 120s;
  std::vector<std::future<Timed>> futs;
  const auto start = Clock::now();
  for (const auto& t : pipes)
    futs.push_back(asio::co_spawn(t->GetStrand(), timed(t, d, each, deadline), asio::use_future));
  Clock::time_point end = start;
  for (auto& f : futs) {
    if (f.wait_until(deadline + 5s) != std::future_status::ready) fatal(what + ": no end in time");
    Timed r = f.get();
    if (!r.moved) fatal(what + ": " + r.moved.error().Text());
    if (*r.moved != each) fatal(Sprintf("%s: %d bytes arrived instead of %d", what, *r.moved, each));
    end = std::max(end, r.t1);
  }
  const double secs = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(each * pipes.size()) / secs / 1e6;
}

double gib(uint64_t bytes) { return static_cast<double>(bytes) / (1u << 30); }

// One transfer: its rate and what it cost the far end's process (the agent,
// or the baseline peer).
struct Run {
  double mbs = 0;
  double cpuPerGiB = 0;
  double switchesPerMiB = 0;
};

Run runBaseline(BaselineServer& bs, const std::string& caFile, int k, Dir d, uint64_t total) {
  Peer p = startPeer(bs, caFile, k, 120);
  Run r;
  r.mbs = movePipes(p.pipes, d, total, "baseline");
  // (the peer's figures include its start and its WebSocket opens)
  const auto cost = split(endPeer(p), ' ');
  r.cpuPerGiB = cost.size() > 0 ? std::stod(cost[0]) / gib(total) : 0;
  r.switchesPerMiB = cost.size() > 1 ? std::stod(cost[1]) / (gib(total) * 1024) : 0;
  return r;
}

Run runAgent(Agent& a, const std::string& target, int k, Dir d, uint64_t total) {
  std::vector<std::shared_ptr<sim::DataConn>> conns;
  std::vector<TransportPtr> pipes;
  for (int i = 0; i < k; ++i) {
    auto r = dial(a, target);
    if (!r.ok()) fatal("dial through the agent: " + dialFailure(r) + "\n" + a.LogTail());
    pipes.push_back(r.conn->Transport());
    conns.push_back(r.conn);
  }
  const double cpu0 = CpuSeconds(a.Pid());
  const long cs0 = ContextSwitches(a.Pid());
  Run r;
  r.mbs = movePipes(pipes, d, total, "through the agent");
  r.cpuPerGiB = (CpuSeconds(a.Pid()) - cpu0) / gib(total);
  r.switchesPerMiB = static_cast<double>(ContextSwitches(a.Pid()) - cs0) / (gib(total) * 1024);
  for (auto& c : conns) await(c->Close(0), 10s, "closing a data connection");
  return r;
}

// ---------------------------------------------------------------- dial latency

struct Latency {
  std::vector<double> agentMs, baselineMs;
};

awaitable<Result<std::vector<double>>> agentDials(std::shared_ptr<sim::AgentSession> s, std::string target, int n,
                                                  int warmup) {
  std::vector<double> ms;
  for (int i = 0; i < warmup + n; ++i) {
    const auto t0 = Clock::now();
    auto r = co_await s->Dial("", "tcp", target, sim::Millis(10000));
    const auto t1 = Clock::now();
    if (!r.ok()) co_return Errorf("dial %d: %s", i, dialFailure(r));
    if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    auto t = r.conn->Transport();
    (void)co_await asio::co_spawn(t->GetStrand(), Finish(t, Clock::now() + 10s), asio::use_awaitable);
    co_await r.conn->Close(0);
  }
  co_return ms;
}

std::vector<double> baselineDials(BaselineServer& bs, const std::string& caFile, const std::string& target, int n) {
  bs.drain = true;
  Child peer({self(), "--peer-dial", bs.URL(), caFile, target, std::to_string(n)});
  auto line = peer->ReadLine(150s);
  bs.drain = false;
  if (!line || line->rfind("LAT ", 0) != 0) fatal("baseline dials: " + line.value_or("no answer") + peer->Output());
  std::vector<double> ms;
  for (const auto& v : split(line->substr(4), ',')) ms.push_back(std::stod(v) / 1000.0);
  peer->Wait(10s);
  return ms;
}

// ---------------------------------------------------------------- open relays

struct Step {
  int relays = 0;
  long rssKiB = 0;
  int agentFds = 0, benchFds = 0;
  double seconds = 0;
};

struct RelayCount {
  std::vector<Step> steps;
  int failed = 0;
  std::string failure;
  long baseRss = 0;
  int baseFds = 0;
  int fdsAfterClose = -1;
  double closeSeconds = 0;
};

// Runs `workers` copies of `worker` on the runtime and waits for all of them
// (at most `limit`).
void runWorkers(int workers, const std::function<awaitable<void>()>& worker, std::chrono::seconds limit,
                const std::string& what) {
  std::vector<std::future<void>> fs;
  for (int w = 0; w < workers; ++w) fs.push_back(asio::co_spawn(platform::IoExecutor(), worker(), asio::use_future));
  const auto deadline = Clock::now() + limit;
  for (auto& f : fs) {
    if (f.wait_until(deadline) != std::future_status::ready)
      fatal(what + ": not done within " + std::to_string(limit.count()) + " s");
    f.get();
  }
}

// Opens relays [from, to) with `parallel` dials at a time, each moving
// `exchange` bytes each way once; the first failure stops the opening.
void openRelays(const std::shared_ptr<sim::AgentSession>& s, const std::string& target,
                std::vector<std::shared_ptr<sim::DataConn>>& conns, int from, int to, int parallel, uint64_t exchange,
                int& failed, std::string& failure) {
  std::atomic<int> next{from};
  std::atomic<int> nfailed{0};
  std::mutex mu;
  runWorkers(
      parallel,
      [&]() -> awaitable<void> {
        for (;;) {
          const int i = next++;
          if (i >= to || nfailed > 0) co_return;
          auto r = co_await s->Dial("", "tcp", target, sim::Millis(20000));
          Error e;
          if (!r.ok()) {
            e = Error::New("dial: " + dialFailure(r));
          } else if (exchange > 0) {
            auto t = r.conn->Transport();
            e = co_await asio::co_spawn(t->GetStrand(), Exchange(t, exchange, Clock::now() + 20s), asio::use_awaitable);
          }
          if (e) {
            {
              std::lock_guard lk(mu);
              if (nfailed++ == 0) failure = Sprintf("relay %d: %v", i, e);
            }
            if (r.conn) co_await r.conn->Close(0);
            co_return;
          }
          conns[static_cast<size_t>(i)] = r.conn;
        }
      },
      240s, Sprintf("opening relays %d to %d", from, to));
  failed = nfailed;
}

// Ends every relay the way a server does (end of stream, the far end's end
// of stream, close), `parallel` at a time.
void closeRelays(std::vector<std::shared_ptr<sim::DataConn>>& conns, int parallel) {
  std::atomic<size_t> next{0};
  runWorkers(
      parallel,
      [&]() -> awaitable<void> {
        for (;;) {
          const size_t i = next++;
          if (i >= conns.size()) co_return;
          auto c = std::move(conns[i]);
          if (!c) continue;
          auto t = c->Transport();
          (void)co_await asio::co_spawn(t->GetStrand(), Finish(t, Clock::now() + 10s), asio::use_awaitable);
          co_await c->Close(0);
        }
      },
      240s, "closing the relays");
}

RelayCount runRelayCount(Agent& a, const std::string& target, const Options& o) {
  RelayCount rc;
  rc.baseRss = RssKiB(a.Pid());
  rc.baseFds = OpenFds(a.Pid());
  const int maxRelays = o.relays.empty() ? 0 : o.relays.back();
  std::vector<std::shared_ptr<sim::DataConn>> conns(static_cast<size_t>(maxRelays));
  int failed = 0;
  std::string failure;
  int open = 0;
  for (int n : o.relays) {
    const auto t0 = Clock::now();
    openRelays(a.session, target, conns, open, n, 32, o.exchangeKiB * 1024, failed, failure);
    Step st;
    st.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed > 0) {
      rc.failed = failed;
      rc.failure = failure;
      break;
    }
    open = n;
    std::this_thread::sleep_for(1s);  // let the agent settle (log lines, freed buffers)
    st.relays = n;
    st.rssKiB = RssKiB(a.Pid());
    st.agentFds = OpenFds(a.Pid());
    st.benchFds = OpenFds(::getpid());
    rc.steps.push_back(st);
    std::printf("  %5d relays open: agent RSS %ld KiB, agent fds %d, benchmark fds %d (%.1f s)\n", n, st.rssKiB,
                st.agentFds, st.benchFds, st.seconds);
    std::fflush(stdout);
  }
  if (o.holdSeconds > 0) {
    std::printf("  holding the relays open for %d s (agent pid %d)\n", o.holdSeconds, a.Pid());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
  }
  const auto c0 = Clock::now();
  closeRelays(conns, 64);
  // the agent lets go of both descriptors of every relay
  const auto limit = Clock::now() + 60s;
  while (Clock::now() < limit && OpenFds(a.Pid()) > rc.baseFds) std::this_thread::sleep_for(50ms);
  rc.fdsAfterClose = OpenFds(a.Pid());
  rc.closeSeconds = std::chrono::duration<double>(Clock::now() - c0).count();
  return rc;
}

// ---------------------------------------------------------------- UDP

struct UdpLoad {
  uint64_t sent = 0, echoed = 0;
  Clock::time_point last{};  // when the last echo arrived
  std::string failure;
};

// Keeps `window` datagrams in flight on every key of `keys` through one UDP
// data connection, each echo answered by the next datagram on its key, until
// `stopAt`; then collects the echoes still on their way (a lost datagram
// costs the last read's time-out, not the rate).
awaitable<UdpLoad> udpLoad(std::shared_ptr<sim::DataConn> c, std::vector<std::string> keys, int window, size_t bytes,
                           Clock::time_point stopAt) {
  UdpLoad out;
  const std::string payload(Pattern().substr(0, bytes));
  for (int w = 0; w < window; ++w) {
    for (const auto& k : keys) {
      if (Error e = co_await c->WriteDatagram(k, payload)) {
        out.failure = "sending: " + e.Text();
        co_return out;
      }
      ++out.sent;
    }
  }
  const std::set<std::string> known(keys.begin(), keys.end());
  while (out.echoed < out.sent) {
    const bool more = Clock::now() < stopAt;
    auto d = co_await c->ReadDatagram(sim::Millis(more ? 5000 : 1000));
    if (d.err) {
      if (more) out.failure = "reading: " + d.err.Text();
      break;
    }
    if (!known.count(d.key) || d.payload != payload) {
      out.failure = Sprintf("unexpected datagram: key %q, %d bytes", d.key, d.payload.size());
      break;
    }
    ++out.echoed;
    out.last = Clock::now();
    if (more) {
      if (Error e = co_await c->WriteDatagram(d.key, payload)) {
        out.failure = "sending: " + e.Text();
        break;
      }
      ++out.sent;
    }
  }
  co_return out;
}

struct UdpRun {
  double perSecond = 0;  // echoed datagrams per second
  double cpuUs = 0;      // agent CPU per echoed datagram, microseconds
  uint64_t sent = 0, echoed = 0;
};

// `conns` UDP relays to the echo, `flows` keys on each with `window`
// datagrams in flight per key, for --udp-seconds.
UdpRun runUdp(Agent& a, const std::string& echo, int conns, int flows, int window, const Options& o) {
  std::vector<std::shared_ptr<sim::DataConn>> cs;
  for (int i = 0; i < conns; ++i) {
    auto r = await(a.session->Dial("", "udp", echo, sim::Millis(15000)), 20s, "UDP dial");
    if (!r.ok()) fatal("UDP dial through the agent: " + dialFailure(r) + "\n" + a.LogTail());
    cs.push_back(r.conn);
  }
  const double cpu0 = CpuSeconds(a.Pid());
  const auto start = Clock::now();
  const auto stopAt = start + std::chrono::milliseconds(static_cast<int64_t>(o.udpSeconds * 1000));
  std::vector<std::future<UdpLoad>> futs;
  for (int i = 0; i < conns; ++i) {
    std::vector<std::string> keys;
    // flow keys as the server would name the client side of each flow
    for (int f = 0; f < flows; ++f) keys.push_back(Sprintf("198.18.%d.%d:%d", i / 250, i % 250 + 1, 20000 + f));
    auto c = cs[static_cast<size_t>(i)];
    futs.push_back(asio::co_spawn(c->Transport()->GetStrand(), udpLoad(c, std::move(keys), window, o.udpBytes, stopAt),
                                  asio::use_future));
  }
  UdpRun run;
  Clock::time_point last = start;
  for (auto& f : futs) {
    if (f.wait_until(stopAt + 60s) != std::future_status::ready) fatal("UDP load: no end in time");
    UdpLoad l = f.get();
    if (!l.failure.empty()) fatal("UDP load through the agent: " + l.failure + "\n" + a.LogTail());
    run.sent += l.sent;
    run.echoed += l.echoed;
    last = std::max(last, l.last);
  }
  const double secs = std::chrono::duration<double>(last - start).count();
  run.perSecond = secs > 0 ? static_cast<double>(run.echoed) / secs : 0;
  run.cpuUs = run.echoed ? (CpuSeconds(a.Pid()) - cpu0) * 1e6 / static_cast<double>(run.echoed) : 0;
  for (auto& c : cs) await(c->Close(0), 10s, "closing a UDP relay");
  return run;
}

// ---------------------------------------------------------------- soak

struct Sample {
  double seconds = 0;  // since the start of the soak
  long rssKiB = 0;
  int fds = 0;
  int waveSize = 0;  // relays of the wave that had just ended
};

// Least-squares slope of y over x; 0 with fewer than two points.
double slope(const std::vector<std::pair<double, double>>& pts) {
  if (pts.size() < 2) return 0;
  double mx = 0, my = 0;
  for (const auto& [x, y] : pts) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(pts.size());
  my /= static_cast<double>(pts.size());
  double sxy = 0, sxx = 0;
  for (const auto& [x, y] : pts) {
    sxy += (x - mx) * (y - my);
    sxx += (x - mx) * (x - mx);
  }
  return sxx > 0 ? sxy / sxx : 0;
}

// The growth of memory and descriptors per hour, fitted over the samples.
std::string growth(const std::vector<Sample>& ss) {
  std::vector<std::pair<double, double>> r, f;
  for (const auto& s : ss) {
    r.emplace_back(s.seconds / 3600, static_cast<double>(s.rssKiB));
    f.emplace_back(s.seconds / 3600, static_cast<double>(s.fds));
  }
  return Sprintf("RSS %+.0f KiB/h, descriptors %+.1f /h", slope(r), slope(f));
}

// Waves of relays (the sizes of --relays in turn, up to the largest) opened
// and closed again for `soakMinutes`. Every 10 s the agent's memory and
// descriptors are sampled, at the end of the wave running then (all of its
// relays closed, so that the samples compare like with like); their growth
// per hour is fitted over the samples after the first round of waves (the
// allocator's warm-up) and over the second half of the soak alone.
int runSoak(sim::Server& server, const std::string& target, const Options& o) {
  auto agent = startAgent(server, o);
  const int pid = agent->Pid();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::minutes(o.soakMinutes);
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  const long rss0 = RssKiB(pid);
  const int fds0 = OpenFds(pid);
  std::string sizes;
  for (int n : o.relays) sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
  std::printf(
      "soak: %d min of relay waves (%s relays, %llu KiB each way through each), agent pid %d, "
      "RSS %ld KiB, %d descriptors at the start\n",
      o.soakMinutes, sizes.c_str(), static_cast<unsigned long long>(o.exchangeKiB), pid, rss0, fds0);
  std::fflush(stdout);

  std::vector<Sample> samples;
  double lastSample = 0;
  int waves = 0, failedWaves = 0, worstFds = fds0, leftOpen = 0;
  long long relaysOpened = 0;
  double warmEnd = 0;  // end of the first round of waves
  std::string failure;
  while (Clock::now() < end) {
    const int n = o.relays[static_cast<size_t>(waves) % o.relays.size()];
    std::vector<std::shared_ptr<sim::DataConn>> conns(static_cast<size_t>(n));
    int failed = 0;
    std::string why;
    openRelays(agent->session, target, conns, 0, n, 32, o.exchangeKiB * 1024, failed, why);
    relaysOpened += std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c != nullptr; });
    closeRelays(conns, 64);
    // every descriptor of the wave must be let go of
    const auto limit = Clock::now() + 60s;
    while (Clock::now() < limit && OpenFds(pid) > fds0) std::this_thread::sleep_for(50ms);
    ++waves;
    if (static_cast<size_t>(waves) == o.relays.size()) warmEnd = since();
    if (failed > 0) {
      ++failedWaves;
      if (failure.empty()) failure = Sprintf("wave %d: %d of %d relays failed, first: %s", waves, failed, n, why);
      std::printf("  wave %d: %d relays failed to open: %s\n", waves, failed, why.c_str());
    }
    if (::kill(pid, 0) != 0) fatal("the agent ended during the soak:\n" + agent->LogTail());
    const int fds = OpenFds(pid);
    worstFds = std::max(worstFds, fds);
    leftOpen = fds - fds0;
    if (since() - lastSample >= 10 || Clock::now() >= end) {
      lastSample = since();
      samples.push_back({lastSample, RssKiB(pid), fds, n});
      std::printf("  %6.0f s: wave %d (%d relays) done, agent RSS %ld KiB, %d descriptors\n", lastSample, waves, n,
                  samples.back().rssKiB, fds);
      std::fflush(stdout);
    }
  }

  std::vector<Sample> afterWarm, secondHalf;
  const double half = since() / 2;
  for (const auto& s : samples) {
    if (s.seconds > warmEnd) afterWarm.push_back(s);
    if (s.seconds >= half) secondHalf.push_back(s);
  }
  std::printf("\nsoak: %d waves in %.1f min, %lld relays opened and closed, %d wave(s) with failures\n", waves,
              since() / 60, relaysOpened, failedWaves);
  if (!failure.empty()) std::printf("  first failure: %s\n", failure.c_str());
  std::printf("  agent RSS %ld KiB at the start, %ld KiB after the last wave, peak %ld KiB\n", rss0,
              samples.empty() ? 0L : samples.back().rssKiB, StatusKiB(pid, "VmHWM"));
  std::printf("  agent descriptors %d at the start, %d after the last wave, at most %d after any wave\n", fds0,
              fds0 + leftOpen, worstFds);
  // Memory after a wave depends on the wave's size (the allocator keeps the
  // pages a large wave used), so growth is fitted over the samples taken
  // after waves of one size at a time: mixing sizes fits the pattern of the
  // waves, not a leak.
  auto report = [](const char* what, const std::vector<Sample>& all) {
    std::vector<int> sizes;
    for (const auto& s : all) {
      if (std::find(sizes.begin(), sizes.end(), s.waveSize) == sizes.end()) sizes.push_back(s.waveSize);
    }
    std::sort(sizes.begin(), sizes.end());
    for (int size : sizes) {
      std::vector<Sample> ss;
      std::copy_if(all.begin(), all.end(), std::back_inserter(ss), [&](const Sample& s) { return s.waveSize == size; });
      if (ss.size() < 3) {
        std::printf("  growth per hour, %s, after %d-relay waves: too few samples (soak longer)\n", what, size);
      } else {
        std::printf("  growth per hour, %s, after %d-relay waves (%zu samples, %.0f-%.0f s): %s\n", what, size,
                    ss.size(), ss.front().seconds, ss.back().seconds, growth(ss).c_str());
      }
    }
  };
  report("after the first round of waves", afterWarm);
  report("second half", secondHalf);
  const bool clean = failedWaves == 0 && leftOpen <= 0;
  std::printf("soak %s\n", clean ? "ok: every wave opened and closed cleanly"
                                 : "FAILED: relays failed to open or descriptors were left open");
  std::fflush(stdout);
  return clean ? 0 : 1;
}

// ---------------------------------------------------------------- report

void printTable(const std::vector<Figure>& figs) {
  std::printf("\n%-44s %14s %14s %8s  %s\n", "figure", "agent", "baseline", "ratio", "goal");
  std::printf("%s\n", std::string(94, '-').c_str());
  for (const auto& f : figs) {
    const std::string verdict = f.target.empty() ? "" : f.target + " " + f.verdict;
    auto num = [&](double v) {
      const std::string n = f.unit.empty() || v >= 1000 ? Sprintf("%.0f", v) : Sprintf("%.2f", v);
      return f.unit.empty() ? n : n + " " + f.unit;
    };
    const std::string a = f.agent > 0 ? num(f.agent) : "-";
    const std::string b = f.baseline > 0 ? num(f.baseline) : "-";
    const std::string r = f.baseline > 0 ? Sprintf("%.2f", f.ratio()) : "-";
    std::printf("%-44s %14s %14s %8s  %s\n", f.name.c_str(), a.c_str(), b.c_str(), r.c_str(), verdict.c_str());
    if (!f.note.empty()) std::printf("    %s\n", f.note.c_str());
  }
  std::printf("%s\n", std::string(94, '-').c_str());
  std::printf(
      "ratio = agent / baseline, for orientation only (the yardstick of throughput and dial figures is\n"
      "the Go reference agent, measured by perfkit). Baselines: throughput, the same bytes over direct TLS\n"
      "WebSockets between the same server side and a peer process (on this program's own runtime); dial,\n"
      "a TCP connect to the same target and a TLS WebSocket open done directly by a peer process.\n"
      "MB/s = 10^6 bytes per second.\n");
  std::fflush(stdout);
}

int run(const Options& o) {
  // nothing here goes through a proxy
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(v);
  logging::SetLoggingLevel("ERROR");
  if (::geteuid() != 0) fatal("the agent runs in a private mount namespace: run this as root");
  if (::access(o.agent.c_str(), X_OK) != 0) fatal("no agent program at " + o.agent);
  if (o.agent.find('\'') != std::string::npos) fatal("the agent's path must not contain a quote");

  Child targetProc({self(), "--target"});
  auto portLine = targetProc->ReadLine(10s);
  if (!portLine || portLine->rfind("PORT ", 0) != 0) fatal("target server: " + targetProc->Output());
  const std::string target = "127.0.0.1:" + portLine->substr(5);

  auto started = sim::Server::Start({});
  if (!started) fatal("server-sim: " + started.error().Text());
  auto& server = **started;
  sim::RegistrationPolicy pol;
  pol.clientID = "agent-bench";
  pol.clientSecret = "bench-secret";
  server.SetRegistrationPolicy(pol);
  if (o.soakMinutes > 0) {
    const int rc = runSoak(server, target, o);
    server.Stop();
    return rc;
  }
  testsupport::TempDir work;
  const std::string caFile = work.file("ca.crt");
  testsupport::WriteFile(caFile, server.Pki().caCertPEM);
  auto bs = BaselineServer::Start(server.Pki());

  std::printf("relay benchmarks: agent %s (its own process), %u cores, %d repeat(s)\n", o.agent.c_str(),
              std::thread::hardware_concurrency(), o.repeat);
  std::fflush(stdout);
  std::vector<Figure> figs;
  const uint64_t total = o.mib << 20;

  if (o.wants("single") || o.wants("parallel") || o.wants("dial")) {
    auto agent = startAgent(server, o);
    for (const auto& [label, k] : std::vector<std::pair<std::string, int>>{{"single", 1}, {"parallel", o.parallel}}) {
      if (!o.wants(label)) continue;
      for (Dir d : {Dir::ToTarget, Dir::FromTarget}) {
        const std::string dirName = d == Dir::ToTarget ? "server->target" : "target->server";
        std::vector<Run> base, through;
        for (int rep = 0; rep < o.repeat; ++rep) {
          // alternating, so that a disturbance of the machine hits both
          base.push_back(runBaseline(*bs, caFile, k, d, total));
          through.push_back(runAgent(*agent, target, k, d, total));
          std::printf("  %s %s, run %d: agent %.1f MB/s, baseline %.1f MB/s\n", label.c_str(), dirName.c_str(), rep + 1,
                      through.back().mbs, base.back().mbs);
          std::fflush(stdout);
        }
        auto pick = [](const std::vector<Run>& v, double Run::*m) {
          std::vector<double> out;
          for (const auto& r : v) out.push_back(r.*m);
          return out;
        };
        Figure f;
        f.name = Sprintf("%s %s (%d MiB)", k == 1 ? "1 relay" : Sprintf("%d relays", k), dirName, o.mib);
        f.agent = median(pick(through, &Run::mbs));
        f.baseline = median(pick(base, &Run::mbs));
        f.unit = "MB/s";
        f.note = o.repeat > 1 ? Sprintf("median of %d runs (agent %s, baseline %s MB/s); ", o.repeat,
                                        spread(pick(through, &Run::mbs)), spread(pick(base, &Run::mbs)))
                              : std::string();
        f.note += Sprintf("per GiB: agent %.2f CPU s, %.0f context switches; baseline peer %.2f CPU s, %.0f",
                          median(pick(through, &Run::cpuPerGiB)), 1024 * median(pick(through, &Run::switchesPerMiB)),
                          median(pick(base, &Run::cpuPerGiB)), 1024 * median(pick(base, &Run::switchesPerMiB)));
        figs.push_back(f);
      }
    }
    if (o.wants("dial")) {
      const int warmup = 20;
      auto ms = await(agentDials(agent->session, target, o.dials, warmup), 300s, "agent dials");
      if (!ms) fatal(ms.error().Text() + "\n" + agent->LogTail());
      auto base = baselineDials(*bs, caFile, target, o.dials + warmup);
      base.erase(base.begin(), base.begin() + warmup);
      for (double q : {0.5, 0.99}) {
        Figure f;
        f.name = Sprintf("dial latency p%d (%d dials)", static_cast<int>(q * 100), o.dials);
        f.agent = percentile(*ms, q);
        f.baseline = percentile(base, q);
        f.unit = "ms";
        if (q == 0.5) {
          f.note =
              "agent: dial request to dial reply, seen by the server; baseline: TCP connect + TLS WebSocket "
              "open from a peer process";
        }
        figs.push_back(f);
      }
    }
    std::printf("  agent: %d descriptors, RSS %ld KiB after these runs\n", OpenFds(agent->Pid()), RssKiB(agent->Pid()));
  }

  if (o.wants("udp")) {
    Child echoProc({self(), "--udp-echo"});
    auto echoPort = echoProc->ReadLine(10s);
    if (!echoPort || echoPort->rfind("PORT ", 0) != 0) fatal("UDP echo: " + echoProc->Output());
    const std::string echo = "127.0.0.1:" + echoPort->substr(5);
    auto agent = startAgent(server, o);
    const long idleRss = RssKiB(agent->Pid());
    for (const auto& [conns, flows] : std::vector<std::pair<int, int>>{{1, 1}, {o.udpConns, o.udpFlows}}) {
      const int window = std::max(1, o.udpInflight / flows);
      const UdpRun r = runUdp(*agent, echo, conns, flows, window, o);
      Figure f;
      f.name = conns * flows == 1 ? Sprintf("UDP, 1 flow (%d-byte datagrams)", o.udpBytes)
                                  : Sprintf("UDP, %d flows over %d relays", conns * flows, conns);
      f.agent = r.perSecond;
      f.unit = "dgram/s";
      f.note = Sprintf(
          "echoed datagrams per second (each through the agent both ways), %d in flight per flow; "
          "agent CPU %.1f us per echoed datagram; %d of %d came back",
          window, r.cpuUs, r.echoed, r.sent);
      figs.push_back(f);
      std::printf("  %s: %.0f echoed datagrams/s\n", f.name.c_str(), r.perSecond);
      std::fflush(stdout);
    }
    // what the flows held is handed back to the system once they have ended
    // (the allocator is looked at a second after the last one)
    const long closedRss = RssKiB(agent->Pid());
    std::this_thread::sleep_for(3s);
    std::printf("  agent RSS %ld KiB before the UDP relays, %ld KiB as they closed, %ld KiB 3 s later\n", idleRss,
                closedRss, RssKiB(agent->Pid()));
  }

  if (o.wants("relays") && !o.relays.empty()) {
    // a fresh agent: its memory is the relays' alone
    auto agent = startAgent(server, o);
    std::printf("  open relays (each moved %llu KiB each way once), keep-alive off:\n",
                static_cast<unsigned long long>(o.exchangeKiB));
    RelayCount rc = runRelayCount(*agent, target, o);
    Figure f;
    f.name = "open relays in one agent";
    f.agent = rc.steps.empty() ? 0 : rc.steps.back().relays;
    f.unit = "";
    f.target = ">= " + std::to_string(o.relays.back());
    f.verdict = !rc.failed && f.agent >= o.relays.back() && rc.fdsAfterClose <= rc.baseFds ? "ok" : "MISSED";
    f.note = rc.failed ? Sprintf("%d dial(s) failed: %s", rc.failed, rc.failure)
                       : Sprintf("agent descriptors %d -> %d open -> %d after closing (%.1f s)", rc.baseFds,
                                 rc.steps.empty() ? 0 : rc.steps.back().agentFds, rc.fdsAfterClose, rc.closeSeconds);
    figs.push_back(f);
    if (rc.steps.size() >= 2) {
      const auto& first = rc.steps.front();
      const auto& last = rc.steps.back();
      const double slope = static_cast<double>(last.rssKiB - first.rssKiB) / (last.relays - first.relays);
      std::string steps = Sprintf("0->%d: %.1f", first.relays,
                                  static_cast<double>(first.rssKiB - rc.baseRss) / first.relays);
      bool linear = true;
      for (size_t i = 1; i < rc.steps.size(); ++i) {
        const double s = static_cast<double>(rc.steps[i].rssKiB - rc.steps[i - 1].rssKiB) /
                         (rc.steps[i].relays - rc.steps[i - 1].relays);
        steps += Sprintf(", %d->%d: %.1f", rc.steps[i - 1].relays, rc.steps[i].relays, s);
        if (std::abs(s - slope) > 0.2 * slope) linear = false;
      }
      Figure m;
      m.name = Sprintf("agent memory per relay (%d->%d)", first.relays, last.relays);
      m.agent = slope;
      m.unit = "KiB";
      m.target = "< 160 KiB, linear";
      m.verdict = slope < 160 && linear ? "ok" : "MISSED";
      m.note = Sprintf("KiB per relay by step: %s; %s; RSS %d KiB idle, %d KiB at %d", steps,
                       linear ? "linear (every step within 20% of the slope)" : "NOT linear", rc.baseRss, last.rssKiB,
                       last.relays);
      figs.push_back(m);
    }
    if (rc.failed) {
      printTable(figs);
      fatal("not every relay opened");
    }
  }

  printTable(figs);
  bs->Stop();
  server.Stop();
  return 0;
}

}  // namespace
}  // namespace orv::bench

int main(int argc, char** argv) {
  using namespace orv::bench;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--target") return RunTarget(argc, argv);
  if (mode == "--peer") return RunPeer(argc, argv);
  if (mode == "--peer-dial") return RunPeerDial(argc, argv);
  if (mode == "--udp-echo") return RunUdpEcho(argc, argv);

  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_relay: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--quick") {
      o.mib = 64;
      o.dials = 200;
      o.relays = {250, 500, 1000, 2000};
      o.repeat = 1;
      o.udpSeconds = 2;
    } else if (a == "--mib") {
      o.mib = std::stoull(val());
    } else if (a == "--parallel") {
      o.parallel = std::stoi(val());
    } else if (a == "--dials") {
      o.dials = std::stoi(val());
    } else if (a == "--relays") {
      o.relays.clear();
      for (const auto& s : split(val(), ',')) o.relays.push_back(std::stoi(s));
      std::sort(o.relays.begin(), o.relays.end());
    } else if (a == "--exchange-kib") {
      o.exchangeKiB = std::stoull(val());
    } else if (a == "--repeat") {
      o.repeat = std::max(1, std::stoi(val()));
    } else if (a == "--only") {
      for (const auto& s : split(val(), ',')) o.only.insert(s);
    } else if (a == "--agent") {
      o.agent = val();
    } else if (a == "--hold") {
      o.holdSeconds = std::clamp(std::stoi(val()), 0, 600);
    } else if (a == "--udp-relays") {
      o.udpConns = std::stoi(val());
    } else if (a == "--udp-flows") {
      o.udpFlows = std::stoi(val());
    } else if (a == "--udp-inflight") {
      o.udpInflight = std::stoi(val());
    } else if (a == "--udp-bytes") {
      o.udpBytes = std::stoul(val());
    } else if (a == "--udp-seconds") {
      o.udpSeconds = std::stod(val());
    } else if (a == "--soak") {
      o.soakMinutes = std::stoi(val());
    } else {
      std::fprintf(
          stderr,
          "usage: bench_relay [--quick] [--mib N] [--parallel N] [--dials N] [--relays a,b,c] "
          "[--exchange-kib N] [--repeat N] [--only single,parallel,dial,udp,relays] [--agent PATH] [--hold S]\n"
          "       [--udp-relays N] [--udp-flows N] [--udp-inflight N] [--udp-bytes N] [--udp-seconds S]\n"
          "       bench_relay --soak MINUTES [--relays a,b,c] [--exchange-kib N] [--agent PATH]\n");
      return 2;
    }
  }
  if (o.parallel < 1 || o.dials < 1 || o.mib < 1 || o.udpConns < 1 || o.udpFlows < 1 || o.udpInflight < 1 ||
      o.udpSeconds <= 0 || o.udpSeconds > 600 || o.soakMinutes < 0 || o.soakMinutes > 24 * 60 || o.udpBytes < 1 ||
      o.udpBytes > 8192 || o.relays.empty()) {
    std::fprintf(stderr,
                 "bench_relay: counts must be positive (UDP runs up to 600 s and 8192-byte datagrams, "
                 "soaks up to 24 h)\n");
    return 2;
  }
  return run(o);
}
