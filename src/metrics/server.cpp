/*
 * Serves a metrics registry over HTTP. ListenAddress normalizes the configured value, Serve binds
 * it and starts the accept loop on the I/O executor, and requests then reach Answer through a
 * small coroutine. Answer needs no socket or runtime, as it maps a request straight to a response.
 */
#include "metrics/server.hpp"

#include "misc/format.hpp"
#include "platform/runtime.hpp"

namespace orv::metrics {

// Splits at the last colon, so "[::1]:9464" gives host "::1" and port "9464", and the brackets are
// put back on return. Unbracketed "::1:9464" is refused, since its last group could be address or
// port.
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
  // The length and digit checks come first so that std::stoi can neither throw nor overflow; they
  // also rule out signs and spaces. Port 0 passes.
  const bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric || std::stoi(port) > 65535) return Errorf("\"%s\": invalid port \"%s\"", value, port);
  if (host.empty()) host = "127.0.0.1";
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The path is checked before the method, so a POST to an unknown path gets 404, not 405.
netx::HttpServerResponse Answer(const Registry& reg, const netx::HttpServerRequest& req) {
  netx::HttpServerResponse r;
  if (req.path != "/metrics") {
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "404 page not found\n";
    return r;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    r.status = 405;
    r.headers = {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "405 method not allowed\n";
    return r;
  }
  r.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
  r.body = reg.Render();
  return r;
}

namespace {

// (coroutines take their values as parameters: a lambda's captures would
// not outlive the call that starts them)
awaitable<netx::HttpServerResponse> answer(const Registry* reg, netx::HttpServerRequest* req) {
  co_return Answer(*reg, *req);
}

// Holding the shared_ptr by value in the coroutine frame keeps the server alive while it serves,
// even if the caller drops its copy.
awaitable<void> serve(std::shared_ptr<netx::HttpServer> s) { (void)co_await s->Serve(); }

}  // namespace

Result<std::shared_ptr<netx::HttpServer>> Serve(const std::string& address, const Registry& reg) {
  netx::HttpServerOptions opts;  // plain HTTP
  opts.limits.maxBody = 0;
  opts.limits.maxConnections = 8;
  opts.limits.readHeaderTimeout = std::chrono::seconds(5);
  opts.limits.writeTimeout = std::chrono::seconds(10);
  opts.limits.idleTimeout = std::chrono::seconds(30);
  // Just the registry's address is captured, so the registry must outlive the server.
  netx::HttpHandler handler = [r = &reg](netx::HttpServerRequest& req) { return answer(r, &req); };
  auto srv = netx::HttpServer::Listen(address, std::move(opts), std::move(handler));
  // A failed bind is returned to the caller here, before any coroutine has been started.
  if (!srv) return srv.error();
  asio::co_spawn(platform::IoExecutor(), serve(*srv), orv::detached);
  return *srv;
}

}  // namespace orv::metrics
