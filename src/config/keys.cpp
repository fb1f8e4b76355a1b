#include "config/keys.hpp"

#include <algorithm>

#include "misc/strings.hpp"

namespace orv::config {

const std::vector<std::string>& KnownKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {
    "allow_connect_to_local_addresses",
    "allow_connect_to_loopback",
    "api_ca_crt",
    "auth_credentials_client_id",
    "auth_credentials_client_secret",
    "carrier_name",
    "certificate_file",
    "certificate_subject_alt_names",
    "connectivity_check_timeout_sec",
    "container_service_type",
    "dial_spare_connection_sec",
    "enable_ha_mode",
    "enable_podman_debug_logs",
    "extender_name",
    "host_deployment_body_timeout_sec",
    "host_deployment_idle_timeout_sec",
    "host_deployment_listen_address",
    "host_deployment_max_body_size",
    "host_deployment_max_connections",
    "host_deployment_max_header_bytes",
    "host_deployment_request_timeout_sec",
    "host_deployment_write_timeout_sec",
    "known_lb_cookies",
    "lb_cookie_refresh_interval",
    "max_instances",
    "metrics.listen_address",
    "orvane_deployment_proxy_enabled",
    "orvane_docker_binary_path",
    "orvane_docker_image_path",
    "orvane_extender_service_enabled",
    "orvane_instance_endpoints",
    "orvane_instance_extender_service_endpoint",
    "orvane_instance_rdp_mitm_endpoint",
    "orvane_instance_rdp_proxy_endpoint",
    "orvane_instance_ssh_mitm_endpoint",
    "orvane_instance_ssh_proxy_endpoint",
    "orvane_public_endpoint",
    "orvane_rdp_mitm_enabled",
    "orvane_rdp_proxy_enabled",
    "orvane_ssh_mitm_enabled",
    "orvane_ssh_proxy_enabled",
    "orvane_webapps_enabled",
    "private_key_file",
    "remote_upgrades.allow_remote_upgrades",
    "remote_upgrades.max_package_size",
    "remote_upgrades.require_signature",
    "remote_upgrades.signing_keys_file",
    "restapi.client_cert_auth_required",
    "restapi.client_cert_subject_name",
    "restapi.client_trust_anchors_file",
    "retry_interval",
    "shared.audit_event_format",
    "shared.audit_event_syslog_address",
    "shared.audit_event_syslog_protocol",
    "shared.send_audit_events_to_stdout",
    "shared.send_audit_events_to_syslog",
    "shared.send_regular_events_to_stdout",
    "shared.send_regular_events_to_syslog",
    "shared.syslog_address",
    "shared.syslog_protocol",
    "shutdown_grace_period_sec",
    "status_reporting_interval_sec",
    "target_blacklist",
    "tcp_dead_peer_timeout_sec",
    "tls.append_to_system_trust_anchors",
    "tls.ciphersuites",
    "tls.insecure",
    "tls.insecure_verify",
    "tls.max_conns_per_host",
    "tls.minversion",
    "tls.trust_anchors_file",
    "udp_connection_timeout_sec",
    "udp_max_flows_per_connection",
    "verify_disk_mounts",
    "web_filetransfer.enable_file_transfer",
    "web_filetransfer.file_transfer_trigger_delay",
    "web_filetransfer.max_buffer_size",
    "web_filetransfer.max_file_size_in_kb",
    "web_filetransfer.docker_group_id",
    "web_filetransfer.orvane_file_transfer_dir",
    "web_filetransfer.orvane_user_id",
    "ws_handshake_timeout_sec",
    "ws_keepalive_interval_sec",
    "docker_network_enabled",
    "docker_container_subnet_cidr",
    "docker_container_ip_range_cidr",
    "additional_params",
    "web_container.web_container_listen_port_min",
    "web_container.web_container_listen_port_max",
    "web_container.http_proxy_port",
    "web_container.https_proxy_port",
    "web_container.websocket_proxy_port",
    "web_container.trusted_ca_crt",
    "web_container.startup_wait_timeout_sec",
    "web_container.container_image",
    "web_container.enable_urlbar",
    "web_container.enable_navibar",
    "web_container.kiosk_mode",
    "web_container.enable_devtools",
    "web_container.enable_popups",
    "web_container.enable_web_compatibility_mode",
    "web_container.timezone",
    "web_container.web_x11_backend",
    "web_browsers.default",
    "web_browsers.firefox",
    "web_browsers.chromium",
    };
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

bool IsKnownKey(std::string_view key) {
  const std::string k = misc::ToLowerASCII(key);
  return std::binary_search(KnownKeys().begin(), KnownKeys().end(), k);
}

namespace {

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string_view lastPart(std::string_view key) {
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

}  // namespace

std::string NearestKnownKey(std::string_view key) {
  const std::string k = misc::ToLowerASCII(key);
  // the right name in another table (or outside its table)
  for (const auto& known : KnownKeys()) {
    if (lastPart(known) == lastPart(k) && known != k) return known;
  }
  // a misspelling: at most a quarter of the key's letters differ (at least
  // one, at most three)
  const size_t limit = std::clamp<size_t>(k.size() / 4, 1, 3);
  std::string best;
  size_t bestDistance = limit + 1;
  for (const auto& known : KnownKeys()) {
    const size_t d = editDistance(k, known);
    if (d < bestDistance) {
      bestDistance = d;
      best = known;
    }
  }
  return best;
}

}  // namespace orv::config
