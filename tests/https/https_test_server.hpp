// Test helper: a small HTTPS server on 127.0.0.1 (netx::HttpServer with the
// certificate of a TestPKI) whose answers come from a function of the test,
// recording every request it gets. Shared by the https, haresolver and
// connectivity-check tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "misc/file.hpp"
#include "netx/http.hpp"
#include "netx/tls.hpp"
#include "platform/runtime.hpp"
#include "../support/testsupport.hpp"

namespace orv::testing {

class HttpsTestServer {
 public:
  using Responder = std::function<netx::HttpServerResponse(const netx::HttpServerRequest&, size_t index)>;

  // Serves with `certFile`/`keyFile` (both empty: plain HTTP); `responder`
  // gets each request and its number (from 0). A positive `delay` holds every
  // answer that long.
  HttpsTestServer(const std::string& certFile, const std::string& keyFile, Responder responder,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : st_(std::make_shared<State>()), scheme_(certFile.empty() ? "http" : "https") {
    st_->responder = std::move(responder);
    st_->delay = delay;
    netx::HttpServerOptions o;
    if (!certFile.empty()) {
      netx::TlsServerOptions t;
      t.certPEM = ReadOrFail(certFile);
      t.keyPEM = ReadOrFail(keyFile);
      auto ctx = netx::MakeServerContext(t);
      if (!ctx) throw std::runtime_error(ctx.error().Text());
      o.tls = *ctx;
    }
    auto st = st_;
    auto srv = netx::HttpServer::Listen("127.0.0.1:0", std::move(o),
                                        [st](netx::HttpServerRequest& r) { return respond(st, r); });
    if (!srv) throw std::runtime_error(srv.error().Text());
    srv_ = *srv;
    served_ = asio::co_spawn(platform::IoExecutor(), srv_->Serve(), asio::use_future);
  }

  ~HttpsTestServer() {
    srv_->Shutdown();
    served_.wait_for(std::chrono::seconds(5));
  }

  uint16_t Port() const { return srv_->Port(); }
  // "https://<host>:<port><path>" ("http://" for a plain server)
  std::string URL(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + host + ":" + std::to_string(Port()) + path;
  }

  size_t Count() const {
    std::lock_guard lk(st_->m);
    return st_->requests.size();
  }
  std::vector<netx::HttpServerRequest> Requests() const {
    std::lock_guard lk(st_->m);
    return st_->requests;
  }
  // Most requests answered at the same time.
  int MaxInFlight() const { return st_->maxInFlight.load(); }

  static std::string Header(const netx::HttpServerRequest& r, const std::string& name) {
    std::string out;
    for (const auto& [k, v] : r.headers) {
      if (k == name) out += (out.empty() ? "" : ",") + v;
    }
    return out;
  }

  static std::string ReadOrFail(const std::string& path) {
    auto d = misc::ReadFile(path);
    if (!d) throw std::runtime_error(d.error().Text());
    return *d;
  }

 private:
  struct State {
    std::mutex m;
    Responder responder;
    std::chrono::milliseconds delay{0};
    std::vector<netx::HttpServerRequest> requests;
    std::atomic<int> inFlight{0}, maxInFlight{0};
  };

  static awaitable<netx::HttpServerResponse> respond(std::shared_ptr<State> st, netx::HttpServerRequest& r) {
    const int now = ++st->inFlight;
    int seen = st->maxInFlight.load();
    while (now > seen && !st->maxInFlight.compare_exchange_weak(seen, now)) {}
    size_t index;
    {
      std::lock_guard lk(st->m);
      index = st->requests.size();
      st->requests.push_back(r);
    }
    if (st->delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, st->delay);
      co_await t.async_wait(use_nothrow);
    }
    netx::HttpServerResponse res = st->responder(r, index);
    --st->inFlight;
    co_return res;
  }

  std::shared_ptr<State> st_;
  std::string scheme_;
  std::shared_ptr<netx::HttpServer> srv_;
  std::future<Error> served_;
};

}  // namespace orv::testing
