// The settings schema, its typed reads and the settings table made from it.
#include "config/schema.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/config.hpp"
#include "misc/strings.hpp"

namespace orv::config {

namespace {

using enum ValueType;
using enum Variant;

constexpr Default B(bool v) { return {true, v, 0, {}}; }
constexpr Default I(int64_t v) { return {true, false, v, {}}; }
constexpr Default S(std::string_view v) { return {true, false, 0, v}; }
constexpr Default L(std::string_view entries) { return {true, false, 0, entries}; }
// no fixed default: what absence means instead
constexpr Default D(std::string_view what) { return {false, false, 0, what}; }

constexpr Bounds kNone{};
constexpr Bounds range(int64_t lo, int64_t hi) { return {lo, hi, std::nullopt}; }
constexpr Bounds atLeast(int64_t lo) { return {lo, std::nullopt, std::nullopt}; }
// values below `lo` read as `instead`
constexpr Bounds belowReads(int64_t lo, int64_t instead) { return {lo, std::nullopt, instead}; }

constexpr std::string_view kDefaultCiphers =
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 "
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 "
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305 TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305";
constexpr std::string_view kBrowserImage = "docker.io/halcororvane/orvane_browser_firefox_lite";
constexpr std::string_view kPlaceholder = "<>";

// A key as the table below gives it; its example values come from kExamples.
struct Row {
  std::string_view name;
  ValueType type;
  Default def;
  Bounds bounds;
  std::string_view unit;
  Variant variant;
  std::string_view meaning;
};

// The values the example settings files show where they are not the
// defaults: for both variants, and for the Carrier's file only.
struct Example {
  std::string_view name;
  std::string_view both;
  std::string_view carrier;
};

std::vector<KeyEntry> makeSchema() {
  const std::vector<Row> rows = {
      // ---- identity and server
      {"extender_name", kString, S(""), kNone, "", kExtender,
       "Name of this agent; the certificate's subject carries it."},
      {"carrier_name", kString, S(""), kNone, "", kCarrier,
       "Name of this agent; the certificate's subject carries it."},
      {"auth_credentials_client_id", kString, S(""), kNone, "", kBoth,
       "Client ID of this agent, issued by the server."},
      {"auth_credentials_client_secret", kString, S(""), kNone, "", kBoth,
       "Client secret of this agent, issued by the server."},
      {"api_ca_crt", kString, S(""), kNone, "", kBoth,
       "The server's CA certificates (PEM), the only ones trusted for the server."},
      {"orvane_public_endpoint", kString, S(""), kNone, "", kBoth,
       "The server's public HTTPS endpoint (status URLs, CA list, deployment relay)."},
      {"orvane_instance_endpoints", kStringList, L(""), kNone, "", kBoth,
       "Server services, one control connection each; when not empty the switches below are not read."},
      {"orvane_extender_service_enabled", kBool, B(false), kNone, "", kBoth, "Connect to extender-service only."},
      {"orvane_instance_extender_service_endpoint", kString, S(""), kNone, "", kBoth,
       "WebSocket URL of extender-service."},
      {"orvane_ssh_proxy_enabled", kBool, B(false), kNone, "", kBoth, "Connect to ssh-proxy."},
      {"orvane_instance_ssh_proxy_endpoint", kString, S(""), kNone, "", kBoth, "WebSocket URL of ssh-proxy."},
      {"orvane_ssh_mitm_enabled", kBool, B(false), kNone, "", kBoth, "Connect to ssh-mitm."},
      {"orvane_instance_ssh_mitm_endpoint", kString, S(""), kNone, "", kBoth, "WebSocket URL of ssh-mitm."},
      {"orvane_rdp_proxy_enabled", kBool, B(false), kNone, "", kBoth, "Connect to rdp-proxy."},
      {"orvane_instance_rdp_proxy_endpoint", kString, S(""), kNone, "", kBoth, "WebSocket URL of rdp-proxy."},
      {"orvane_rdp_mitm_enabled", kBool, B(false), kNone, "", kBoth, "Connect to rdp-mitm."},
      {"orvane_instance_rdp_mitm_endpoint", kString, S(""), kNone, "", kBoth, "WebSocket URL of rdp-mitm."},
      {"retry_interval", kInteger, I(0), belowReads(1, 300), "s", kBoth, "Pause between start-up attempts."},
      {"connectivity_check_timeout_sec", kInteger, I(0), kNone, "s", kBoth,
       "Time limit of each connectivity-check request at start (0: 10)."},
      {"ws_handshake_timeout_sec", kInteger, I(0), kNone, "s", kBoth,
       "WebSocket handshake time limit (0 or less: 10)."},
      {"ws_keepalive_interval_sec", kInteger, I(0), kNone, "s", kBoth,
       "Keep-alive ping interval of every WebSocket (0: no pings)."},
      {"tcp_dead_peer_timeout_sec", kInteger, I(120), range(0, 86400), "s", kBoth,
       "Dead-peer detection on every TCP connection (0: off)."},
      {"shutdown_grace_period_sec", kInteger, I(10), atLeast(0), "s", kBoth,
       "Time open relays may finish after SIGTERM or SIGINT."},
      // ---- HA mode
      {"enable_ha_mode", kBool, B(false), kNone, "", kBoth,
       "One control connection per server instance behind a load balancer."},
      {"known_lb_cookies", kString, S(""), kNone, "", kBoth,
       "Names of the load balancer's stickiness cookies, comma-separated."},
      {"max_instances", kInteger, I(16), kNone, "", kBoth, "At most this many server instances per service."},
      {"lb_cookie_refresh_interval", kInteger, I(300), kNone, "s", kBoth, "Period of the instance look-ups."},
      // ---- targets
      {"udp_connection_timeout_sec", kInteger, I(30), belowReads(1, 10), "s", kBoth,
       "Idle time after which a UDP flow ends."},
      {"udp_max_flows_per_connection",
       kInteger,
       I(256),
       {1, 65536, 256},
       "",
       kBoth,
       "UDP flows per relayed connection; a datagram that would open one more is dropped."},
      {"dial_spare_connection_sec", kInteger, I(5), range(0, 300), "s", kBoth,
       "How long a connection made ahead of the next dial is kept (0: never made)."},
      {"allow_connect_to_loopback", kBool, B(false), kNone, "", kBoth, "Targets on loopback addresses may be dialled."},
      {"allow_connect_to_local_addresses", kBool, B(false), kNone, "", kBoth,
       "Targets on this host's own addresses may be dialled."},
      {"target_blacklist", kString, S(""), kNone, "", kBoth,
       "Targets never dialled: addresses and CIDR networks, comma-separated."},
      // ---- certificate
      {"certificate_file", kString, D("/opt/orvane/<variant>/<name>.crt"), kNone, "", kBoth,
       "The agent's certificate (PEM)."},
      {"private_key_file", kString, D("/opt/orvane/<variant>/<name>.key"), kNone, "", kBoth,
       "The agent's private key (PEM)."},
      {"certificate_subject_alt_names", kString, S(""), kNone, "", kBoth,
       "Subject alternative names of a new certificate, comma-separated (empty: this host's)."},
      // ---- status and upgrades
      {"status_reporting_interval_sec", kInteger, I(30), kNone, "s", kBoth,
       "Period of the status reports (0 or less: only at events)."},
      {"verify_disk_mounts", kStringList, L("/:5GB"), kNone, "", kBoth,
       "Mount points reported, each optionally with an alert threshold (empty: the default)."},
      {"remote_upgrades.allow_remote_upgrades", kBool, B(true), kNone, "", kBoth,
       "The server may push a new release of the agent."},
      {"remote_upgrades.require_signature", kBool, B(true), kNone, "", kBoth,
       "A pushed package must be signed with one of the signing keys."},
      {"remote_upgrades.signing_keys_file", kString, S("/opt/orvane/extender/keys/release-keys.asc"), kNone, "", kBoth,
       "OpenPGP public keys (ASCII armour) a package must be signed with."},
      {"remote_upgrades.max_package_size", kInteger, I(256 << 20), kNone, "bytes", kExtender,
       "Largest package accepted; a larger offer is refused before any part."},
      // ---- host deployment relay
      {"orvane_deployment_proxy_enabled", kBool, B(false), kNone, "", kExtender, "Serve the host deployment relay."},
      {"host_deployment_listen_address", kString, D("none; required when the relay is on"), kNone, "", kExtender,
       "Address (host:port) the deployment relay listens on."},
      {"host_deployment_max_body_size", kInteger, I(16 << 20), kNone, "bytes", kExtender,
       "Largest request or response body of the relay."},
      {"host_deployment_request_timeout_sec", kInteger, I(120), kNone, "s", kExtender,
       "Time limit of a forwarded call."},
      {"host_deployment_max_connections", kInteger, I(64), belowReads(1, 64), "", kExtender,
       "Relay connections served at once."},
      {"host_deployment_max_connections_per_client", kInteger,
       D("a quarter of host_deployment_max_connections, at least 1"), kNone, "", kExtender,
       "Relay connections at once from one client address (0 or less: the default)."},
      {"host_deployment_max_header_bytes", kInteger, I(64 << 10), belowReads(1, 64 << 10), "bytes", kExtender,
       "Largest request line and header fields of the relay."},
      {"host_deployment_body_timeout_sec", kInteger, I(60), belowReads(1, 60), "s", kExtender,
       "Time to send a request's body to the relay."},
      {"host_deployment_write_timeout_sec", kInteger, I(60), belowReads(1, 60), "s", kExtender,
       "Time to read an answer of the relay."},
      {"host_deployment_idle_timeout_sec", kInteger, I(30), belowReads(1, 30), "s", kExtender,
       "Time between two requests on one relay connection."},
      // ---- TLS
      {"tls.insecure", kBool, B(false), kNone, "", kBoth,
       "Server certificates of the HA look-ups, the certificate check and the relay's calls are not verified."},
      {"tls.insecure_verify", kBool, B(false), kNone, "", kBoth,
       "The connectivity check does not verify the server's certificate."},
      {"tls.trust_anchors_file", kString, S(""), kNone, "", kBoth,
       "PEM trust anchors of the HA look-ups (empty: the system's)."},
      {"tls.append_to_system_trust_anchors", kBool, B(false), kNone, "", kBoth,
       "tls.trust_anchors_file is added to the system's anchors."},
      {"tls.max_conns_per_host", kInteger, I(64), kNone, "", kBoth,
       "Requests per host at a time of the HA look-ups (0: no limit)."},
      {"tls.minversion", kString, S(""), kNone, "", kExtender,
       "\"1.3\" raises the relay listener's minimum version from TLS 1.2."},
      {"tls.ciphersuites", kStringList, L(kDefaultCiphers), kNone, "", kExtender,
       "Cipher suites of the relay listener (none known: the default)."},
      {"restapi.client_cert_auth_required", kBool, B(false), kNone, "", kExtender,
       "Relay clients must present a certificate."},
      {"restapi.client_trust_anchors_file", kString, S(""), kNone, "", kExtender,
       "PEM CAs the relay clients' certificates must chain to."},
      {"restapi.client_cert_subject_name", kString, S(""), kNone, "", kExtender,
       "Subject the relay clients' certificates must match (\"CN=deploy/O=Example\")."},
      // ---- logs and metrics
      {"shared.send_regular_events_to_stdout", kBool, B(false), kNone, "", kBoth, "Log lines on standard output."},
      {"shared.send_regular_events_to_syslog", kBool, B(false), kNone, "", kBoth, "Log lines to syslog."},
      {"shared.syslog_protocol", kString, S(""), kNone, "", kBoth,
       "Syslog protocol: empty for the local socket, tcp, udp, unix or unixgram."},
      {"shared.syslog_address", kString, S(""), kNone, "", kBoth, "Syslog address (host:port or a socket path)."},
      {"shared.send_audit_events_to_syslog", kBool, B(false), kNone, "", kBoth, "Audit events to syslog."},
      {"shared.send_audit_events_to_stdout", kBool, B(false), kNone, "", kBoth, "Audit events on standard output."},
      {"shared.audit_event_format", kString, S(""), kNone, "", kBoth, "Audit event format: syslog, or \"cef\"."},
      {"shared.audit_event_syslog_protocol", kString, S(""), kNone, "", kBoth,
       "Syslog protocol of audit events (empty: shared.syslog_protocol)."},
      {"shared.audit_event_syslog_address", kString, S(""), kNone, "", kBoth,
       "Syslog address of audit events (empty: shared.syslog_address)."},
      {"metrics.listen_address", kString, D("off"), kNone, "", kBoth,
       "Address of the plain-HTTP metrics page (a port alone: 127.0.0.1)."},
      // ---- web access containers
      {"orvane_webapps_enabled", kBool, B(false), kNone, "", kCarrier,
       "Serve web-access sessions in browser containers."},
      {"container_service_type", kString, S("docker"), kNone, "", kCarrier,
       "The container engine: \"docker\" or \"podman\"."},
      {"orvane_docker_binary_path", kString, S(""), kNone, "", kCarrier, "The container engine's program."},
      {"orvane_docker_image_path", kString, S(""), kNone, "", kCarrier, "Directory of the browser images."},
      {"enable_podman_debug_logs", kBool, B(false), kNone, "", kCarrier,
       "podman only: its debug log option on every container start."},
      {"docker_network_enabled", kBool, B(true), kNone, "", kCarrier,
       "Browser containers join the private network \"kiosked\"."},
      {"docker_container_subnet_cidr", kString, S("172.24.0.0/16"), kNone, "", kCarrier,
       "Subnet of the containers' network."},
      {"docker_container_ip_range_cidr", kString, S("172.24.0.0/16"), kNone, "", kCarrier,
       "Range the containers' addresses come from."},
      {"additional_params", kString, S(""), kNone, "", kCarrier,
       "Extra arguments of every container start, separated by blanks."},
      {"web_filetransfer.enable_file_transfer", kBool, B(true), kNone, "", kCarrier,
       "File transfer between the server and the browser containers."},
      {"web_filetransfer.orvane_file_transfer_dir", kString, S("/opt/orvane/filetransfer"), kNone, "", kCarrier,
       "Directory of the per-session transfer directories (empty: no file transfer)."},
      {"web_filetransfer.max_buffer_size", kInteger, I(262144), range(4096, 1048576), "bytes", kCarrier,
       "Bytes per transfer message."},
      {"web_filetransfer.max_file_size_in_kb", kInteger, I(1048576), range(0, 8388608), "KiB", kCarrier,
       "Largest file transferred."},
      {"web_filetransfer.file_transfer_trigger_delay", kInteger, I(1000), range(1000, 60000), "ms", kCarrier,
       "Time between a download appearing and its transfer."},
      {"web_filetransfer.orvane_user_id", kInteger, I(-1), kNone, "", kCarrier,
       "Host user ID of the download directories (-1: the local user \"orvane\")."},
      {"web_filetransfer.docker_group_id", kInteger, I(-1), kNone, "", kCarrier,
       "Host group ID of the download directories (-1: the local group \"docker\")."},
      {"web_container.web_container_listen_port_min", kInteger, I(14000), kNone, "", kCarrier,
       "Lowest host port of browser containers (1024 to 65535)."},
      {"web_container.web_container_listen_port_max", kInteger, I(15000), kNone, "", kCarrier,
       "Highest host port of browser containers (1024 to 65535)."},
      {"web_container.http_proxy_port", kInteger, I(18080), kNone, "", kCarrier,
       "HTTP proxy port handed to the containers."},
      {"web_container.https_proxy_port", kInteger, I(18443), kNone, "", kCarrier,
       "HTTPS proxy port handed to the containers."},
      {"web_container.websocket_proxy_port", kInteger, I(18444), kNone, "", kCarrier,
       "WebSocket proxy port handed to the containers."},
      {"web_container.trusted_ca_crt", kString, S(""), kNone, "", kCarrier,
       "PEM certificate of a CA the browsers trust in addition."},
      {"web_container.startup_wait_timeout_sec", kInteger, I(300), kNone, "s", kCarrier,
       "Longest wait for a new container's start-up script."},
      {"web_container.container_image", kString, S(kBrowserImage), kNone, "", kCarrier,
       "Browser image of settings files older than [web_browsers]."},
      {"web_container.enable_urlbar", kBool, D("the server's choice"), kNone, "", kCarrier,
       "Overrides the session's URL bar switch."},
      {"web_container.enable_navibar", kBool, D("the server's choice"), kNone, "", kCarrier,
       "Overrides the session's navigation bar switch."},
      {"web_container.kiosk_mode", kBool, D("the server's choice"), kNone, "", kCarrier,
       "Overrides the session's kiosk mode."},
      {"web_container.enable_devtools", kBool, D("the server's choice"), kNone, "", kCarrier,
       "Overrides the session's developer tools switch."},
      {"web_container.enable_popups", kBool, D("the server's choice"), kNone, "", kCarrier,
       "Overrides the session's pop-up switch."},
      {"web_container.enable_web_compatibility_mode", kBool, D("the server's choice"), kNone, "", kCarrier,
       "Overrides the session's web compatibility mode."},
      {"web_container.timezone", kString, D("the server's choice, else this host's"), kNone, "", kCarrier,
       "Overrides the session's time zone."},
      {"web_container.web_x11_backend", kString, D("the server's choice"), kNone, "", kCarrier,
       "Overrides the session's X11 back-end."},
      {"web_browsers.default", kString, S(""), kNone, "", kCarrier,
       "Default browser image (empty: web_container.container_image)."},
      {"web_browsers.firefox", kString, D("web_browsers.default"), kNone, "", kCarrier,
       "Browser image of the firefox variant."},
      {"web_browsers.chromium", kString, D("web_browsers.default"), kNone, "", kCarrier,
       "Browser image of the chromium variant."},
  };
  const std::vector<Example> examples = {
      {"extender_name", kPlaceholder, {}},
      {"carrier_name", kPlaceholder, {}},
      {"auth_credentials_client_id", kPlaceholder, {}},
      {"auth_credentials_client_secret", kPlaceholder, {}},
      {"api_ca_crt", kPlaceholder, {}},
      {"orvane_public_endpoint", "\"https://orvane.example.com\"", {}},
      {"orvane_instance_extender_service_endpoint", "\"wss://orvane.example.com/extender-service\"", {}},
      {"orvane_instance_ssh_proxy_endpoint", "\"wss://orvane.example.com/ssh-proxy\"", {}},
      {"orvane_instance_ssh_mitm_endpoint", "\"wss://orvane.example.com/ssh-mitm\"", {}},
      {"orvane_instance_rdp_proxy_endpoint", "\"wss://orvane.example.com/rdp-proxy\"", {}},
      {"orvane_instance_rdp_mitm_endpoint", "\"wss://orvane.example.com/rdp-mitm\"", {}},
      {"allow_connect_to_loopback", {}, "true"},
      {"allow_connect_to_local_addresses", {}, "true"},
      {"host_deployment_max_connections_per_client", "16", {}},
      {"shared.send_regular_events_to_stdout", "true", {}},
      {"orvane_webapps_enabled", "true", {}},
      {"orvane_docker_binary_path", "\"/usr/bin/docker\"", {}},
      {"web_browsers.default", "\"docker.io/halcororvane/orvane_browser_firefox_lite\"", {}},
  };
  std::vector<KeyEntry> k;
  for (const Row& r : rows) {
    KeyEntry entry{r.name, r.type, r.def, r.bounds, r.unit, r.variant, r.meaning, {}, {}};
    for (const Example& e : examples) {
      if (e.name == r.name) {
        entry.example = e.both;
        entry.carrierExample = e.carrier;
      }
    }
    k.push_back(entry);
  }
  std::sort(k.begin(), k.end(), [](const KeyEntry& a, const KeyEntry& b) { return a.name < b.name; });
  return k;
}

[[noreturn]] void misuse(std::string_view key, const char* what) {
  std::fprintf(stderr, "settings key \"%.*s\": %s\n", static_cast<int>(key.size()), key.data(), what);
  std::abort();
}

// The entry of `key`, which a typed read of `type` asks for.
const KeyEntry& entryFor(std::string_view key, ValueType type) {
  const KeyEntry* k = FindKey(key);
  if (!k) misuse(key, "not in the schema");
  if (k->type != type) misuse(key, "read with another type than the schema's");
  return *k;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int64_t Bounds::apply(int64_t v) const {
  if (min && v < *min) return below ? *below : *min;
  if (max && v > *max) return *max;
  return v;
}

const std::vector<KeyEntry>& Schema() {
  static const std::vector<KeyEntry> schema = makeSchema();
  return schema;
}

const KeyEntry* FindKey(std::string_view key) {
  const std::string k = misc::ToLowerASCII(key);
  const auto& s = Schema();
  auto it = std::lower_bound(s.begin(), s.end(), k, [](const KeyEntry& e, const std::string& x) { return e.name < x; });
  return it == s.end() || it->name != k ? nullptr : &*it;
}

bool ReadBy(const KeyEntry& k, Variant program) { return k.variant == Variant::kBoth || k.variant == program; }

std::vector<std::string> DefaultList(const KeyEntry& k) {
  std::vector<std::string> out;
  for (const std::string& e : misc::Split(std::string(k.def.text), ' ')) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

std::string DefaultText(const KeyEntry& k) {
  if (!k.def.fixed) return std::string(k.def.text);
  switch (k.type) {
    case ValueType::kBool: return k.def.b ? "true" : "false";
    case ValueType::kInteger: return std::to_string(k.def.i);
    case ValueType::kString: return quoted(k.def.text);
    case ValueType::kStringList: {
      std::string out = "[";
      for (const std::string& e : DefaultList(k)) out += (out.size() > 1 ? ", " : "") + quoted(e);
      return out + "]";
    }
  }
  return {};
}

bool Bool(std::string_view key) {
  const KeyEntry& k = entryFor(key, ValueType::kBool);
  return GetBoolWithDefault(key, k.def.b);
}

int64_t IntUnbounded(std::string_view key) {
  const KeyEntry& k = entryFor(key, ValueType::kInteger);
  return GetIntWithDefault(key, k.def.i);
}

int64_t Bounded(std::string_view key, int64_t value) { return entryFor(key, ValueType::kInteger).bounds.apply(value); }

int64_t Int(std::string_view key) { return Bounded(key, IntUnbounded(key)); }

int64_t IntOr(std::string_view key, int64_t fallback) {
  const KeyEntry& k = entryFor(key, ValueType::kInteger);
  if (k.def.fixed) misuse(key, "has a fixed default");
  return GetIntWithDefault(key, fallback);
}

std::string String(std::string_view key) {
  const KeyEntry& k = entryFor(key, ValueType::kString);
  return GetStringWithDefault(key, k.def.fixed ? k.def.text : std::string_view());
}

std::string StringOr(std::string_view key, std::string_view fallback) {
  const KeyEntry& k = entryFor(key, ValueType::kString);
  if (k.def.fixed) misuse(key, "has a fixed default");
  return GetStringWithDefault(key, fallback);
}

std::vector<std::string> List(std::string_view key) {
  entryFor(key, ValueType::kStringList);
  return GetStringSlice(key);
}

std::vector<std::string> ListOrDefault(std::string_view key) {
  std::vector<std::string> v = List(key);
  return v.empty() ? DefaultList(*FindKey(key)) : v;
}

std::string SettingsTableMarkdown() {
  std::string out;
  out += "# Settings\n\n";
  out += "Every key of the settings file (`/opt/orvane/etc/extender-config.toml` or `carrier-config.toml`), with\n";
  out += "its type, the value it has when absent, the bounds the agent applies, its unit and the program that\n";
  out += "reads it. Keys are case-insensitive; a dotted key names a key of a table (`tls.insecure` is\n";
  out += "`insecure` under `[tls]`). An integer below its lowest value reads as that value unless the\n";
  out += "column says otherwise; above its highest, as the highest. `-check-config` reports keys it does not\n";
  out += "know and values of the wrong type.\n\n";
  out += "This file is made from the agent's settings schema (`src/config/schema.cpp`). The test\n";
  out += "`config_schema` compares the two; when they differ it writes the table the schema gives to\n";
  out += "`settings.md` in the build directory, to be copied here.\n\n";
  out += "| Key | Type | Default | Bounds | Unit | Read by | Meaning |\n";
  out += "|---|---|---|---|---|---|---|\n";
  // a cell's text as written: "|", "<" and ">" escaped
  auto cell = [](std::string s) {
    std::string o;
    for (char c : s) {
      if (c == '|' || c == '<' || c == '>') o += "\\";
      o.push_back(c);
    }
    return o;
  };
  for (const KeyEntry& k : Schema()) {
    std::string type;
    switch (k.type) {
      case ValueType::kBool: type = "boolean"; break;
      case ValueType::kInteger: type = "integer"; break;
      case ValueType::kString: type = "string"; break;
      case ValueType::kStringList: type = "list of strings"; break;
    }
    std::string bounds;
    if (k.bounds.min) bounds += "at least " + std::to_string(*k.bounds.min);
    if (k.bounds.below) bounds += " (below: " + std::to_string(*k.bounds.below) + ")";
    if (k.bounds.max) bounds += (bounds.empty() ? "" : ", ") + std::string("at most ") + std::to_string(*k.bounds.max);
    const char* by = k.variant == Variant::kBoth ? "both" : (k.variant == Variant::kExtender ? "Extender" : "Carrier");
    std::string def = k.def.fixed ? "`" + DefaultText(k) + "`" : cell(DefaultText(k));
    if (k.type == ValueType::kInteger && k.def.fixed && k.bounds.apply(k.def.i) != k.def.i) {
      def += " (reads as " + std::to_string(k.bounds.apply(k.def.i)) + ")";
    }
    out += "| `" + std::string(k.name) + "` | " + type + " | " + def + " | " + bounds + " | " + std::string(k.unit) +
           " | " + by + " | " + cell(std::string(k.meaning)) + " |\n";
  }
  return out;
}

}  // namespace orv::config
