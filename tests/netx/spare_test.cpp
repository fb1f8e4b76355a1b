// The spare connection for quick successive WebSocket dials, against an
// independent WebSocket server (Asio's OpenSSL stream under Beast) that
// counts its connections: when spares are made and how many, that a dial on
// a spare makes no new connection, that a spare the server has ended gives
// way to a fresh dial while an HTTP answer on it is final, and that unused
// spares are closed.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "netx/spare.hpp"
#include "netx/tls.hpp"
#include "platform/runtime.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using asio::ip::tcp;
using testsupport::RunAsync;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using SslStream = asio::ssl::stream<tcp::socket>;

// A WebSocket echo server on a thread of its own.
class WsServer {
 public:
  enum class Mode {
    Echo,       // upgrades and echoes
    Refuse,     // answers every upgrade with 403
    EndIdle,    // ends a connection without a request after 200 ms (close_notify, FIN)
    ResetIdle,  // the same with a reset
  };

  explicit WsServer(Mode mode) : mode_(mode), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto& pki = testsupport::SharedPKI();
    ctx_.use_certificate_chain_file(pki.serverCert);
    ctx_.use_private_key_file(pki.serverKey, asio::ssl::context::pem);
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WsServer() {
    io_.stop();
    thread_.join();
  }

  std::string Url() const { return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/data"; }
  int Accepted() const { return accepted_.load(); }
  // Connections that ended (the client's doing) before sending a request.
  int EndedIdle() const { return endedIdle_.load(); }
  int Upgraded() const { return upgraded_.load(); }
  // Connections this server ended for want of a request (EndIdle, ResetIdle).
  int EndedByServer() const { return endedByServer_.load(); }

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket s) {
    auto tls = std::make_unique<SslStream>(std::move(s), ctx_);
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hec) co_return;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    if (mode_ == Mode::EndIdle || mode_ == Mode::ResetIdle) {
      asio::steady_timer t(io_, 200ms);
      auto r = co_await (http::async_read(*tls, buf, req, use_nothrow) || t.async_wait(use_nothrow));
      if (r.index() == 1) {
        if (mode_ == Mode::EndIdle) {
          // close_notify goes out at once; the client's answer is not awaited
          asio::steady_timer bound(io_, 100ms);
          (void)co_await (tls->async_shutdown(use_nothrow) || bound.async_wait(use_nothrow));
        } else {
          boost::system::error_code ig;
          tls->lowest_layer().set_option(asio::socket_base::linger(true, 0), ig);
        }
        tls->lowest_layer().close();
        ++endedByServer_;
        co_return;
      }
      if (std::get<0>(std::get<0>(r))) co_return;
    } else {
      auto [rec, n] = co_await http::async_read(*tls, buf, req, use_nothrow);
      if (rec) {
        ++endedIdle_;
        co_return;
      }
    }
    if (mode_ == Mode::Refuse) {
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.body() = "no";
      res.prepare_payload();
      (void)co_await http::async_write(*tls, res, use_nothrow);
      tls->lowest_layer().close();
      co_return;
    }
    websocket::stream<SslStream> ws(std::move(*tls));
    auto [aec] = co_await ws.async_accept(req, use_nothrow);
    if (aec) co_return;
    ++upgraded_;
    for (;;) {
      boost::beast::flat_buffer msg;
      auto [rec, n] = co_await ws.async_read(msg, use_nothrow);
      if (rec) co_return;
      ws.binary(true);
      auto [wec, m] = co_await ws.async_write(msg.data(), use_nothrow);
      if (wec) co_return;
    }
  }

  const Mode mode_;
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0}, endedIdle_{0}, upgraded_{0}, endedByServer_{0};
};

netx::WsDialOptions options() {
  netx::TlsClientOptions t;
  t.roots = netx::StoreFromPEM(testsupport::SharedPKI().caPEM);
  netx::WsDialOptions o;
  o.tls = *netx::MakeClientContext(t);
  o.proxyFromEnvironment = false;
  return o;
}

// A dial on a reserved spare (on its own I/O context), then one echoed
// message.
Result<std::string> dialOnSpare(netx::SpareConnection& spare, const std::string& url, const netx::WsDialOptions& o) {
  auto r = spare.Reserve(url);
  if (!r) return Error::New("no spare ready");
  auto fut = asio::co_spawn(
      r->place.ex,
      [&, token = r->token]() -> awaitable<Result<std::string>> {
        auto prepared = spare.Take(token);
        if (!prepared) co_return Error::New("spare not taken");
        auto r = co_await netx::DialWebSocket(url, o, std::move(*prepared));
        if (!r) co_return r.error();
        r->ws->binary(true);
        auto [wec, n] = co_await r->ws->async_write(asio::buffer(std::string_view("ping")), use_nothrow);
        if (wec) co_return Error::New(wec.message());
        boost::beast::flat_buffer b;
        auto [rec, m] = co_await r->ws->async_read(b, use_nothrow);
        if (rec) co_return Error::New(rec.message());
        co_return boost::beast::buffers_to_string(b.data());
      },
      asio::use_future);
  if (fut.wait_for(30s) != std::future_status::ready) return Error::New("dial did not finish");
  return fut.get();
}

// `dials` dials in quick succession to `server` (the second and third each
// leave a spare behind).
void quickDials(netx::SpareConnection& spare, const WsServer& server, const netx::WsDialOptions& o, int dials) {
  for (int i = 0; i < dials; ++i) spare.AfterDial(server.Url(), o, false);
}

TEST(SpareConnection, QuickDialsMakeUpToTwoSparesAndADialOnOneConnectsNothingNew) {
  WsServer server(WsServer::Mode::Echo);
  const auto o = options();
  auto spare = netx::SpareConnection::Create(10s);
  // a lone dial leaves nothing behind
  spare->AfterDial(server.Url(), o, false);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Accepted(), 0);
  // the next within the idle time makes one, the one after a second, no more
  spare->AfterDial(server.Url(), o, false);
  ASSERT_TRUE(testsupport::WaitFor([&] { return spare->Ready() == 1; }));
  spare->AfterDial(server.Url(), o, false);
  ASSERT_TRUE(testsupport::WaitFor([&] { return spare->Ready() == 2; }));
  spare->AfterDial(server.Url(), o, true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(spare->Ready(), 2u);
  EXPECT_EQ(server.Accepted(), 2);
  // spares are for their own server only, and each for one dial
  EXPECT_FALSE(spare->Reserve("wss://127.0.0.1:1/data"));
  auto first = spare->Reserve(server.Url());
  auto second = spare->Reserve(server.Url());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->token, second->token);
  EXPECT_FALSE(spare->Reserve(server.Url()));
  EXPECT_EQ(spare->Ready(), 0u);
  spare->Release(first->token);
  spare->Release(second->token);
  EXPECT_EQ(spare->Ready(), 2u);

  for (int i = 0; i < 2; ++i) {
    auto echoed = dialOnSpare(*spare, server.Url(), o);
    ASSERT_TRUE(echoed) << echoed.error().Text();
    EXPECT_EQ(*echoed, "ping");
  }
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(server.Upgraded(), 2);
  EXPECT_EQ(spare->Ready(), 0u);
  spare->Close();
}

TEST(SpareConnection, IsNeverMadeWhenTurnedOff) {
  WsServer server(WsServer::Mode::Echo);
  const auto o = options();
  auto spare = netx::SpareConnection::Create(0s);
  EXPECT_FALSE(spare->Enabled());
  for (int i = 0; i < 3; ++i) spare->AfterDial(server.Url(), o, true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(SpareConnection, OneTheServerEndedGivesWayToAFreshDial) {
  for (auto mode : {WsServer::Mode::EndIdle, WsServer::Mode::ResetIdle}) {
    SCOPED_TRACE(static_cast<int>(mode));
    WsServer server(mode);
    const auto o = options();
    auto spare = netx::SpareConnection::Create(10s);
    quickDials(*spare, server, o, 2);
    ASSERT_TRUE(testsupport::WaitFor([&] { return spare->Ready() == 1; }));
    // the server ends it after 200 ms
    ASSERT_TRUE(testsupport::WaitFor([&] { return server.EndedByServer() == 1; }));
    auto echoed = dialOnSpare(*spare, server.Url(), o);
    ASSERT_TRUE(echoed) << echoed.error().Text();
    EXPECT_EQ(*echoed, "ping");
    EXPECT_EQ(server.Upgraded(), 1);
    EXPECT_GE(server.Accepted(), 2);
    spare->Close();
  }
}

TEST(SpareConnection, AnHttpAnswerOnASpareIsFinal) {
  WsServer server(WsServer::Mode::Refuse);
  const auto o = options();
  auto spare = netx::SpareConnection::Create(10s);
  quickDials(*spare, server, o, 2);
  ASSERT_TRUE(testsupport::WaitFor([&] { return spare->Ready() == 1; }));
  auto r = dialOnSpare(*spare, server.Url(), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("HTTP status 403"), std::string::npos) << r.error().Text();
  EXPECT_EQ(server.Accepted(), 1);  // no second try
  spare->Close();
}

TEST(SpareConnection, UnusedSparesAreClosedAfterTheIdleTimeAndOnClose) {
  {
    WsServer server(WsServer::Mode::Echo);
    const auto o = options();
    auto spare = netx::SpareConnection::Create(300ms);
    quickDials(*spare, server, o, 3);
    ASSERT_TRUE(testsupport::WaitFor([&] { return server.Accepted() == 2; }));
    EXPECT_TRUE(testsupport::WaitFor([&] { return server.EndedIdle() == 2; }));
    EXPECT_EQ(spare->Ready(), 0u);
  }
  {
    WsServer server(WsServer::Mode::Echo);
    const auto o = options();
    auto spare = netx::SpareConnection::Create(100s);
    quickDials(*spare, server, o, 2);
    ASSERT_TRUE(testsupport::WaitFor([&] { return spare->Ready() == 1; }));
    spare->Close();
    EXPECT_TRUE(testsupport::WaitFor([&] { return server.EndedIdle() == 1; }));
    EXPECT_EQ(spare->Ready(), 0u);
    // none after Close
    spare->AfterDial(server.Url(), o, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.Accepted(), 1);
  }
}

}  // namespace
}  // namespace orv
