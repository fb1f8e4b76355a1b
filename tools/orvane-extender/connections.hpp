// The services of the server the agent keeps connected, and the connection
// objects through which the supervisor drives one control session each.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extender/client.hpp"
#include "extenderutil/cert.hpp"
#include "extenderutil/connect.hpp"
#include "misc/mutex.hpp"
#include "netx/cookie.hpp"

namespace orv::agent {

// The certificate context of the current start-up attempt (published by
// startServer before any connection task starts).
void SetCertContext(std::shared_ptr<extenderutil::CertContext> ctx);
std::shared_ptr<extenderutil::CertContext> GetCertContext();
// Whether start-up found the stored certificate usable and keeps it (no new
// one is requested).
void SetKeepsStoredCertificate(bool keeps);
// The Carrier's file-transfer directory (empty when off or unusable).
void SetFileTransferDir(std::string dir);
std::string GetFileTransferDir();

class clientConnFactory final : public extenderutil::ClientConnectionFactory {
 public:
  clientConnFactory(extender::ClientParameters params, bool registerOnly)
      : params(std::move(params)), registerOnly(registerOnly) {}
  std::shared_ptr<extenderutil::ClientConnection> NewClientConnection(std::string serviceIdentifier,
                                                                      std::optional<netx::Cookie> cookie) override;

  const extender::ClientParameters params;
  const bool registerOnly;
};

class clientConn final : public extenderutil::ClientConnection, public std::enable_shared_from_this<clientConn> {
 public:
  clientConn(std::string serviceIdentifier, std::optional<netx::Cookie> cookie, extender::ClientParameters params,
             bool registerOnly);
  void Fail() override;
  std::optional<netx::Cookie> GetSessionCookie() override;
  awaitable<Error> Run() override;
  void SetSessionCookie(std::optional<netx::Cookie> cookie) override;
  awaitable<void> StatusUpdate(std::string text) override;

 private:
  misc::Mutex m_;
  const std::string serviceIdentifier_;
  std::optional<netx::Cookie> cookie_ GUARDED_BY(m_);
  const extender::ClientParameters params_;
  std::string csr_ GUARDED_BY(m_);
  std::shared_ptr<extender::Client> client_ GUARDED_BY(m_);
  const bool registerOnly_;
  std::atomic<bool> ranBefore_{false};  // a later Run is a reconnect
};

// One control session: NewClient, the connection flag, and the Carrier's
// container fields.
awaitable<Result<std::shared_ptr<extender::Client>>> connectToServer(extender::ClientParameters params);

struct ServiceList {
  std::vector<extenderutil::ClientConnectParameters> services;
  std::string statusURL;                // of the last service in the list
  std::vector<std::string> statusURLs;  // of each service, in the order of `services`
};

// From "orvane_instance_endpoints".
Result<ServiceList> getExtenderParams(bool haMode, bool registerOnly, const std::vector<std::string>& endpoints,
                                      const extender::ClientParameters& base);
// From the per-service enable settings.
Result<ServiceList> getCarrierOrLegacyExtenderParams(bool haMode, bool registerOnly,
                                                     const extender::ClientParameters& base);
// The first known service name in the URL, or "unknown".
std::string getServiceFromEndpoint(const std::string& url);

struct HAResolverAndInterval {
  std::shared_ptr<extenderutil::InstanceResolver> resolver;
  std::chrono::seconds refreshInterval;
};
Result<HAResolverAndInterval> createHAResolver(const std::string& statusURL, const std::string& trustAnchor);

// The markers left by the installation after a remote upgrade.
inline constexpr const char* kUpgradedMarker = "/opt/orvane/extender/upgrades/.upgraded";
inline constexpr const char* kRolledBackMarker = "/opt/orvane/extender/upgrades/.rolled-back";

}  // namespace orv::agent
