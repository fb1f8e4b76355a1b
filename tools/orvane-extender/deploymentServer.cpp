#include "deploymentServer.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "config/schema.hpp"
#include "hostport/hostport.hpp"
#include "https/https.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/stdlog.hpp"
#include "misc/strings.hpp"
#include "netx/tls.hpp"
#include "netx/url.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "state.hpp"
#include "typedsettings.hpp"

namespace orv::agent {

namespace {

const char* const kAuthHeader = "X-Orvane-Extender-Authorization";

struct Route {
  const char* method;
  const char* path;
};
const Route kRoutes[] = {
    {"POST", "/auth/api/v1/oauth/token"},
    {"GET", "/authorizer/api/v1/cas"},
    {"GET", "/authorizer/api/v1/deploy/principals_command.sh"},
    {"POST", "/role-store/api/v1/roles/resolve"},
    {"POST", "/host-store/api/v1/hosts/deploy"},
};

// The one form of a request path that is both routed and forwarded, or why
// the path is refused. Escapes of characters that could change how a path
// divides into segments ("/", "\", ".", "%" itself, so no double encoding)
// and of control characters are refused, as are a literal backslash and a
// target not in origin form; other escapes are decoded. Repeated slashes and
// "." and ".." segments are resolved; a trailing slash is kept.
Result<std::string> normalisedPath(std::string_view raw) {
  if (raw.empty() || raw[0] != '/') return Error::New("request target is not an absolute path");
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\') return Error::New("backslash in request path");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("control character in request path");
    if (c != '%') {
      decoded.push_back(c);
      continue;
    }
    const int hi = i + 2 < raw.size() ? hex(raw[i + 1]) : -1, lo = i + 2 < raw.size() ? hex(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error::New("malformed escape in request path");
    const auto d = static_cast<unsigned char>(hi * 16 + lo);
    if (d == '/' || d == '\\' || d == '.' || d == '%') return Error::New("encoded separator or dot in request path");
    if (d < 0x20 || d == 0x7f) return Error::New("encoded control character in request path");
    decoded.push_back(static_cast<char>(d));
    i += 2;
  }
  std::string cleaned = misc::CleanPath(decoded);
  if (decoded.size() > 1 && decoded.back() == '/' && cleaned != "/") cleaned += "/";
  return cleaned;
}

// The query re-encoded in the URL form encoding: keys sorted, values of one
// key in the order received.
std::string reencodeQuery(const std::string& raw) {
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [key, val] : netx::ParseQuery(raw)) values[std::move(key)].push_back(std::move(val));
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += "&";
      out += netx::QueryEscape(k) + "=" + netx::QueryEscape(v);
    }
  }
  return out;
}

}  // namespace

std::string getExtenderAuthorization(const DeployServerParams& p) {
  return Sprintf("Basic %s", misc::Base64Encode(Sprintf("%s:%s", p.ClientID, p.ClientSecret)));
}

std::string formatRequest(const std::string& method, const std::string& url, const std::string& proto,
                          const std::string& host, const netx::HeaderList& headers) {
  std::vector<std::string> lines;
  lines.push_back(Sprintf("%v %v %v", method, url, proto));
  lines.push_back(Sprintf("Host: %v", host));
  for (const auto& [k, v] : headers) {
    const std::string name = misc::ToLowerASCII(k);
    // credentials of the agent and of the caller: named, never shown
    if (name == "authorization" || name == "x-orvane-extender-authorization" || name == "proxy-authorization" ||
        name == "cookie") {
      lines.push_back(name + ": ");
    } else {
      lines.push_back(Sprintf("%v: %v", name, v));
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

namespace {

awaitable<netx::HttpServerResponse> defaultHandler(const DeployServerParams& p, netx::HttpServerRequest& req,
                                                   const std::string& path) {
  netx::HttpServerResponse out;
  // 1. the request body, whole (bounded)
  // A body over the limit, or one cut short, is not forwarded: the server
  // would get a request that differs from the one sent.
  if (req.bodyError) {
    logging::Errorf("Incoming request failed: '%s'", req.bodyError);
    out.status = req.bodyTooLarge ? 413 : 400;
    co_return out;
  }
  // Log lines show paths without the query: it may carry a token.
  logging::Debugf("Incoming request:\n%s\n",
                  formatRequest(req.method, netx::WithoutQuery(req.target), req.proto, req.host, req.headers));

  // 2. the target URL, with the path exactly as routed
  const std::string base = (p.APIEndPoint.starts_with("http") ? p.APIEndPoint : "https://" + p.APIEndPoint) + path;
  const std::string url = req.rawQuery.empty() ? base : Sprintf("%s?%s", base, reencodeQuery(req.rawQuery));

  // 3. the forwarded request (the query, re-encoded, always parses)
  auto parsed = netx::ParseUrl(base);
  if (!parsed) {
    logging::Errorf("Forwarded request failed: %s\n", parsed.error());
    out.status = 400;
    co_return out;
  }
  // 4., 5. headers: the last value of each, no Host and none of those that
  // belong to the client's connection; our credentials replace any value a
  // client sent
  netx::HeaderList incoming = req.headers;
  netx::RemoveHopByHopHeaders(incoming);
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : incoming) headers[netx::CanonicalHeaderKey(k)] = v;
  headers.erase("Host");
  headers[kAuthHeader] = getExtenderAuthorization(p);
  netx::HeaderList fwd(headers.begin(), headers.end());

  // 6.
  logging::Debugf("Forwarded request:\n%s\n%s", formatRequest(req.method, base, "HTTP/1.1", parsed->HostHeader(), fwd),
                  "");

  // 7. a fresh connection with the server's trust anchors
  netx::HttpClientOptions o;
  auto ctx = netx::PinnedClientContext(p.APITrustAnchor, p.TLSInsecure);
  if (!ctx) {
    logging::Errorf("Forwarded request failed: %s", ctx.error());
    out.status = 502;
    out.body = ctx.error().Text() + "\n";
    co_return out;
  }
  o.tls = *ctx;
  o.trustSetting = "API_CA_CRT";
  o.maxRedirects = 10;
  o.credentialHeaders.push_back(kAuthHeader);
  o.timeout = p.RequestTimeout;
  o.maxBody = p.MaxBodySize;
  o.showQuery = false;
  auto resp = co_await netx::HttpDo(req.method, url, fwd, req.body, o);
  if (!resp) {
    logging::Errorf("Forwarded request failed: %s", resp.error());
    out.status = 502;
    out.body = resp.error().Text() + "\n";
    co_return out;
  }
  // 8. the whole response body
  if (resp->bodyError) {
    logging::Errorf("Forwarded response failed: %s", resp->bodyError);
    out.status = 400;
    out.body = resp->bodyError.Text() + "\n";
    co_return out;
  }
  // 9. the answer, without the fields of the relay's own connection to the
  // server; the listener frames the answer itself
  netx::RemoveHopByHopHeaders(resp->headers);
  for (const auto& [k, v] : resp->headers) {
    const std::string name = netx::CanonicalHeaderKey(k);
    if (name == "Content-Length") continue;
    out.headers.emplace_back(name, v);
  }
  out.status = resp->status;
  out.body = std::move(resp->body);
  // 10.
  logging::Infof("Forwarded request %v %v %v \"%v\"", req.method, base, resp->proto, resp->StatusLine());
  co_return out;
}

}  // namespace

awaitable<netx::HttpServerResponse> routeDeploymentRequest(const DeployServerParams& p, netx::HttpServerRequest& req) {
  netx::HttpServerResponse out;
  // A path that reads differently to the relay and to whatever stands between
  // it and the server is refused before routing.
  const std::string rawPath = req.target.substr(0, req.target.find('?'));
  auto path = normalisedPath(rawPath);
  if (!path) {
    // the query is left out of the log line: it may carry a token
    logging::Errorf("Incoming request refused: %s: %q", path.error(), rawPath);
    out.status = 400;
    out.body = "400 bad request: " + path.error().Text() + "\n";
    co_return out;
  }
  // one trailing slash does not change the route
  std::string_view routed = *path;
  if (routed.size() > 1 && routed.back() == '/') routed.remove_suffix(1);
  bool known = false;
  for (const auto& r : kRoutes) {
    if (routed != r.path) continue;
    known = true;
    if (req.method == r.method) co_return co_await defaultHandler(p, req, *path);
  }
  if (known) {
    out.status = 405;
    out.body = "405 method not allowed\n";
  } else {
    out.status = 404;
    out.body = "404 page not found\n";
  }
  co_return out;
}

namespace {

awaitable<void> NewDeployServer(std::shared_ptr<DeployServerParams> p) {
  logging::Infof("Listening host deployment requests at %s", p->ListenAddress);
  netx::HttpHandler handler = [p](netx::HttpServerRequest& req) { return routeDeploymentRequest(*p, req); };
  Error e = co_await https::ListenAndServeTLS(p->ListenAddress, p->CertFile, p->KeyFile, p->Listener, handler,
                                              p->Limits, SetDeploymentRelayListening);
  misc::StdoutWrite(Sprintf("Host deployment server error %s\n", e));
  (void)logging::Flush();
  std::_Exit(1);
}

}  // namespace

netx::HttpServerLimits deploymentLimits(size_t maxBody) {
  // a setting of 0 or less keeps the default (the schema's bounds)
  netx::HttpServerLimits l;
  l.maxBody = maxBody;
  l.maxConnections = static_cast<size_t>(config::Int("host_deployment_max_connections"));
  // by default a quarter of the places for one client address
  const int64_t perPeer = std::max<int64_t>(1, static_cast<int64_t>(l.maxConnections / 4));
  const int64_t v = config::IntOr("host_deployment_max_connections_per_client", perPeer);
  l.maxConnectionsPerPeer = static_cast<size_t>(v > 0 ? v : perPeer);
  l.maxHeaderBytes = static_cast<size_t>(config::Int("host_deployment_max_header_bytes"));
  l.readBodyTimeout = std::chrono::seconds(config::Int("host_deployment_body_timeout_sec"));
  l.writeTimeout = std::chrono::seconds(config::Int("host_deployment_write_timeout_sec"));
  l.idleTimeout = std::chrono::seconds(config::Int("host_deployment_idle_timeout_sec"));
  return l;
}

void listenHostDeploymentRequests(const std::string& certFile, const std::string& keyFile) {
  auto p = std::make_shared<DeployServerParams>();
  p->ListenAddress = config::String("host_deployment_listen_address");
  if (hostport::Parse(p->ListenAddress).port.empty()) {
    logging::Errorf("Invalid host_deployment_listen_address");
    (void)logging::Flush();
    std::_Exit(1);
  }
  p->APIEndPoint = config::String("orvane_public_endpoint");
  p->APITrustAnchor = config::String("API_CA_CRT");
  p->ClientID = config::String("auth_credentials_client_id");
  p->ClientSecret = config::String("auth_credentials_client_secret");
  p->CertFile = certFile;
  p->KeyFile = keyFile;
  p->MaxBodySize = static_cast<size_t>(config::Int("host_deployment_max_body_size"));
  p->RequestTimeout = std::chrono::seconds(config::Int("host_deployment_request_timeout_sec"));
  p->Limits = deploymentLimits(p->MaxBodySize);
  p->Listener = ReadListenerSettings();
  p->TLSInsecure = ReadTLSClientSettings().insecure;

  bool logged = false;
  while (!checkIfHTTPSCertificatesExist(certFile, keyFile)) {
    if (!logged) logging::Infof("Waiting for tls certificate...");
    logged = true;
    platform::GetClock().Sleep(std::chrono::seconds(5));
  }
  asio::co_spawn(platform::IoExecutor(), NewDeployServer(p), orv::detached);
}

}  // namespace orv::agent
