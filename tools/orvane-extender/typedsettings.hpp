// The typed settings the program hands to the libraries, read from the
// loaded settings file through the settings schema (defaults and bounds come
// from there). "tls.insecure" is read here and nowhere else in the program.
// Inline, so that the libraries' tests read settings files exactly as the
// program does without linking the program.
#pragma once

#include <string>

#include "config/schema.hpp"
#include "extender/settings.hpp"
#include "https/https.hpp"
#include "misc/file.hpp"
#include "tlsconfig/tlsconfig.hpp"

namespace orv::agent {

// "tls.trust_anchors_file", "tls.append_to_system_trust_anchors",
// "tls.insecure", "tls.max_conns_per_host".
inline tlsconfig::ClientSettings ReadTLSClientSettings() {
  tlsconfig::ClientSettings s;
  s.trustAnchorsFile = config::String("tls.trust_anchors_file");
  s.appendToSystemTrustAnchors = config::Bool("tls.append_to_system_trust_anchors");
  s.insecure = config::Bool("tls.insecure");
  s.maxConnsPerHost = config::Int("tls.max_conns_per_host");
  return s;
}

// The deployment relay listener: "tls.minVersion", "tls.cipherSuites" and
// the "restapi." keys.
inline https::ListenerSettings ReadListenerSettings() {
  https::ListenerSettings s;
  s.minVersion = config::String("tls.minVersion");
  s.cipherSuites = config::List("tls.cipherSuites");
  s.clientCertAuthRequired = config::Bool("restapi.client_cert_auth_required");
  s.clientTrustAnchorsFile = config::String("restapi.client_trust_anchors_file");
  s.clientCertSubjectName = config::String("restapi.client_cert_subject_name");
  return s;
}

// "verify_disk_mounts" (an empty list: the default), "max_instances",
// "lb_cookie_refresh_interval", "status_reporting_interval_sec".
inline extender::StatusSettings ReadStatusSettings() {
  extender::StatusSettings s;
  s.diskMounts = config::ListOrDefault("verify_disk_mounts");
  s.maxInstances = config::Int("max_instances");
  s.cookieRefreshInterval = config::Int("lb_cookie_refresh_interval");
  s.reportingInterval = config::Int("status_reporting_interval_sec");
  return s;
}

// "remote_upgrades.max_package_size", "remote_upgrades.require_signature",
// "remote_upgrades.signing_keys_file".
inline extender::UpgradeSettings ReadUpgradeSettings() {
  extender::UpgradeSettings s;
  s.maxPackageSize = config::Int("remote_upgrades.max_package_size");
  s.requireSignature = config::Bool("remote_upgrades.require_signature");
  s.signingKeysFile = config::String("remote_upgrades.signing_keys_file");
  return s;
}

// The agent's name ("extender_name" or "carrier_name") and its certificate
// and key files ("certificate_file", "private_key_file"; by default
// /opt/orvane/<extender|carrier>/<the name as misc::StripInvalidChars
// leaves it>.crt and .key).
struct AgentFiles {
  std::string name;
  std::string certFile;
  std::string keyFile;
};
inline AgentFiles ReadAgentFiles(bool carrier) {
  AgentFiles f;
  f.name = config::String(carrier ? "carrier_name" : "extender_name");
  const std::string stripped = misc::StripInvalidChars(f.name);
  const std::string dir = carrier ? "/opt/orvane/carrier/" : "/opt/orvane/extender/";
  f.certFile = config::StringOr("certificate_file", dir + stripped + ".crt");
  f.keyFile = config::StringOr("private_key_file", dir + stripped + ".key");
  return f;
}

}  // namespace orv::agent
