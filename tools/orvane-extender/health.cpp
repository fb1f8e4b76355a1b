#include "health.hpp"

#include <mutex>

#include "connections.hpp"
#include "extenderutil/sessions.hpp"
#include "metrics/agent.hpp"
#include "version/version.hpp"

namespace orv::agent {

metrics::HealthChecks AgentHealthChecks() {
  static std::once_flag once;
  std::call_once(once, [] {
    metrics::SetBuildInfo(version::Version, version::GitVersion, version::BuildDate,
                          version::IsCarrier() ? "carrier" : "extender");
    extenderutil::AddSessionMetrics(metrics::Default(), extenderutil::Sessions());
  });
  metrics::HealthChecks checks;
  checks.ready = [] {
    const extenderutil::SessionsSnapshot s = extenderutil::Sessions().Snapshot();
    std::optional<extenderutil::CertificateStatus> cert;
    if (auto ctx = GetCertContext()) cert = extenderutil::CertificateStatus{ctx->CertFileName, ctx->NotAfter()};
    return metrics::HealthAnswer{s.Ready(), extenderutil::ReadinessBody(s, cert)};
  };
  return checks;
}

}  // namespace orv::agent
