#include "extenderutil/status.hpp"

#include <boost/asio/use_future.hpp>

#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "netx/http.hpp"
#include "netx/tls.hpp"
#include "netx/url.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"

namespace orv::extenderutil {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kMaxPause = std::chrono::seconds(16);

}  // namespace

awaitable<Error> ServerStatusAsync(ServerStatusParams params) {
  int anchors = 0;
  netx::X509StorePtr pool = netx::StoreFromPEM(params.TrustAnchorCertificate, &anchors);
  if (anchors == 0) co_return Errorf("Failed to verify server connectivity: no trust anchors");

  netx::TlsClientOptions tlsOpts;
  tlsOpts.roots = pool;
  tlsOpts.insecureSkipVerify = params.TLSInsecure;
  auto ctx = netx::MakeClientContext(tlsOpts);
  if (!ctx) co_return Errorf("Failed to verify server connectivity: %v", ctx.error());
  netx::HttpClientOptions opts;
  opts.tls = *ctx;
  opts.trustSetting = "API_CA_CRT";
  opts.lookupLane = netx::LookupLane::Control;
  opts.timeout = params.Timeout > std::chrono::nanoseconds::zero() ? params.Timeout : kDefaultTimeout;

  auto url = netx::ParseUrl(params.URL);
  if (!url) co_return Errorf("Failed to verify server connectivity: invalid URL: %v", url.error());
  const std::string host = url->host;

  platform::Duration pause = kFirstPause;
  for (unsigned attempt = 0; attempt < params.Retries; ++attempt) {
    logging::Infof("Verifying connectivity to server '%s'", host);
    auto res = co_await netx::HttpDo("GET", params.URL, {}, {}, opts);
    if (!res) co_return Errorf("Failed to verify server connectivity: %v", res.error());
    if (res->status >= 200 && res->status < 300) {
      logging::Infof("Server '%s' is reachable", host);
      co_return Error();
    }
    co_await platform::Sleep(pause);
    pause = std::min<platform::Duration>(pause * 2, kMaxPause);
  }
  co_return Errorf("Server '%s' is unreachable", host);
}

Error ServerStatus(const ServerStatusParams& params) {
  auto fut = asio::co_spawn(platform::IoExecutor(), ServerStatusAsync(params), asio::use_future);
  // get() blocks until the coroutine ends and rethrows an exception that escaped from it. On an
  // I/O thread it could wait for work that this very thread has to run.
  return fut.get();
}

}  // namespace orv::extenderutil
