/*
 * Answers scrape and health requests and starts the server that carries them. Serve binds the
 * address, then spawns the server's own coroutine on the I/O runtime. Each request passes through
 * the handler to Respond, which takes the health paths itself and hands the rest to Answer. The
 * handler shares ownership of the checks but holds only a pointer to the registry, so the registry
 * has to outlive the server.
 */
#include "metrics/server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>

#include "misc/format.hpp"
#include "platform/runtime.hpp"

namespace orv::metrics {

// Splits at the last colon, so "[::1]:9464" gives host "::1" and port "9464"; the brackets come
// off here and go back on at the end. A bare "::1" splits into host ":" and port "1", and the
// colon left in the host is what triggers the brackets error.
Result<std::string> ListenAddress(std::string_view value) {
  std::string host, port;
  if (const size_t colon = value.rfind(':'); colon == std::string_view::npos) {
    port = std::string(value);
  } else {
    host = std::string(value.substr(0, colon));
    port = std::string(value.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) return Errorf("\"%s\": an IPv6 host needs brackets", value);
  }
  // Five digits at most keep std::stoi within int, so it cannot throw; "70000" passes here and
  // fails the range check.
  const bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric || std::stoi(port) > 65535) return Errorf("\"%s\": invalid port \"%s\"", value, port);
  if (host.empty()) host = "127.0.0.1";
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

namespace {

netx::HttpServerResponse plain(int status, std::string body) {
  netx::HttpServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

netx::HttpServerResponse json(const HealthAnswer& a) {
  netx::HttpServerResponse r;
  r.status = a.ok ? 200 : 503;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = a.body + "\n";
  return r;
}

}  // namespace

// The path is tested before the method, so a POST to an unknown path gets 404, not 405.
netx::HttpServerResponse Answer(const Registry& reg, const netx::HttpServerRequest& req) {
  if (req.path != "/metrics") return plain(404, "404 page not found\n");
  if (req.method != "GET" && req.method != "HEAD") {
    netx::HttpServerResponse r = plain(405, "405 method not allowed\n");
    r.headers.insert(r.headers.begin(), {"Allow", "GET, HEAD"});
    return r;
  }
  netx::HttpServerResponse r;
  r.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
  r.body = reg.Render();
  return r;
}

awaitable<HealthAnswer> Liveness(std::chrono::milliseconds bound) {
  // Each context runs one small task that counts itself. The waiting side
  // looks at the count in short steps: a task that runs late touches only
  // the count, never the waiting side, which may be gone by then.
  struct Probe {
    std::atomic<size_t> answered{0};
  };
  const std::vector<platform::IoExec> all = platform::Executors();
  auto probe = std::make_shared<Probe>();
  // Each task holds its own shared_ptr copy, which keeps the counter alive when the bound runs out
  // first.
  for (const auto& ex : all) asio::post(ex, [probe] { probe->answered.fetch_add(1); });
  asio::steady_timer step(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + bound;
  // Waiting on a timer suspends the coroutine instead of blocking its thread. If that thread
  // serves one of the probed contexts, it can still run its own task and be counted.
  while (probe->answered.load() < all.size()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The smaller value keeps the last step inside the bound: with 2 ms left the timer is set to 2
    // ms, not 5.
    step.expires_after(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    (void)co_await step.async_wait(use_nothrow);
  }
  // Read once, so that the verdict and the number in the body agree even if a late task runs in
  // between.
  const size_t answered = probe->answered.load();
  HealthAnswer a;
  a.ok = answered == all.size();
  a.body = Sprintf("{\"live\": %t, \"io_threads\": %d, \"answered\": %d}", a.ok, all.size(), answered);
  co_return a;
}

awaitable<netx::HttpServerResponse> Respond(const Registry& reg, const HealthChecks& health,
                                            const netx::HttpServerRequest& req) {
  // An unset check makes `ready` false, and the request then falls through to Answer's 404.
  const bool live = req.path == "/live", ready = req.path == "/ready" && health.ready;
  if (!live && !ready) co_return Answer(reg, req);
  if (req.method != "GET") {
    netx::HttpServerResponse r = plain(405, "405 method not allowed\n");
    r.headers.insert(r.headers.begin(), {"Allow", "GET"});
    co_return r;
  }
  // The check runs synchronously on this thread, so a slow one holds up other work there.
  if (ready) co_return json(health.ready());
  co_return json(co_await Liveness(health.liveBound));
}

namespace {

// (coroutines take their values as parameters: a lambda's captures would
// not outlive the call that starts them)
awaitable<netx::HttpServerResponse> answer(const Registry* reg, const HealthChecks* health,
                                           netx::HttpServerRequest* req) {
  co_return co_await Respond(*reg, *health, *req);
}

// The by-value shared_ptr lives in the coroutine frame and keeps the server alive while it serves,
// even if the caller drops its copy.
awaitable<void> serve(std::shared_ptr<netx::HttpServer> s) { (void)co_await s->Serve(); }

}  // namespace

Result<std::shared_ptr<netx::HttpServer>> Serve(const std::string& address, const Registry& reg, HealthChecks health) {
  netx::HttpServerOptions opts;  // plain HTTP
  opts.limits.maxBody = 0;
  opts.limits.maxConnections = 8;
  opts.limits.readHeaderTimeout = std::chrono::seconds(5);
  opts.limits.writeTimeout = std::chrono::seconds(10);
  opts.limits.idleTimeout = std::chrono::seconds(30);
  // the checks live as long as the handler, which the server keeps
  auto checks = std::make_shared<const HealthChecks>(std::move(health));
  netx::HttpHandler handler = [r = &reg, checks](netx::HttpServerRequest& req) {
    return answer(r, checks.get(), &req);
  };
  auto srv = netx::HttpServer::Listen(address, std::move(opts), std::move(handler));
  if (!srv) return srv.error();
  asio::co_spawn(platform::IoExecutor(), serve(*srv), orv::detached);
  return *srv;
}

}  // namespace orv::metrics
