#include "config/keys.hpp"

#include <algorithm>

#include "misc/strings.hpp"

namespace orv::config {

namespace {

using enum ValueType;

// Every known key with the type the agent reads it as. The one list of them:
// the start-up warnings, -check-config and the test against the example
// settings files all go by it.
const std::vector<KnownKey>& knownKeyTable() {
  static const std::vector<KnownKey> table = [] {
    std::vector<KnownKey> k = {
      {"allow_connect_to_local_addresses", kBool},
      {"allow_connect_to_loopback", kBool},
      {"api_ca_crt", kString},
      {"auth_credentials_client_id", kString},
      {"auth_credentials_client_secret", kString},
      {"carrier_name", kString},
      {"certificate_file", kString},
      {"certificate_subject_alt_names", kString},
      {"connectivity_check_timeout_sec", kInteger},
      {"container_service_type", kString},
      {"dial_spare_connection_sec", kInteger},
      {"enable_ha_mode", kBool},
      {"enable_podman_debug_logs", kBool},
      {"extender_name", kString},
      {"host_deployment_body_timeout_sec", kInteger},
      {"host_deployment_idle_timeout_sec", kInteger},
      {"host_deployment_listen_address", kString},
      {"host_deployment_max_body_size", kInteger},
      {"host_deployment_max_connections", kInteger},
      {"host_deployment_max_connections_per_client", kInteger},
      {"host_deployment_max_header_bytes", kInteger},
      {"host_deployment_request_timeout_sec", kInteger},
      {"host_deployment_write_timeout_sec", kInteger},
      {"known_lb_cookies", kString},
      {"lb_cookie_refresh_interval", kInteger},
      {"max_instances", kInteger},
      {"metrics.listen_address", kString},
      {"orvane_deployment_proxy_enabled", kBool},
      {"orvane_docker_binary_path", kString},
      {"orvane_docker_image_path", kString},
      {"orvane_extender_service_enabled", kBool},
      {"orvane_instance_endpoints", kStringList},
      {"orvane_instance_extender_service_endpoint", kString},
      {"orvane_instance_rdp_mitm_endpoint", kString},
      {"orvane_instance_rdp_proxy_endpoint", kString},
      {"orvane_instance_ssh_mitm_endpoint", kString},
      {"orvane_instance_ssh_proxy_endpoint", kString},
      {"orvane_public_endpoint", kString},
      {"orvane_rdp_mitm_enabled", kBool},
      {"orvane_rdp_proxy_enabled", kBool},
      {"orvane_ssh_mitm_enabled", kBool},
      {"orvane_ssh_proxy_enabled", kBool},
      {"orvane_webapps_enabled", kBool},
      {"private_key_file", kString},
      {"remote_upgrades.allow_remote_upgrades", kBool},
      {"remote_upgrades.max_package_size", kInteger},
      {"remote_upgrades.require_signature", kBool},
      {"remote_upgrades.signing_keys_file", kString},
      {"restapi.client_cert_auth_required", kBool},
      {"restapi.client_cert_subject_name", kString},
      {"restapi.client_trust_anchors_file", kString},
      {"retry_interval", kInteger},
      {"shared.audit_event_format", kString},
      {"shared.audit_event_syslog_address", kString},
      {"shared.audit_event_syslog_protocol", kString},
      {"shared.send_audit_events_to_stdout", kBool},
      {"shared.send_audit_events_to_syslog", kBool},
      {"shared.send_regular_events_to_stdout", kBool},
      {"shared.send_regular_events_to_syslog", kBool},
      {"shared.syslog_address", kString},
      {"shared.syslog_protocol", kString},
      {"shutdown_grace_period_sec", kInteger},
      {"status_reporting_interval_sec", kInteger},
      {"target_blacklist", kString},
      {"tcp_dead_peer_timeout_sec", kInteger},
      {"tls.append_to_system_trust_anchors", kBool},
      {"tls.ciphersuites", kStringList},
      {"tls.insecure", kBool},
      {"tls.insecure_verify", kBool},
      {"tls.max_conns_per_host", kInteger},
      {"tls.minversion", kString},
      {"tls.trust_anchors_file", kString},
      {"udp_connection_timeout_sec", kInteger},
      {"udp_max_flows_per_connection", kInteger},
      {"verify_disk_mounts", kStringList},
      {"web_filetransfer.enable_file_transfer", kBool},
      {"web_filetransfer.file_transfer_trigger_delay", kInteger},
      {"web_filetransfer.max_buffer_size", kInteger},
      {"web_filetransfer.max_file_size_in_kb", kInteger},
      {"web_filetransfer.docker_group_id", kInteger},
      {"web_filetransfer.orvane_file_transfer_dir", kString},
      {"web_filetransfer.orvane_user_id", kInteger},
      {"ws_handshake_timeout_sec", kInteger},
      {"ws_keepalive_interval_sec", kInteger},
      {"docker_network_enabled", kBool},
      {"docker_container_subnet_cidr", kString},
      {"docker_container_ip_range_cidr", kString},
      {"additional_params", kString},
      {"web_container.web_container_listen_port_min", kInteger},
      {"web_container.web_container_listen_port_max", kInteger},
      {"web_container.http_proxy_port", kInteger},
      {"web_container.https_proxy_port", kInteger},
      {"web_container.websocket_proxy_port", kInteger},
      {"web_container.trusted_ca_crt", kString},
      {"web_container.startup_wait_timeout_sec", kInteger},
      {"web_container.container_image", kString},
      {"web_container.enable_urlbar", kBool},
      {"web_container.enable_navibar", kBool},
      {"web_container.kiosk_mode", kBool},
      {"web_container.enable_devtools", kBool},
      {"web_container.enable_popups", kBool},
      {"web_container.enable_web_compatibility_mode", kBool},
      {"web_container.timezone", kString},
      {"web_container.web_x11_backend", kString},
      {"web_browsers.default", kString},
      {"web_browsers.firefox", kString},
      {"web_browsers.chromium", kString},
    };
    std::sort(k.begin(), k.end(), [](const KnownKey& a, const KnownKey& b) { return a.name < b.name; });
    return k;
  }();
  return table;
}

}  // namespace

const std::vector<std::string>& KnownKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const KnownKey& e : knownKeyTable()) k.emplace_back(e.name);
    return k;
  }();
  return keys;
}

std::optional<ValueType> KnownKeyType(std::string_view key) {
  const std::string k = misc::ToLowerASCII(key);
  const auto& t = knownKeyTable();
  auto it = std::lower_bound(t.begin(), t.end(), k, [](const KnownKey& e, const std::string& x) { return e.name < x; });
  if (it == t.end() || it->name != k) return std::nullopt;
  return it->type;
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
