// The far ends of the benchmark connections, each run as a child process of
// the benchmark: the TCP target and the UDP echo behind the agent, and the
// baseline peer that talks WebSocket straight to the server side.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "logging/logging.hpp"
#include "netx/dial.hpp"
#include "netx/tls.hpp"
#include "netx/ws.hpp"
#include "platform/runtime.hpp"
#include "relay_bench.hpp"
#include "testsupport.hpp"

namespace orv::bench {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Flushed line by line: stdout into a pipe is block-buffered, so a parent waiting for the "PORT"
// or "OPEN" line would otherwise wait on a process that keeps running.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- target

awaitable<void> serveTarget(tcp::socket s) {
  Script script;
  std::vector<Action> acts;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  const std::string_view p = Pattern();
  bool open = true;
  while (open) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.get(), kChunk), use_nothrow);
    acts.clear();
    if (n > 0) script.Feed(std::string_view(buf.get(), n), acts);
    if (ec) {
      script.End(acts);
      open = false;
    }
    for (const auto& a : acts) {
      boost::system::error_code wec;
      switch (a.kind) {
        case Action::Send:
          for (uint64_t sent = 0; sent < a.n && !wec;) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(kChunk, a.n - sent));
            auto [e, w] = co_await asio::async_write(s, asio::buffer(p.data(), k), use_nothrow);
            wec = e;
            sent += k;
          }
          break;
        case Action::Reply: {
          auto [e, w] = co_await asio::async_write(s, asio::buffer(a.text), use_nothrow);
          wec = e;
          break;
        }
        case Action::ShutdownWrite: s.shutdown(tcp::socket::shutdown_send, wec); break;
        case Action::Close: open = false; break;
      }
      if (wec || !open) {
        open = false;
        break;
      }
    }
  }
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  s.close(ec);
}

// The acceptor is held by reference and must outlive this coroutine; RunTarget ensures that by
// never returning once it has spawned it.
awaitable<void> acceptTargets(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(use_nothrow);
    if (ec) {
      // Cancelling or closing the acceptor ends the loop. Other errors wait 20 ms, because
      // retrying at once while descriptors are exhausted would spin.
      if (ec == asio::error::operation_aborted) co_return;
      // out of descriptors and the like: try again shortly
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(use_nothrow);
      continue;
    }
    boost::system::error_code ignore;
    // Keeps short answers such as "OK\n" from being held back until earlier data is acknowledged.
    s.set_option(tcp::no_delay(true), ignore);
    // Taken before the call: argument evaluation order is unspecified, so s could already be moved
    // from when its executor is asked for.
    auto ex = s.get_executor();
    asio::co_spawn(ex, serveTarget(std::move(s)), orv::detached);
  }
}

// ---------------------------------------------------------------- baseline peer

awaitable<void> serveWebSocket(TransportPtr t) {
  Script script;
  std::vector<Action> acts;
  const std::string_view p = Pattern();
  bool open = true;
  while (open) {
    auto m = co_await t->ReadDataMessage();
    acts.clear();
    if (m.err) {
      script.End(acts);
      open = false;
    } else {
      script.Feed(m.data, acts);
    }
    for (const auto& a : acts) {
      Error e;
      switch (a.kind) {
        case Action::Send:
          for (uint64_t sent = 0; sent < a.n && !e;) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(kChunk, a.n - sent));
            e = co_await t->WriteDataMessage(p.substr(0, k));
            sent += k;
          }
          break;
        case Action::Reply: e = co_await t->WriteDataMessage(a.text); break;
        case Action::ShutdownWrite: e = co_await t->CloseWrite(); break;
        case Action::Close: open = false; break;
      }
      if (e || !open) {
        open = false;
        break;
      }
    }
  }
  // as the agent ends a relay: its own end of stream (if not sent yet), then
  // the close
  (void)co_await t->CloseWrite();
  (void)co_await t->Close();
}

Result<netx::SslContextPtr> clientContext(const std::string& caFile) {
  const std::string pem = testsupport::ReadFileOrEmpty(caFile);
  int added = 0;
  netx::TlsClientOptions o;
  o.roots = netx::StoreFromPEM(pem, &added);
  // Checked here so that a file without certificates gives one error naming it, rather than a
  // verification failure on each later dial.
  if (added == 0) return Errorf("no certificate in %s", caFile);
  return netx::MakeClientContext(o);
}

netx::WsDialOptions dialOptions(const netx::SslContextPtr& tls) {
  netx::WsDialOptions o;
  o.tls = tls;
  // A proxy from the environment would add a hop to a baseline that is meant to be direct.
  o.proxyFromEnvironment = false;
  o.handshakeTimeout = std::chrono::seconds(10);
  return o;
}

}  // namespace

int RunTarget(int, char**) {
  logging::SetLoggingLevel("ERROR");
  auto& io = platform::Io();
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port; it is read back from the acceptor for the PORT line.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    say("FAIL listen: " + netx::ErrorText(ec));
    return 1;
  }
  asio::co_spawn(io, acceptTargets(acc), orv::detached);
  // Printed after listen has succeeded, so a client that connects as soon as it reads the port is
  // queued even if no accept is pending yet.
  say("PORT " + std::to_string(acc.local_endpoint().port()));
  // served until the benchmark ends this process
  for (;;) ::pause();
}

int RunUdpEcho(int, char**) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The chain stops at the first failing call, which leaves errno as that call set it. getsockname
  // replaces the zero port in addr with the assigned one, printed below.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    say(std::string("FAIL udp socket: ") + std::strerror(errno));
    return 1;
  }
  // room for every flow's datagrams in flight (root may go past the system's limit)
  const int bufBytes = 8 << 20;
  // The forced variant needs a privilege; without it the plain option asks for the same 8 MiB and
  // the kernel caps it. A smaller buffer is accepted.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufBytes, sizeof bufBytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufBytes, sizeof bufBytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
  }
  say("PORT " + std::to_string(ntohs(addr.sin_port)));
  // every datagram goes back to its sender as it came, a batch per system call
  constexpr int kBatch = 64;
  // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut. The 64 slots take 4
  // MiB, hence the heap.
  constexpr size_t kMax = 65536;
  std::vector<char> bufs(kBatch * kMax);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> from{};
  for (;;) {
    // The headers are rebuilt each round: receiving overwrites the address lengths and the echo
    // shrinks iov_len, so a later, longer datagram would be truncated.
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs.data() + i * kMax, kMax};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first datagram, then takes what is already queued, so a lone datagram is
    // echoed without waiting for a full batch.
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      say(std::string("FAIL recvmmsg: ") + std::strerror(errno));
      return 1;
    }
    // The same headers serve for sending: msg_name already holds the sender's address, and just
    // the length has to drop from the buffer size to what arrived.
    for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
    for (int sent = 0; sent < n;) {
      const int k = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
      // Stepping by one on failure keeps the loop moving. With n = 10, a call that sends 4 and
      // then one that fails leave sent at 5: the fifth datagram is skipped and the sixth is tried
      // next.
      sent += k > 0 ? k : 1;  // a datagram that cannot go is dropped
    }
  }
}

int RunPeer(int argc, char** argv) {
  if (argc < 6) {
    say("FAIL usage: --peer <url> <ca.pem> <k> <seconds>");
    return 2;
  }
  logging::SetLoggingLevel("ERROR");
  const std::string url = argv[2];
  auto tls = clientContext(argv[3]);
  if (!tls) {
    say("FAIL " + tls.error().Text());
    return 1;
  }
  const int k = std::atoi(argv[4]);
  // One deadline covers both phases, so slow dials leave less time for the script runs.
  const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[5]));

  // The coroutines use this state by reference from runtime threads. After the spawns each way out
  // is ::_exit, so the frame is never unwound under them.
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0, failed = 0, done = 0;
  std::string firstError;
  for (int i = 0; i < k; ++i) {
    auto strand = platform::NextExecutor();
    // strand and opts are captured by value because they belong to one loop pass, while the
    // coroutine runs on after it.
    asio::co_spawn(
        strand,
        [&, strand, opts = dialOptions(*tls)]() -> awaitable<void> {
          auto r = co_await netx::DialWebSocket(url, opts);
          if (!r) {
            std::lock_guard lk(mu);
            ++failed;
            if (firstError.empty()) firstError = r.error().Text();
            cv.notify_all();
            co_return;
          }
          auto t = std::make_shared<extenderutil::ExtenderTransport>(std::move(r->ws), strand, r->remoteAddr);
          {
            // The scope releases the mutex before the next co_await; held across a suspension, it
            // could block the other connections and be unlocked on a different thread.
            std::lock_guard lk(mu);
            ++opened;
            cv.notify_all();
          }
          co_await serveWebSocket(t);
          std::lock_guard lk(mu);
          ++done;
          cv.notify_all();
        },
        orv::detached);
  }
  std::unique_lock lk(mu);
  // Waits until each dial has settled either way: with k = 8, seven opened and one failed end the
  // wait and report the first error. On a timeout that text may be empty.
  if (!cv.wait_until(lk, deadline, [&] { return opened + failed == k; }) || failed > 0) {
    say("FAIL opened " + std::to_string(opened) + " of " + std::to_string(k) + ": " + firstError);
    std::fflush(stdout);
    ::_exit(1);
  }
  say("OPEN " + std::to_string(k));
  // No dial failed at this point, so done can reach k.
  if (!cv.wait_until(lk, deadline, [&] { return done == k; })) {
    say("FAIL " + std::to_string(done) + " of " + std::to_string(k) + " connections ended in time");
    ::_exit(1);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed separately, and the microseconds may pass a million: 1.7 s
  // user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  say("DONE " + std::to_string(cpu) + " " + std::to_string(ru.ru_nvcsw + ru.ru_nivcsw));
  ::_exit(0);  // the runtime's threads are not joined
}

int RunPeerDial(int argc, char** argv) {
  if (argc < 6) {
    say("FAIL usage: --peer-dial <url> <ca.pem> <host:port> <n>");
    return 2;
  }
  logging::SetLoggingLevel("ERROR");
  const std::string url = argv[2];
  auto tls = clientContext(argv[3]);
  if (!tls) {
    say("FAIL " + tls.error().Text());
    return 1;
  }
  const std::string target = argv[4];
  const size_t colon = target.rfind(':');
  const std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  const int n = std::atoi(argv[5]);

  auto strand = platform::NextExecutor();
  // A named local because the coroutine reads its captures through the closure object, which
  // therefore has to outlive it.
  auto run = [&, strand]() -> awaitable<Result<std::vector<int64_t>>> {
    std::vector<int64_t> us;
    const auto opts = dialOptions(*tls);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto sock = co_await netx::ConnectTCP(host, port);
      // One failed dial ends the run and discards the samples taken so far.
      if (!sock) co_return sock.error();
      auto ws = co_await netx::DialWebSocket(url, opts);
      if (!ws) co_return ws.error();
      // The clock stops before the closes below, so teardown is not part of the sample.
      const auto t1 = Clock::now();
      us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
      auto t = std::make_shared<extenderutil::ExtenderTransport>(std::move(ws->ws), strand, ws->remoteAddr);
      (void)co_await t->Close();
      boost::system::error_code ec;
      sock->shutdown(tcp::socket::shutdown_send, ec);
      sock->close(ec);
    }
    co_return us;
  };
  auto fut = asio::co_spawn(strand, run(), asio::use_future);
  // The limit is for all n dials together. On expiry the process exits without unwinding the frame
  // the coroutine still refers to.
  if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    say("FAIL dials did not finish in time");
    ::_exit(1);
  }
  auto r = fut.get();
  if (!r) {
    say("FAIL " + r.error().Text());
    ::_exit(1);
  }
  std::string line = "LAT ";
  // The comma goes before each value but the first: 850 and 910 give "LAT 850,910".
  for (size_t i = 0; i < r->size(); ++i) line += (i ? "," : "") + std::to_string((*r)[i]);
  say(line);
  ::_exit(0);
}

}  // namespace orv::bench
