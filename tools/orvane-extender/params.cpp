// Session parameters from the settings, with their defaults and clamps.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "netx/dial.hpp"
#include "platform/clock.hpp"
#include "startup.hpp"

namespace orv::agent {

// Defaults stand in for missing keys, and the clamps then pull a configured number to the nearest
// bound instead of refusing it: a max_buffer_size of 100 becomes 4096. It runs anew on every start
// attempt.
extender::ClientParameters ReadClientParameters(const std::string& dockerVersion) {
  using namespace std::chrono;
  extender::ClientParameters p;
  // file-transfer values first
  p.MaxBufferSize = std::clamp<int64_t>(config::GetIntWithDefault("web_filetransfer.max_buffer_size", 262144), 4096, 1048576);
  // kilobytes, at most 8 GiB
  p.MaxFileSize =
      std::clamp<int64_t>(config::GetIntWithDefault("web_filetransfer.max_file_size_in_kb", 1048576), 0, 8388608) * 1024;
  const auto delay = static_cast<int32_t>(config::GetIntWithDefault("web_filetransfer.file_transfer_trigger_delay", 1000));
  // The lower bound equals the default, so the setting can only lengthen the delay, up to a
  // minute.
  p.TriggerDelay = static_cast<int32_t>(std::clamp<int64_t>(delay, 1000, 60000));
  // Both conditions must hold: setting the directory to an empty string turns transfers off even
  // when the switch is on.
  p.CarrierFileTransferEnabled =
      config::GetBoolWithDefault("web_filetransfer.enable_file_transfer", true) &&
      !config::GetStringWithDefault("web_filetransfer.orvane_file_transfer_dir", "/opt/orvane/filetransfer").empty();

  logging::Infof("Using config file %s", config::GetConfigFileName());

  p.TrustAnchorCertificate = config::GetString("API_CA_CRT");
  p.WsHandshakeTimeout = seconds(config::GetInt("ws_handshake_timeout_sec"));
  p.WsKeepAliveInterval = seconds(config::GetInt("ws_keepalive_interval_sec"));
  int64_t udp = config::GetIntWithDefault("udp_connection_timeout_sec", 30);
  // A missing key gives 30 seconds, but a configured zero or negative number gives 10.
  if (udp < 1) udp = 10;
  p.UDPConnectionTimeout = seconds(udp);
  int64_t flows = config::GetIntWithDefault("udp_max_flows_per_connection", 256);
  if (flows < 1) flows = 256;
  p.UDPMaxFlowsPerConnection = static_cast<size_t>(std::min<int64_t>(flows, 65536));
  p.SpareConnectionIdle = seconds(std::clamp<int64_t>(config::GetIntWithDefault("dial_spare_connection_sec", 5), 0, 300));
  // This value is not part of p: it is handed to netx directly, as a side effect of reading the
  // parameters.
  netx::SetDeadPeerTimeout(seconds(std::clamp<int64_t>(config::GetIntWithDefault("tcp_dead_peer_timeout_sec", 120), 0, 86400)));
  p.ClientID = config::GetString("auth_credentials_client_id");
  p.ClientSecret = config::GetString("auth_credentials_client_secret");
  p.AllowLoopBackTarget = config::GetBool("allow_connect_to_loopback");
  p.AllowLocalTarget = config::GetBool("allow_connect_to_local_addresses");
  p.TargetBlacklist = config::GetString("target_blacklist");
  // Taken when the parameters are read, in whole seconds since the epoch, so a retried start
  // carries a later time.
  p.ExtenderStartTimeUTC = duration_cast<seconds>(platform::Now().time_since_epoch()).count();
  p.DockerVersion = dockerVersion;
  p.AllowRemoteUpgrades = config::GetBoolWithDefault("remote_upgrades.allow_remote_upgrades", true);
  return p;
}

}  // namespace orv::agent
