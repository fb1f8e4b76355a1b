// The agent start-up sequence: settings into session parameters, the list of
// services, the connectivity check, the certificate, the supervisor and (in
// the Extender) the deployment relay.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include <boost/asio/use_future.hpp>

#include "carrier/engine.hpp"
#include "config/config.hpp"
#include "config/schema.hpp"
#include "connections.hpp"
#include "deploymentServer.hpp"
#include "extender/status.hpp"
#include "extenderutil/cert.hpp"
#include "extenderutil/certhttp.hpp"
#include "extenderutil/connect.hpp"
#include "extenderutil/localnames.hpp"
#include "extenderutil/sessions.hpp"
#include "extenderutil/status.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/stdlog.hpp"
#include "misc/strings.hpp"
#include "netx/url.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "startup.hpp"
#include "state.hpp"
#include "typedsettings.hpp"
#include "version/version.hpp"

namespace orv::agent {

namespace {

// Runs a coroutine on the runtime and waits for it (start-up runs on the
// main thread, never on an I/O thread).
template <class T>
T runOnRuntime(awaitable<T> aw) {
  return asio::co_spawn(platform::IoExecutor(), std::move(aw), asio::use_future).get();
}

bool statExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents with `mode` (owner-only); existing
// directories keep theirs. Failures are logged: the write that needs the
// directory reports the consequence.
void ensureDirectory(const std::string& dir, mode_t mode) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      logging::Errorf("Failed to create directory %s: %v", part, misc::PathError("mkdir", part, errno));
      return;
    }
  }
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The Carrier's file-transfer directory; empty when off or unusable.
std::string prepareFileTransferDir() {
  if (!config::Bool("web_filetransfer.enable_file_transfer")) {
    logging::Infof("Web file transfer is disabled.");
    return "";
  }
  const std::string dir = config::String("web_filetransfer.orvane_file_transfer_dir");
  if (statExists(dir)) return dir;
  misc::StdoutWrite(Sprintf("Creating missing directory %s", dir));
  int rc;
  do {
    rc = ::mkdir(dir.c_str(), 0771);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    misc::StdoutWrite(Sprintf("ERROR: %s. Could not create directory. File transfers will not be working.",
                              misc::PathError("mkdir", dir, errno)));
    return "";
  }
  if (!statExists(dir)) {
    misc::StdoutWrite(Sprintf("Directory %s not found", dir));
    return "";
  }
  return dir;
}

// The services the session board (health, metrics) expects sessions of, from
// before the connectivity check: a server that cannot be reached shows as
// services without sessions.
void noteServices(const std::vector<extenderutil::ClientConnectParameters>& services, const std::string& secret) {
  std::vector<std::string> names;
  for (const auto& s : services) names.push_back(s.Service.empty() ? s.Protocol : s.Service);
  extenderutil::Sessions().Configure(names, {secret});
}

}  // namespace

bool checkIfHTTPSCertificatesExist(const std::string& certPath, const std::string& keyPath) {
  return statExists(certPath) && statExists(keyPath);
}

Error startServer(bool registerOnly) {
  const bool carrier = version::IsCarrier();

  // 1. the Carrier's container engine and file-transfer directory
  std::string dockerVersion;
  if (carrier) {
    dockerVersion = carrier::ResolveDockerVersion(config::String("orvane_docker_binary_path"));
    logging::Debugf("Docker version: %s", dockerVersion);
    // the browser containers' environment files are made here
    ensureDirectory("/opt/orvane/tmp", 0700);
    SetFileTransferDir(prepareFileTransferDir());
  }

  // 2. session parameters
  extender::ClientParameters base = ReadClientParameters(dockerVersion);

  // 3. HA mode
  const bool haMode = config::Bool("enable_ha_mode") && !registerOnly;

  // 4., 5. the services
  const auto endpoints = config::List("orvane_instance_endpoints");
  auto list = !endpoints.empty() ? getExtenderParams(haMode, registerOnly, endpoints, base)
                                 : getCarrierOrLegacyExtenderParams(haMode, registerOnly, base);
  if (!list) return list.error();
  if (list->services.empty()) return Error::New("No clients are enabled in config file, exiting");
  noteServices(list->services, base.ClientSecret);

  // 6. the server answers
  extenderutil::ServerStatusParams sp;
  sp.URL = list->statusURL;
  sp.TrustAnchorCertificate = base.TrustAnchorCertificate;
  sp.TLSInsecure = config::Bool("tls.insecure_verify");
  sp.Timeout = std::chrono::seconds(config::Int("connectivity_check_timeout_sec"));
  sp.Retries = 10;
  if (Error e = extenderutil::ServerStatus(sp)) return e;

  // 7. agent name, label and files
  const AgentFiles files = ReadAgentFiles(carrier);
  const std::string& name = files.name;
  const std::string label(carrier ? extenderutil::kCertLabelCarrier : extenderutil::kCertLabelExtender);
  const std::string& certFile = files.certFile;
  const std::string& keyFile = files.keyFile;
  logging::Debugf("certFilename: %s", certFile);
  // the directories of the files this agent writes
  for (const auto& f : {certFile, keyFile}) {
    if (const std::string d = dirOf(f); !d.empty()) ensureDirectory(d, 0700);
  }

  // 8. the certificate context
  auto ctx = std::make_shared<extenderutil::CertContext>(certFile, keyFile);
  SetCertContext(ctx);
  extenderutil::InstallHttpGetterFactory();

  // 9. the stored certificate
  bool usable = false;
  if (checkIfHTTPSCertificatesExist(certFile, keyFile)) {
    logging::Infof("Checking certificate validity");
    auto u = netx::ParseUrl(config::String("orvane_public_endpoint"));
    if (!u) return u.error();
    auto caList = netx::JoinPath(config::String("orvane_public_endpoint"), {"authorizer/api/v1/extender/cas"});
    if (!caList) return caList.error();
    Error invalid = runOnRuntime(ctx->CheckCertificateValidity(*caList, base.TrustAnchorCertificate, name, label,
                                                               ReadTLSClientSettings().insecure));
    if (invalid) {
      logging::Infof("%s", invalid.Text());
    } else {
      logging::Infof("Using existing tls certificate");
      usable = true;
    }
  } else {
    logging::Infof("No existing tls certificate found");
  }
  SetKeepsStoredCertificate(usable);

  // 10. a new key and CSR
  if (!usable) {
    auto subject = extenderutil::NewCertificateSubject(label, name);
    if (!subject) return subject.error();
    std::vector<std::string> altNames;
    const std::string configured = config::String("certificate_subject_alt_names");
    if (!configured.empty()) {
      for (const std::string& item : misc::Split(configured, ',')) {
        altNames.emplace_back(misc::TrimSpace(item));
      }
      logging::Infof("Using configured certificate_subject_alt_names: %v", altNames);
    } else {
      altNames = extenderutil::resolveSubjectAltNames();
      logging::Infof("Using resolved certificate_subject_alt_names: %v", altNames);
    }
    logging::Infof("Requesting TLS certificate");
    if (Error e = ctx->RequestCertificate(&*subject, altNames)) {
      logging::Errorf("Unable to generate private key and certificate request: %v", e);
    }
  }

  // 11. (the Carrier's download watcher belongs to the container sessions,
  // which this agent does not run)

  // 12. the supervisor
  // each service's handler asks for the loop, but one loop reports on the
  // connections of all services: a loop per service would send every
  // connection one report per service and interval
  static std::once_flag statusLoop;
  extenderutil::SetStatusReportingStarter([] {
    std::call_once(statusLoop,
                   [] { asio::co_spawn(platform::IoExecutor(), extender::startStatusReporting(), orv::detached); });
  });
  // the agent is ready once the relay listens too (set before any session
  // can report itself started)
  const bool relay = !carrier && config::Bool("orvane_deployment_proxy_enabled");
  if (relay) ExpectDeploymentRelay();
  extenderutil::Connect(list->services);

  // 13. the deployment relay
  if (!carrier) {
    if (relay) {
      listenHostDeploymentRequests(certFile, keyFile);
    } else {
      logging::Infof("Proxying host deployment requests is disabled.");
    }
  }

  // 14. for the life of the process
  std::promise<void> never;
  never.get_future().wait();
  return Error();
}

}  // namespace orv::agent
