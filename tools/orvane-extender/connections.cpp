#include "connections.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "carrier/session.hpp"
#include "config/config.hpp"
#include "config/schema.hpp"
#include "extenderutil/sessions.hpp"
#include "haresolver/haresolver.hpp"
#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "misc/stdlog.hpp"
#include "misc/strings.hpp"
#include "misc/timefmt.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "state.hpp"
#include "typedsettings.hpp"
#include "version/version.hpp"

namespace orv::agent {

namespace {

misc::Mutex publishedM;
std::shared_ptr<extenderutil::CertContext> certContext GUARDED_BY(publishedM);
bool keepsStoredCertificate GUARDED_BY(publishedM) = false;
std::string fileTransferDir GUARDED_BY(publishedM);

// Deletes an upgrade marker and tells whether it was there. The deletion is
// the test, so that of several connections starting at the same time exactly
// one reports the marker. A marker that exists but cannot be deleted counts
// as found.
bool claimMarker(const char* path) {
  // unlink succeeds for a single caller even when several race, whereas testing for the file first
  // and deleting it afterwards would let two callers both see it.
  if (::unlink(path) == 0) return true;
  if (errno == ENOENT) return false;
  auto [exists, err] = misc::Exists(path);
  return exists && !err;
}

// What a -register run did, for the operator (standard output): the
// service registered with and what became of the certificate.
std::string registerReport(const std::string& service, const std::string& url, bool stored) {
  std::string out = Sprintf("Registered with %s at %s\n", service, url);
  auto ctx = GetCertContext();
  bool kept;
  {
    misc::MutexLock lk(publishedM);
    kept = keepsStoredCertificate;
  }
  if (ctx && stored) {
    out += Sprintf("Stored the new certificate in %s and its key in %s\n", ctx->CertFileName, ctx->KeyFileName);
  } else if (ctx && kept) {
    out += Sprintf("Kept the existing certificate %s and its key %s\n", ctx->CertFileName, ctx->KeyFileName);
  } else {
    out += "No certificate was stored: no certificate request could be made (see the log)\n";
  }
  return out;
}

const std::vector<std::string>& knownServices() {
  static const std::vector<std::string> s = {"ssh-proxy", "ssh-mitm", "rdp-proxy", "rdp-mitm", "extender-service"};
  return s;
}

}  // namespace

void SetCertContext(std::shared_ptr<extenderutil::CertContext> ctx) {
  misc::MutexLock lk(publishedM);
  certContext = std::move(ctx);
}

std::shared_ptr<extenderutil::CertContext> GetCertContext() {
  misc::MutexLock lk(publishedM);
  return certContext;
}

void SetKeepsStoredCertificate(bool keeps) {
  misc::MutexLock lk(publishedM);
  keepsStoredCertificate = keeps;
}

void SetFileTransferDir(std::string dir) {
  misc::MutexLock lk(publishedM);
  fileTransferDir = std::move(dir);
}

std::string GetFileTransferDir() {
  misc::MutexLock lk(publishedM);
  return fileTransferDir;
}

// The order of knownServices decides, not the position in the URL: "host/rdp-proxy/ssh-mitm" gives
// "ssh-mitm", because that name is tried first. The match is a case-sensitive substring search
// over the whole URL, host name included.
std::string getServiceFromEndpoint(const std::string& url) {
  for (const auto& s : knownServices()) {
    if (url.find(s) != std::string::npos) return s;
  }
  return "unknown";
}

Result<HAResolverAndInterval> createHAResolver(const std::string& statusURL, const std::string& trustAnchor) {
  // split at every "," without trimming: an empty setting is one empty name
  std::vector<std::string> names = misc::Split(config::String("known_lb_cookies"), ',');
  const int64_t maxInstances = config::Int("max_instances");
  const int64_t refresh = config::Int("lb_cookie_refresh_interval");
  auto r = haresolver::NewHAResolver(statusURL, trustAnchor, ReadTLSClientSettings(), names,
                                     static_cast<int>(maxInstances));
  if (!r) return r.error();
  return HAResolverAndInterval{*r, std::chrono::seconds(refresh)};
}

namespace {

Error addService(ServiceList& list, bool haMode, bool registerOnly, const extender::ClientParameters& base,
                 const std::string& baseURL, const std::string& paramsProtocol, const std::string& listProtocol,
                 const std::string& statusURL) {
  auto p = base;
  p.BaseURL = baseURL;
  p.Protocol = paramsProtocol;
  extenderutil::ClientConnectParameters ccp;
  ccp.Factory = std::make_shared<clientConnFactory>(p, registerOnly);
  ccp.Protocol = listProtocol;
  ccp.Service = paramsProtocol;
  list.statusURL = statusURL;
  list.statusURLs.push_back(statusURL);
  if (haMode) {
    auto r = createHAResolver(statusURL, base.TrustAnchorCertificate);
    if (!r) return r.error();
    ccp.Resolver = r->resolver;
    ccp.CookieRefreshInterval = r->refreshInterval;
  }
  list.services.push_back(std::move(ccp));
  return Error();
}

}  // namespace

Result<ServiceList> getExtenderParams(bool haMode, bool registerOnly, const std::vector<std::string>& endpoints,
                                      const extender::ClientParameters& base) {
  logging::Debugf("Creating params for instance=%v", endpoints);
  ServiceList list;
  const std::string publicEndpoint = config::String("orvane_public_endpoint");
  for (const auto& url : endpoints) {
    if (url.starts_with("ssh://")) continue;
    const std::string service = getServiceFromEndpoint(url);
    const std::string statusURL = Sprintf("%s/%s/api/v1/status", publicEndpoint, service);
    if (Error e = addService(list, haMode, registerOnly, base, url, service, "extender-service", statusURL)) return e;
  }
  return list;
}

Result<ServiceList> getCarrierOrLegacyExtenderParams(bool haMode, bool registerOnly,
                                                     const extender::ClientParameters& base) {
  ServiceList list;
  const std::string publicEndpoint = config::String("orvane_public_endpoint");
  if (config::Bool("orvane_extender_service_enabled")) {
    logging::Debugf("Using extender-service only");
    if (Error e = addService(list, haMode, registerOnly, base,
                             config::String("orvane_instance_extender_service_endpoint"), "extender-service",
                             "extender-service", Sprintf("%s/extender-service/api/v1/status", publicEndpoint))) {
      return e;
    }
    return list;
  }
  struct Row {
    const char* enable;
    const char* endpoint;
    const char* service;
    const char* status;
    const char* disabled;
  };
  static const Row rows[] = {
      {"orvane_ssh_proxy_enabled", "orvane_instance_ssh_proxy_endpoint", "ssh-proxy", "%s/ssh-proxy/api/v1/status",
       "Proxying SSH traffic is disabled."},
      {"orvane_ssh_mitm_enabled", "orvane_instance_ssh_mitm_endpoint", "ssh-mitm", "%s/ssh-mitm/api/v1/status",
       "Proxying SSH native client traffic is disabled."},
      {"orvane_rdp_proxy_enabled", "orvane_instance_rdp_proxy_endpoint", "rdp-proxy", "%s/rdp-proxy/api/v1/status",
       "Proxying RDP traffic is disabled."},
      {"orvane_rdp_mitm_enabled", "orvane_instance_rdp_mitm_endpoint", "rdp-mitm", "%s/rdp-mitm/api/v1/status",
       "Proxying RDP native client traffic is disabled."},
  };
  for (const auto& row : rows) {
    if (!config::Bool(row.enable)) {
      logging::Infof(row.disabled);
      continue;
    }
    if (Error e = addService(list, haMode, registerOnly, base, config::String(row.endpoint), row.service, row.service,
                             Sprintf(row.status, publicEndpoint))) {
      return e;
    }
  }
  return list;
}

awaitable<Result<std::shared_ptr<extender::Client>>> connectToServer(extender::ClientParameters params) {
  logging::Infof("Connecting to Orvane %s proxy server at %s", params.Protocol, params.BaseURL);
  // The Carrier's session beside the control session, with the container
  // settings when browser sessions are on (none otherwise: its requests
  // then find no container engine).
  const bool webapps = version::IsCarrier() && config::GetBool("orvane_webapps_enabled");
  carrier::EngineSettings engine;
  if (webapps) {
    engine = ReadEngineSettings();
    if (auto ctx = GetCertContext()) {
      engine.CertFileName = ctx->CertFileName;
      engine.KeyFileName = ctx->KeyFileName;
    }
    engine.FileTransferDirectory = GetFileTransferDir();
  }
  auto c = co_await extender::Client::NewClient(params, carrier::CarrierSession::Create(engine));
  if (!c) {
    logging::Errorf("Failed to connect to Orvane %s proxy server: %v", params.Protocol, c.error());
    co_return c.error();
  }
  logging::Infof("Connected to %s", params.BaseURL);
  SetConnectionEstablished();
  auto client = *c;
  if (webapps) {
    auto [exists, err] = misc::Exists(engine.BinaryPath);
    if (!exists) {
      Error e = Errorf("Docker/podman binary not found: %s", engine.BinaryPath);
      logging::Errorf(e);
      // the session just opened is not used
      co_await client->Close();
      co_return e;
    }
    logging::Debugf("Resolved docker config");
    logging::Debugf(engine.IsPodman ? "container_service_type resolved as podman"
                                    : "container_service_type resolved as docker");
    logging::Debugf("binary path resolved as %s", engine.BinaryPath);
  }
  co_return client;
}

std::shared_ptr<extenderutil::ClientConnection> clientConnFactory::NewClientConnection(
    std::string serviceIdentifier, std::optional<netx::Cookie> cookie) {
  return std::make_shared<clientConn>(std::move(serviceIdentifier), std::move(cookie), params, registerOnly);
}

clientConn::clientConn(std::string serviceIdentifier, std::optional<netx::Cookie> cookie,
                       extender::ClientParameters params, bool registerOnly)
    : serviceIdentifier_(std::move(serviceIdentifier)),
      cookie_(std::move(cookie)),
      params_(std::move(params)),
      registerOnly_(registerOnly) {}

awaitable<Error> clientConn::Run() {
  auto self = shared_from_this();
  if (ranBefore_.exchange(true)) metrics::Reconnects().With({params_.Protocol}).Inc();
  bool holdsCSR;
  {
    misc::MutexLock lk(m_);
    holdsCSR = !csr_.empty();
  }
  if (!holdsCSR) {
    // may wait until another connection has received the certificate
    std::string csr;
    if (auto ctx = GetCertContext()) csr = co_await ctx->GetCSR();
    misc::MutexLock lk(m_);
    csr_ = csr;
  }
  extender::ClientParameters p;
  {
    misc::MutexLock lk(m_);
    p = params_;
    p.ServiceIdentifier = serviceIdentifier_;
    p.Cookie = cookie_;
    p.CSR = csr_;
  }
  auto c = co_await connectToServer(p);
  if (!c) co_return c.error();
  auto client = *c;
  extenderutil::Sessions().Registered(this);
  {
    misc::MutexLock lk(m_);
    client_ = client;
    const bool stored = !csr_.empty();
    if (stored) {
      auto [cert, ca] = client->GetExtenderEECertificate();
      if (cert.empty()) logging::Fatalf("No certificate for client");
      if (ca.empty()) logging::Fatalf("No CA for client");
      logging::Infof("Received tls certificate");
      if (auto ctx = GetCertContext()) ctx->WriteCertificate(cert, ca);
      csr_.clear();
    }
    if (registerOnly_) {
      // the first session to get here ends the run; another waits for that
      static misc::Mutex ending;
      ending.Lock();
      misc::StdoutWrite(registerReport(params_.Protocol, params_.BaseURL, stored));
      (void)logging::Flush();
      std::_Exit(0);
    }
  }
  // registered, and the certificate of this registration stored
  SetSessionStarted(params_.Protocol);

  const std::string now = misc::FormatRFC3339(platform::Now(), false);
  const std::string& mode = version::ModeName();
  if (claimMarker(kUpgradedMarker)) {
    // a failed send is logged by the sender
    (void)co_await client->StatusSuccess(Sprintf("%s upgraded to v%s at %s", mode, version::Version, now));
  } else if (!claimMarker(kRolledBackMarker)) {
    // a failed send is logged by the sender
    (void)co_await client->StatusUpdate(Sprintf("%s v%s started at %s", mode, version::Version, now));
  } else {
    (void)co_await client->StatusRolledBack(  // a failed send is logged by the sender
        Sprintf("Upgrade failed. %s rolled back to version v%s at %s", mode, version::Version, now));
  }

  co_await client->Run();

  logging::Infof("Disconnected from Orvane %s", params_.Protocol);
  (void)GetSessionCookie();
  misc::MutexLock lk(m_);
  client_.reset();
  co_return Error();
}

void clientConn::Fail() {
  std::shared_ptr<extender::Client> live;
  {
    misc::MutexLock lk(m_);
    if (!csr_.empty()) logging::Fatalf("Certificate request failed terminally");
    live = client_;
  }
  // the task holds the client it closes
  if (live)
    asio::co_spawn(
        platform::IoExecutor(), [live] { return live->Close(); }, orv::detached);
}

std::optional<netx::Cookie> clientConn::GetSessionCookie() {
  misc::MutexLock lk(m_);
  if (client_) cookie_ = client_->GetSessionCookie();
  return cookie_;
}

void clientConn::SetSessionCookie(std::optional<netx::Cookie> cookie) {
  misc::MutexLock lk(m_);
  cookie_ = std::move(cookie);
  if (client_) client_->SetSessionCookie(cookie_);
}

awaitable<void> clientConn::StatusUpdate(std::string text) {
  std::shared_ptr<extender::Client> live;
  {
    misc::MutexLock lk(m_);
    live = client_;
  }
  if (live) (void)co_await live->StatusUpdate(std::move(text));  // a failed send is logged by the sender
}

}  // namespace orv::agent
