#include "extenderutil/certhttp.hpp"

#include "netx/http.hpp"
#include "netx/tls.hpp"

namespace orv::extenderutil {
namespace {

awaitable<Result<HttpGetResult>> get(netx::HttpClientOptions opts, std::string url) {
  auto res = co_await netx::HttpDo("GET", std::move(url), {}, {}, std::move(opts));
  if (!res) co_return res.error();
  HttpGetResult out;
  out.status = res->status;
  out.statusLine = res->StatusLine();
  out.body = std::move(res->body);
  out.bodyError = std::move(res->bodyError);
  co_return out;
}

// By value: the coroutine body runs only when awaited, by which time a referenced error could be
// gone.
awaitable<Result<HttpGetResult>> fail(Error e) { co_return e; }

}  // namespace

HttpGetter NewHttpGetter(const std::string& trustAnchorPEM, bool insecure, std::chrono::seconds timeout) {
  auto ctx = netx::PinnedClientContext(trustAnchorPEM, insecure);
  if (!ctx) {
    return [err = ctx.error()](const std::string&) { return fail(err); };
  }
  netx::HttpClientOptions opts;
  opts.tls = *ctx;
  opts.trustSetting = "API_CA_CRT";
  opts.lookupLane = netx::LookupLane::Control;
  opts.timeout = timeout;
  // The coroutine gets its own copies: the getter may be gone before the
  // request ends.
  return [opts](const std::string& url) { return get(opts, url); };
}

void InstallHttpGetterFactory() { CertContext::SetHttpGetterFactory(NewHttpGetter); }

}  // namespace orv::extenderutil
