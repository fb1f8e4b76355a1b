// The typed settings the program hands to the libraries, read from the
// loaded settings file through the settings schema (defaults and bounds come
// from there). "tls.insecure" is read here and nowhere else in the program.
// Inline, so that the libraries' tests read settings files exactly as the
// program does without linking the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "carrier/engine.hpp"
#include "config/config.hpp"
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

// The Carrier's container settings: the network, host ports, names, images,
// environment values and host IDs of its browser containers. A switch or
// image that is not set stays unset (the session's or the default's value
// then applies where it is used).
inline std::optional<bool> OptionalBool(std::string_view key) {
  if (!config::HasSetting(key)) return std::nullopt;
  return config::Bool(key);
}
inline std::optional<std::string> OptionalString(std::string_view key) {
  if (!config::HasSetting(key)) return std::nullopt;
  return config::StringOr(key, "");
}
inline carrier::ContainerSettings ReadContainerSettings() {
  carrier::ContainerSettings s;
  s.NetworkEnabled = config::Bool("docker_network_enabled");
  s.SubnetCIDR = config::String("docker_container_subnet_cidr");
  s.IPRangeCIDR = config::String("docker_container_ip_range_cidr");
  s.PortMin = config::Int("web_container.web_container_listen_port_min");
  s.PortMax = config::Int("web_container.web_container_listen_port_max");
  s.CarrierName = config::String("carrier_name");
  s.AdditionalParams = config::String("additional_params");
  s.StartupWaitSec = config::Int("web_container.startup_wait_timeout_sec");
  s.Images.Default = config::String("web_browsers.default");
  s.Images.ContainerImage = config::String("web_container.container_image");
  s.Images.Firefox = OptionalString("web_browsers.firefox");
  s.Images.Chromium = OptionalString("web_browsers.chromium");
  carrier::EnvSettings& e = s.Env;
  e.HTTPProxyPort = config::Int("web_container.http_proxy_port");
  e.HTTPSProxyPort = config::Int("web_container.https_proxy_port");
  e.WebSocketProxyPort = config::Int("web_container.websocket_proxy_port");
  for (const char* key :
       {"web_container.enable_urlbar", "web_container.enable_navibar", "web_container.kiosk_mode",
        "web_container.enable_devtools", "web_container.enable_popups", "web_container.enable_web_compatibility_mode",
        "web_container.timezone", "web_container.web_x11_backend"}) {
    if (config::HasSetting(key)) {
      e.OverridesSession = true;
      break;
    }
  }
  e.URLBar = OptionalBool("web_container.enable_urlbar");
  e.NaviBar = OptionalBool("web_container.enable_navibar");
  e.KioskMode = OptionalBool("web_container.kiosk_mode");
  e.DevTools = OptionalBool("web_container.enable_devtools");
  e.Popups = OptionalBool("web_container.enable_popups");
  e.WebCompatibilityMode = OptionalBool("web_container.enable_web_compatibility_mode");
  e.Timezone = OptionalString("web_container.timezone");
  e.TrustedCACert = config::String("web_container.trusted_ca_crt");
  s.IDs.User = config::Int("web_filetransfer.orvane_user_id");
  s.IDs.Group = config::Int("web_filetransfer.docker_group_id");
  return s;
}

// The container engine ("container_service_type" kept as written: empty when
// absent), its program and image directory, and the containers' settings.
// The Carrier's TLS files and file-transfer directory are the caller's.
inline carrier::EngineSettings ReadEngineSettings() {
  carrier::EngineSettings s;
  if (config::HasSetting("container_service_type")) s.Runtime = config::String("container_service_type");
  s.IsPodman = config::String("container_service_type") == "podman";
  s.EnablePodmanDebugLogs = config::Bool("enable_podman_debug_logs");
  s.BinaryPath = config::String("orvane_docker_binary_path");
  s.ImageDirectory = config::String("orvane_docker_image_path");
  s.Containers = ReadContainerSettings();
  return s;
}

}  // namespace orv::agent
