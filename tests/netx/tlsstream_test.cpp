// The relay's TLS stream against an independent TLS peer (Asio's OpenSSL
// stream) on loopback: bytes intact both ways whatever the shape of the
// writes, back-pressure from a reader that stops, session resumption, the
// first handshakes of a context side by side, and how the ends of a
// connection are reported.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "misc/file.hpp"
#include "netx/tls.hpp"
#include "netx/tlsstream.hpp"
#include "platform/runtime.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using asio::ip::tcp;
using netx::TlsStream;
using testsupport::RunAsync;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using PeerStream = asio::ssl::stream<tcp::socket>;

// Byte i of a test stream.
char patternAt(size_t i) { return static_cast<char>((i * 131 + (i >> 11)) & 0xff); }

std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = patternAt(from + i);
  return s;
}

template <class Stream>
awaitable<boost::system::error_code> handshake(Stream& s, asio::ssl::stream_base::handshake_type t) {
  auto [ec] = co_await s.async_handshake(t, use_nothrow);
  co_return ec;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& pki = testsupport::SharedPKI();
    server_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    server_->use_certificate_chain_file(pki.serverCert);
    server_->use_private_key_file(pki.serverKey, asio::ssl::context::pem);
    netx::TlsClientOptions o;
    o.roots = netx::StoreFromPEM(pki.caPEM);
    client_ = *netx::MakeClientContext(o);
    acceptor_.emplace(ex_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
  }

  // A connected pair: our stream (client) and the independent peer (server),
  // both handshaken. `key` turns session resumption on.
  struct Pair {
    std::unique_ptr<TlsStream> ours;
    std::unique_ptr<PeerStream> peer;
  };
  awaitable<Pair> connect(std::string key = "") {
    Pair p;
    tcp::socket c(ex_);
    co_await c.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), asio::use_awaitable);
    auto s = co_await acceptor_->async_accept(asio::use_awaitable);
    p.ours = std::make_unique<TlsStream>(std::move(c), *client_);
    EXPECT_FALSE(netx::PrepareClientSsl(p.ours->native_handle(), "127.0.0.1"));
    if (!key.empty()) p.ours->EnableSessionResumption(key);
    p.peer = std::make_unique<PeerStream>(std::move(s), *server_);
    auto [ours, peer] = co_await (handshake(*p.ours, asio::ssl::stream_base::client) &&
                                  handshake(*p.peer, asio::ssl::stream_base::server));
    EXPECT_FALSE(ours) << ours.message();
    EXPECT_FALSE(peer) << peer.message();
    co_return p;
  }

  asio::io_context::executor_type ex_ = platform::NextExecutor();
  std::unique_ptr<asio::ssl::context> server_;
  netx::SslContextPtr client_;
  std::optional<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

// Writes `total` bytes of the pattern in writes of changing shape: several
// buffers per write (a small header-like piece before a large one, as a
// WebSocket frame is written), sizes around the record size.
awaitable<boost::system::error_code> writeShapes(TlsStream& s, size_t total) {
  static const std::array<std::array<size_t, 3>, 6> shapes{
      {{2, 65536, 0}, {14, 16370, 0}, {1, 1, 1}, {16384, 16384, 16384}, {10, 70000, 3}, {0, 5, 100000}}};
  size_t off = 0;
  for (size_t turn = 0; off < total; ++turn) {
    const auto& sh = shapes[turn % shapes.size()];
    std::vector<std::string> parts;
    std::vector<asio::const_buffer> bufs;
    for (size_t n : sh) {
      n = std::min(n, total - off);
      parts.push_back(pattern(off, n));
      off += n;
    }
    for (const auto& p : parts) bufs.emplace_back(p.data(), p.size());
    auto [ec, n] = co_await asio::async_write(s, bufs, use_nothrow);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code();
}

// Reads exactly `total` bytes and checks them against the pattern; returns
// the offset of the first wrong byte, or `total`.
template <class Stream>
awaitable<size_t> readAndCheck(Stream& s, size_t total, size_t chunk) {
  std::string buf(chunk, '\0');
  size_t off = 0;
  while (off < total) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(chunk, total - off)), use_nothrow);
    if (ec) co_return off;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != patternAt(off + i)) co_return off + i;
    }
    off += n;
  }
  co_return off;
}

// Reads exactly `want.size()` bytes (within 10 s) and compares them.
awaitable<bool> readAndCheckText(TlsStream& s, std::string_view want) {
  std::string got(want.size(), '\0');
  asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
  auto r = co_await (asio::async_read(s, asio::buffer(got), use_nothrow) || limit.async_wait(use_nothrow));
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r)) && got == want;
}

TEST_F(TlsStreamTest, BytesArriveIntactBothWaysWhateverTheShapeOfTheWrites) {
  constexpr size_t kTotal = 6 * 1024 * 1024;
  for (size_t readChunk : {size_t{1500}, size_t{65536}, size_t{300000}}) {
    SCOPED_TRACE(readChunk);
    RunAsync(asio::co_spawn(
                 ex_,
                 [&]() -> awaitable<void> {
                   auto p = co_await connect();
                   // ours → peer
                   auto up = co_await (writeShapes(*p.ours, kTotal) && readAndCheck(*p.peer, kTotal, readChunk));
                   EXPECT_FALSE(std::get<0>(up));
                   EXPECT_EQ(std::get<1>(up), kTotal);
                   // peer → ours
                   auto down = co_await ([&]() -> awaitable<boost::system::error_code> {
                     std::string all = pattern(0, kTotal);
                     auto [ec, n] = co_await asio::async_write(*p.peer, asio::buffer(all), use_nothrow);
                     co_return ec;
                   }() && readAndCheck(*p.ours, kTotal, readChunk));
                   EXPECT_FALSE(std::get<0>(down));
                   EXPECT_EQ(std::get<1>(down), kTotal);
                 },
                 asio::use_awaitable),
             60s);
  }
}

// Reads that find their data already decrypted or read ahead complete at
// once, without a round through the scheduler, but only a few deep: a long
// run of them neither grows the stack without bound (one frame per read would
// overflow it here) nor keeps other work on the thread waiting.
TEST_F(TlsStreamTest, ReadsOfBufferedBytesCompleteAtOnceButYieldToOtherWork) {
  constexpr size_t kTotal = 200000;
  auto p = RunAsync(asio::co_spawn(ex_, connect(), asio::use_awaitable));
  // everything is sent before the reader starts, so every read finds data
  const std::string all = pattern(0, kTotal);
  RunAsync(asio::co_spawn(
      ex_,
      [&]() -> awaitable<void> {
        auto [ec, n] = co_await asio::async_write(*p.peer, asio::buffer(all), use_nothrow);
        EXPECT_FALSE(ec);
      },
      asio::use_awaitable));
  // work of another connection on the same thread; it may take one more turn
  // after the test, so what it uses is its own
  struct Ticker {
    size_t ticks = 0;
    bool reading = true;
  };
  auto ticker = std::make_shared<Ticker>();
  auto ex = ex_;
  const auto [got, ticks] = RunAsync(asio::co_spawn(
                                         ex,
                                         [&, ticker, ex]() -> awaitable<std::pair<size_t, size_t>> {
                                           asio::co_spawn(
                                               ex,
                                               [ticker, ex]() -> awaitable<void> {
                                                 while (ticker->reading) {
                                                   ++ticker->ticks;
                                                   co_await asio::post(ex, asio::use_awaitable);
                                                 }
                                               },
                                               orv::detached);
                                           const size_t n = co_await readAndCheck(*p.ours, kTotal, 1);
                                           ticker->reading = false;
                                           co_return std::pair{n, ticker->ticks};
                                         },
                                         asio::use_awaitable),
                                     120s);
  EXPECT_EQ(got, kTotal);
  // most reads completed without a round through the scheduler (one each
  // would give the other task a turn per read), yet it had a turn at least
  // every few dozen reads
  EXPECT_LT(ticks, kTotal / 2);
  EXPECT_GT(ticks, kTotal / 64);
}

// InputReadyNow looks at the socket without waiting: false while the peer
// sends nothing (and a read after that still waits for and gets the bytes),
// true once bytes or the end are there.
TEST_F(TlsStreamTest, InputReadyNowTellsWhetherAReadWouldFindInputAtOnce) {
  RunAsync(asio::co_spawn(
               ex_,
               [&]() -> awaitable<void> {
                 auto p = co_await connect();
                 asio::steady_timer pause(ex_);
                 // (the session ticket the peer sends after the handshake is taken first)
                 for (int i = 0; i < 50 && p.ours->InputReadyNow(); ++i) {
                   char c;
                   asio::steady_timer limit(ex_, 50ms);
                   (void)co_await (p.ours->async_read_some(asio::buffer(&c, 1), use_nothrow) ||
                                   limit.async_wait(use_nothrow));
                 }
                 EXPECT_FALSE(p.ours->InputReadyNow());
                 // a read after "nothing there" waits for the bytes and gets them
                 auto later = [&]() -> awaitable<void> {
                   pause.expires_after(100ms);
                   co_await pause.async_wait(use_nothrow);
                   co_await asio::async_write(*p.peer, asio::buffer("late", 4), use_nothrow);
                 };
                 auto r = co_await (later() && readAndCheckText(*p.ours, "late"));
                 EXPECT_TRUE(r);
                 // bytes already sent: ready (within a bound, as loopback delivers them)
                 co_await asio::async_write(*p.peer, asio::buffer("more", 4), use_nothrow);
                 bool ready = false;
                 for (int i = 0; i < 200 && !(ready = p.ours->InputReadyNow()); ++i) {
                   pause.expires_after(10ms);
                   co_await pause.async_wait(use_nothrow);
                 }
                 EXPECT_TRUE(ready);
                 EXPECT_TRUE(co_await readAndCheckText(*p.ours, "more"));
                 // the peer's end: ready, and the read reports it
                 p.peer->next_layer().shutdown(tcp::socket::shutdown_send);
                 ready = false;
                 for (int i = 0; i < 200 && !(ready = p.ours->InputReadyNow()); ++i) {
                   pause.expires_after(10ms);
                   co_await pause.async_wait(use_nothrow);
                 }
                 EXPECT_TRUE(ready);
                 char c;
                 auto [ec, n] = co_await p.ours->async_read_some(asio::buffer(&c, 1), use_nothrow);
                 EXPECT_TRUE(ec) << "a read after the peer's end found data";
               },
               asio::use_awaitable),
           60s);
}

TEST_F(TlsStreamTest, AWriterWaitsForAReaderThatStoppedAndHoldsOneWriteAtMost) {
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kChunks = 1024;  // 64 MiB: far more than the socket buffers hold
  auto p = RunAsync(asio::co_spawn(ex_, connect(), asio::use_awaitable));
  std::atomic<size_t> written{0};
  std::atomic<size_t> maxPending{0};
  auto writer = asio::co_spawn(
      ex_,
      [&]() -> awaitable<boost::system::error_code> {
        for (size_t i = 0; i < kChunks; ++i) {
          const std::string piece = pattern(i * kChunk, kChunk);
          auto [ec, n] = co_await asio::async_write(*p.ours, asio::buffer(piece), use_nothrow);
          if (ec) co_return ec;
          written += n;
          maxPending = std::max(maxPending.load(), p.ours->PendingOutput());
        }
        co_return boost::system::error_code();
      },
      asio::use_future);
  // the peer reads nothing: the writer must come to a stop
  size_t last = 0;
  for (int stable = 0, i = 0; stable < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(100ms);
    const size_t now = written.load();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  EXPECT_LT(written.load(), kChunks * kChunk / 2) << "the writer did not wait for the reader";
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  // what waits for the socket is at most one write's worth of records
  const size_t pendingNow = RunAsync(asio::co_spawn(
      ex_, [&]() -> awaitable<size_t> { co_return p.ours->PendingOutput(); }, asio::use_awaitable));
  EXPECT_LE(pendingNow, kChunk + 4096);
  // the other direction is not held up by the stuck one: the peer's bytes
  // are read while our write still waits
  const bool otherWay = RunAsync(asio::co_spawn(
      ex_,
      [&]() -> awaitable<bool> {
        auto [wec, wn] = co_await asio::async_write(*p.peer, asio::buffer("other way", 9), use_nothrow);
        if (wec) co_return false;
        char got[9];
        asio::steady_timer limit(ex_, 10s);
        auto r = co_await (asio::async_read(*p.ours, asio::buffer(got), use_nothrow) || limit.async_wait(use_nothrow));
        co_return r.index() == 0 && !std::get<0>(std::get<0>(r)) && std::string(got, 9) == "other way";
      },
      asio::use_awaitable));
  EXPECT_TRUE(otherWay) << "a read waited for the stuck write";
  // the reader goes on: everything arrives, intact
  const size_t got = RunAsync(
      asio::co_spawn(ex_, readAndCheck(*p.peer, kChunks * kChunk, 256 * 1024), asio::use_awaitable), 120s);
  EXPECT_EQ(got, kChunks * kChunk);
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  EXPECT_LE(maxPending.load(), kChunk + 4096);
}

TEST_F(TlsStreamTest, ASecondConnectionToTheSameServerResumesTheSession) {
  struct Case {
    const char* name;
    int version;
  };
  for (const Case c : {Case{"TLS 1.2", TLS1_2_VERSION}, Case{"TLS 1.3", TLS1_3_VERSION}}) {
    SCOPED_TRACE(c.name);
    SSL_CTX_set_min_proto_version(server_->native_handle(), c.version);
    SSL_CTX_set_max_proto_version(server_->native_handle(), c.version);
    const std::string key = std::string("127.0.0.1:") + std::to_string(port_) + c.name;
    RunAsync(asio::co_spawn(
        ex_,
        [&]() -> awaitable<void> {
          for (int round = 0; round < 3; ++round) {
            auto p = co_await connect(key);
            EXPECT_EQ(p.ours->SessionReused(), round > 0) << "round " << round;
            // the peer talks, so that tickets sent after the handshake are read
            auto [wec, wn] = co_await asio::async_write(*p.peer, asio::buffer("hello", 5), use_nothrow);
            EXPECT_FALSE(wec);
            char buf[5];
            auto [rec, rn] = co_await asio::async_read(*p.ours, asio::buffer(buf), use_nothrow);
            EXPECT_FALSE(rec);
            auto [sec] = co_await p.ours->async_shutdown(use_nothrow);
            EXPECT_FALSE(sec);
          }
          // another server name (key) starts afresh
          auto other = co_await connect(key + "-other");
          EXPECT_FALSE(other.ours->SessionReused());
        },
        asio::use_awaitable));
  }
}

TEST_F(TlsStreamTest, FirstHandshakesOnAFreshContextRunSideBySideOnEveryThread) {
  // A context and its trust store serve the handshakes of every I/O thread,
  // and the very first of them verify the server at the same moment (this
  // raced inside OpenSSL while it decoded the trust anchor on first use).
  const size_t n = std::max<size_t>(4, platform::IoThreads());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    netx::TlsClientOptions o;
    o.roots = netx::StoreFromPEM(testsupport::SharedPKI().caPEM);
    netx::SslContextPtr fresh = *netx::MakeClientContext(o);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);

    // the server's side of each connection runs on a thread of its own too
    auto served = std::make_shared<std::atomic<size_t>>(0);
    auto serve = asio::co_spawn(
        ex_,
        [this, n, served]() -> awaitable<void> {
          for (size_t i = 0; i < n; ++i) {
            auto ex = platform::NextExecutor();
            auto peer = std::make_shared<PeerStream>(co_await acceptor_->async_accept(ex, asio::use_awaitable),
                                                     *server_);
            asio::co_spawn(
                ex,
                [peer, served]() -> awaitable<void> {
                  auto [ec] = co_await peer->async_handshake(asio::ssl::stream_base::server, use_nothrow);
                  if (!ec) ++*served;
                },
                asio::detached);
          }
        },
        asio::use_future);
    std::vector<std::future<boost::system::error_code>> clients;
    for (size_t i = 0; i < n; ++i) {
      auto ex = platform::NextExecutor();
      clients.push_back(asio::co_spawn(
          ex,
          [ex, at, fresh]() -> awaitable<boost::system::error_code> {
            tcp::socket c(ex);
            auto [cec] = co_await c.async_connect(at, use_nothrow);
            if (cec) co_return cec;
            TlsStream s(std::move(c), *fresh);
            if (netx::PrepareClientSsl(s.native_handle(), "127.0.0.1")) co_return asio::error::invalid_argument;
            co_return co_await handshake(s, asio::ssl::stream_base::client);
          },
          asio::use_future));
    }
    for (auto& c : clients) {
      ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
      const auto ec = c.get();
      EXPECT_FALSE(ec) << ec.message();
    }
    ASSERT_EQ(serve.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(testsupport::WaitFor([&] { return *served == n; }));
  }
}

TEST_F(TlsStreamTest, EndsOfTheConnectionAreReportedLikeAsiosOwnStream) {
  struct Case {
    const char* name;
    bool closeNotify;
    boost::system::error_code want;
  };
  const Case cases[] = {
      {"close_notify, then the socket closed", true, asio::error::eof},
      {"socket closed without close_notify", false, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync(asio::co_spawn(
        ex_,
        [&]() -> awaitable<void> {
          auto p = co_await connect();
          // data sent before the end is still delivered
          auto [wec, wn] = co_await asio::async_write(*p.peer, asio::buffer("last", 4), use_nothrow);
          EXPECT_FALSE(wec);
          if (c.closeNotify) {
            // the peer's shutdown sends close_notify, then waits for ours, which
            // never comes: it is given up after a moment
            asio::steady_timer t(ex_, 200ms);
            (void)co_await (p.peer->async_shutdown(use_nothrow) || t.async_wait(use_nothrow));
          }
          boost::system::error_code ignore;
          p.peer->next_layer().close(ignore);
          char buf[16];
          auto [rec, rn] = co_await asio::async_read(*p.ours, asio::buffer(buf, 4), use_nothrow);
          EXPECT_FALSE(rec);
          EXPECT_EQ(std::string(buf, 4), "last");
          auto [ec, n] = co_await p.ours->async_read_some(asio::buffer(buf), use_nothrow);
          EXPECT_EQ(ec, c.want) << ec.message();
          EXPECT_EQ(n, 0u);
        },
        asio::use_awaitable));
  }
}

TEST_F(TlsStreamTest, APendingReadCanBeCancelledAndAFailedHandshakeSaysWhy) {
  RunAsync(asio::co_spawn(
      ex_,
      [&]() -> awaitable<void> {
        auto p = co_await connect();
        char buf[16];
        asio::steady_timer t(ex_, 50ms);
        auto r = co_await (p.ours->async_read_some(asio::buffer(buf), use_nothrow) || t.async_wait(use_nothrow));
        EXPECT_EQ(r.index(), 1u) << "the read completed although nothing was sent";
        // the stream still works after the cancelled read
        auto [wec, wn] = co_await asio::async_write(*p.peer, asio::buffer("x", 1), use_nothrow);
        EXPECT_FALSE(wec);
        auto [rec, rn] = co_await p.ours->async_read_some(asio::buffer(buf), use_nothrow);
        EXPECT_FALSE(rec);
        EXPECT_EQ(rn, 1u);
      },
      asio::use_awaitable));

  // a client that trusts another CA
  RunAsync(asio::co_spawn(
      ex_,
      [&]() -> awaitable<void> {
        netx::TlsClientOptions o;
        o.roots = netx::StoreFromPEM(testsupport::SharedOtherPKI().caPEM);
        auto other = *netx::MakeClientContext(o);
        tcp::socket c(ex_);
        co_await c.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), asio::use_awaitable);
        auto s = co_await acceptor_->async_accept(asio::use_awaitable);
        TlsStream ours(std::move(c), *other);
        EXPECT_FALSE(netx::PrepareClientSsl(ours.native_handle(), "127.0.0.1"));
        PeerStream peer(std::move(s), *server_);
        auto [ec, peerEc] = co_await (handshake(ours, asio::ssl::stream_base::client) &&
                                      handshake(peer, asio::ssl::stream_base::server));
        EXPECT_TRUE(ec);
        EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
      },
      asio::use_awaitable));
}

}  // namespace
}  // namespace orv
