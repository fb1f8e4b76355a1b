// Name look-ups with the system's own getaddrinfo against a DNS server of the
// test's own that never answers (but for one name): the program runs in a
// private mount namespace (it starts itself again under unshare(1) when run
// in the host's) in which /etc/resolv.conf names that server on 127.0.0.x and
// /etc/hosts and /etc/nsswitch.conf are the test's. The host's files are
// never touched.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "misc/strings.hpp"
#include "netx/dial.hpp"
#include "netx/lookup.hpp"
#include "platform/runtime.hpp"
#include "fake_resolver.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using netx::LookupLane;
using testsupport::WaitFor;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

std::string mountNamespace() {
  char ns[64] = {};
  return ::readlink("/proc/self/ns/mnt", ns, sizeof ns - 1) > 0 ? ns : "";
}

// Whether this process runs in a mount namespace of its own, made by
// unshare(1) when it started itself again (main): the namespace it started
// from is in the environment.
bool inPrivateMountNamespace() {
  const char* from = std::getenv("ORV_LOOKUP_NS_FROM");
  const std::string self = mountNamespace();
  return from && *from && !self.empty() && self != from;
}

// A DNS server on 127.0.0.x:53 that answers only "server.test" (A
// 127.0.0.1, no AAAA) and stays silent on every other query, which it
// records.
class SilentDns {
 public:
  bool Start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // an address of its own in 127.0.0.0/8, clear of other tests' servers
    for (int i = 0; i < 64; ++i) {
      addr_ = "127.53." + std::to_string((::getpid() + i) % 250 + 1) + "." + std::to_string(i % 250 + 2);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      ::inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        thread_ = std::thread([this] { serve(); });
        return true;
      }
    }
    return false;
  }
  ~SilentDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Address() const { return addr_; }
  std::set<std::string> NamesAsked() {
    std::lock_guard lk(m_);
    return names_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      // the question: labels from byte 12, then type and class
      std::string name;
      size_t i = 12;
      while (i < size_t(n) && q[i] != 0 && i + 1 + q[i] <= size_t(n)) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
        i += 1 + q[i];
      }
      if (i + 5 > size_t(n)) continue;
      const unsigned qtype = q[i + 1] << 8 | q[i + 2];
      const size_t questionEnd = i + 5;
      {
        std::lock_guard lk(m_);
        names_.insert(name);
      }
      if (name != "server.test") continue;  // silence
      std::vector<unsigned char> a(q, q + questionEnd);
      a[2] = 0x81;  // a response, recursion desired
      a[3] = 0x80;  // recursion available, no error
      a[6] = 0;
      a[7] = qtype == 1 ? 1 : 0;  // one answer for A, none (no data) for AAAA
      a[8] = a[9] = a[10] = a[11] = 0;
      if (qtype == 1) {
        const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        a.insert(a.end(), rr, rr + sizeof rr);
      }
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int fd_ = -1;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::set<std::string> names_;
};

// The test's own hosts file: its order of addresses is what getaddrinfo
// sorts.
constexpr const char* kHosts =
    "127.0.0.1\tlocalhost\n"
    "::1\tlocalhost ip6-localhost\n"
    "# a comment line\n"
    "127.0.0.9   good.test   Good-Alias.test   # trailing comment\n"
    "::1 mixed.test\n"
    "127.0.0.7 mixed.test\n"
    "127.0.0.2 mixed.test\n"
    "not-an-address broken.test\n"
    "127.0.0.3 twice.test\n"
    "127.0.0.4 twice.test\n";

SilentDns* dns = nullptr;

class LookupNsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!inPrivateMountNamespace()) return;
    dns = new SilentDns();
    ASSERT_TRUE(dns->Start()) << "no UDP port 53 on 127.53.0.0/16";
    dir_ = new testsupport::TempDir();
    // each look-up of a silent name waits 20 s: longer than the agent's
    // limit, as with an unreachable server
    testsupport::WriteFile(dir_->file("resolv.conf"),
                           "nameserver " + dns->Address() + "\noptions timeout:20 attempts:1\n");
    testsupport::WriteFile(dir_->file("hosts"), kHosts);
    testsupport::WriteFile(dir_->file("nsswitch.conf"), "hosts: files dns\n");
    for (const char* f : {"resolv.conf", "hosts", "nsswitch.conf"}) {
      const std::string target = std::string("/etc/") + f;
      ASSERT_EQ(::mount(dir_->file(f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
          << "bind " << target << ": " << std::strerror(errno);
    }
  }
  void SetUp() override {
    if (!inPrivateMountNamespace())
      GTEST_SKIP() << "needs a private mount namespace (run as root: it starts unshare(1))";
    ASSERT_NE(dns, nullptr);
  }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* LookupNsTest::dir_ = nullptr;

// getaddrinfo's own answer, with the flags of the agent's look-ups.
std::vector<std::string> systemAnswer(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), "80", &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof(sockaddr_in6)));
    out.push_back(netx::EndpointText(ep));
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<std::string> texts(const Endpoints& eps) {
  std::vector<std::string> out;
  for (const auto& ep : eps) out.push_back(netx::EndpointText(ep));
  return out;
}

std::future<Result<Endpoints>> lookUp(const std::string& host, LookupLane lane = LookupLane::Dial) {
  return testsupport::StartLookup(host, "80", lane);
}

TEST_F(LookupNsTest, HostsFileNamesGetGetaddrinfosAnswerWithoutTheResolver) {
  std::set<std::string> fromFile;
  for (const char* name : {"localhost", "good.test", "GOOD-ALIAS.test", "mixed.test", "twice.test", "ip6-localhost"}) {
    SCOPED_TRACE(name);
    const auto want = systemAnswer(name);
    // none for a family this host does not use (AI_ADDRCONFIG): getaddrinfo
    // then asked the DNS server, and so does the agent
    if (want.empty()) continue;
    fromFile.insert(misc::ToLowerASCII(name));
    auto f = lookUp(name);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(texts(*got), want);
  }
  for (const auto& asked : dns->NamesAsked()) EXPECT_FALSE(fromFile.count(asked)) << asked << " went to the DNS server";
}

size_t countEntries(const char* dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t residentKiB() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

TEST_F(LookupNsTest, ABurstOfDialsBySilentNamesDelaysNoOtherLookUp) {
  // both lanes' threads exist before the baseline
  for (auto lane : {LookupLane::Dial, LookupLane::Control}) {
    auto f = lookUp("server.test", lane);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(f.get());
  }
  asio::io_context io;
  // the address that the hosts file gives good.test
  asio::ip::tcp::acceptor target(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.9"), 0));
  const std::string port = std::to_string(target.local_endpoint().port());
  ASSERT_TRUE(WaitFor([] { return netx::LookupLaneStateOf(LookupLane::Dial).held == 0; }, 10s));
  const size_t fds = countEntries("/proc/self/fd"), threads = countEntries("/proc/self/task"), rss = residentKiB();

  constexpr int kBurst = 64;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Result<asio::ip::tcp::socket>>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(asio::co_spawn(platform::NextExecutor(),
                                   netx::ConnectTCP("burst-" + std::to_string(i) + ".test", port), asio::use_future));
  }
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(burst[i].wait_for(netx::kLookupTimeout + 10s), std::future_status::ready);
    auto r = burst[i].get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "dial tcp: lookup burst-" + std::to_string(i) + ".test: i/o timeout");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, netx::kLookupTimeout + 8s) << "the burst outlasted its limit";

  // right after the burst (the resolver's threads still wait for the silent
  // server): each of these is answered at once
  struct Case {
    const char* what;
    std::string host;
    LookupLane lane;
  };
  const Case cases[] = {
      {"a name from the hosts file", "good.test", LookupLane::Dial},
      {"an address literal", "127.0.0.1", LookupLane::Dial},
      {"the control sessions' look-up", "server.test", LookupLane::Control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t0 = std::chrono::steady_clock::now();
    auto f = lookUp(c.host, c.lane);
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << "waited behind the burst";
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  // a dial by a name of the hosts file connects at once
  auto dial = asio::co_spawn(platform::NextExecutor(), netx::ConnectTCP("good.test", port), asio::use_future);
  ASSERT_EQ(dial.wait_for(3s), std::future_status::ready);
  auto sock = dial.get();
  ASSERT_TRUE(sock) << sock.error().Text();
  EXPECT_EQ(netx::RemoteAddrText(*sock), "127.0.0.9:" + port);
  sock->close();

  // the threads come back once the resolver gives up on the silent server:
  // only the look-ups they had taken reached it, the abandoned ones never ran
  ASSERT_TRUE(WaitFor([] { return netx::LookupLaneStateOf(LookupLane::Dial).held == 0; }, 60s))
      << netx::LookupLaneStateOf(LookupLane::Dial).held << " look-ups still held";
  size_t asked = 0;
  for (const auto& n : dns->NamesAsked()) asked += n.starts_with("burst-");
  EXPECT_LE(asked, size_t(netx::kDialLookupThreads));
  EXPECT_TRUE(WaitFor([&] { return countEntries("/proc/self/fd") <= fds; }, 10s))
      << countEntries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  EXPECT_LT(residentKiB(), rss + 32 * 1024) << "resident memory grew from " << rss << " KiB";
}

}  // namespace
}  // namespace orv

// Runs the tests in a private mount namespace: started in the host's (as
// root), the program starts itself again under unshare(1).
int main(int argc, char** argv) {
  if (::geteuid() == 0 && !std::getenv("ORV_LOOKUP_NS_FROM")) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      ::setenv("ORV_LOOKUP_NS_FROM", orv::mountNamespace().c_str(), 1);
      std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--mount"),
                                 const_cast<char*>("--propagation"), const_cast<char*>("private"), self};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execvp("unshare", args.data());
      std::perror("unshare");
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
