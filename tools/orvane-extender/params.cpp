// Session parameters from the settings; defaults and bounds are the schema's.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "config/config.hpp"
#include "config/schema.hpp"
#include "logging/logging.hpp"
#include "netx/dial.hpp"
#include "platform/clock.hpp"
#include "startup.hpp"
#include "typedsettings.hpp"

namespace orv::agent {

extender::ClientParameters ReadClientParameters(const std::string& dockerVersion) {
  using namespace std::chrono;
  extender::ClientParameters p;
  // file-transfer values first
  p.MaxBufferSize = config::Int("web_filetransfer.max_buffer_size");
  // kilobytes, at most 8 GiB
  p.MaxFileSize = config::Int("web_filetransfer.max_file_size_in_kb") * 1024;
  // cut to 32 bits before its bounds
  const auto delay = static_cast<int32_t>(config::IntUnbounded("web_filetransfer.file_transfer_trigger_delay"));
  p.TriggerDelay = static_cast<int32_t>(config::Bounded("web_filetransfer.file_transfer_trigger_delay", delay));
  p.CarrierFileTransferEnabled = config::Bool("web_filetransfer.enable_file_transfer") &&
                                 !config::String("web_filetransfer.orvane_file_transfer_dir").empty();

  logging::Infof("Using config file %s", config::GetConfigFileName());

  p.TrustAnchorCertificate = config::String("API_CA_CRT");
  p.TLSInsecure = ReadTLSClientSettings().insecure;
  p.WsHandshakeTimeout = seconds(config::Int("ws_handshake_timeout_sec"));
  p.WsKeepAliveInterval = seconds(config::Int("ws_keepalive_interval_sec"));
  p.UDPConnectionTimeout = seconds(config::Int("udp_connection_timeout_sec"));
  p.UDPMaxFlowsPerConnection = static_cast<size_t>(config::Int("udp_max_flows_per_connection"));
  p.SpareConnectionIdle = seconds(config::Int("dial_spare_connection_sec"));
  netx::SetDeadPeerTimeout(seconds(config::Int("tcp_dead_peer_timeout_sec")));
  p.ClientID = config::String("auth_credentials_client_id");
  p.ClientSecret = config::String("auth_credentials_client_secret");
  p.AllowLoopBackTarget = config::Bool("allow_connect_to_loopback");
  p.AllowLocalTarget = config::Bool("allow_connect_to_local_addresses");
  p.TargetBlacklist = config::String("target_blacklist");
  p.ExtenderStartTimeUTC = duration_cast<seconds>(platform::Now().time_since_epoch()).count();
  p.DockerVersion = dockerVersion;
  p.AllowRemoteUpgrades = config::Bool("remote_upgrades.allow_remote_upgrades");
  return p;
}

}  // namespace orv::agent
