// The settings the program hands to the session library after reading the
// settings file: the status reports' and the remote upgrades'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv::extender {

// The settings of the status reports, as the program read them.
struct StatusSettings {
  // "verify_disk_mounts": mount points, each "path" or "path:threshold"
  std::vector<std::string> diskMounts;
  int64_t maxInstances = 0;           // "max_instances", reported
  int64_t cookieRefreshInterval = 0;  // "lb_cookie_refresh_interval", reported
  int64_t reportingInterval = 0;      // "status_reporting_interval_sec"; 0 or less: only at events
};

// The settings every status report of the process goes by; the program sets
// them after reading the settings file, before the first connection.
void SetStatusSettings(StatusSettings s);
StatusSettings CurrentStatusSettings();

// The settings of remote upgrades, as the program read them (whether the
// server may push one at all is a parameter of the session).
struct UpgradeSettings {
  int64_t maxPackageSize = 0;     // "remote_upgrades.max_package_size": larger offers are refused
  bool requireSignature = false;  // "remote_upgrades.require_signature"
  std::string signingKeysFile;    // "remote_upgrades.signing_keys_file"
};

// The settings every upload of the process goes by; the program sets them
// after reading the settings file, before the first connection.
void SetUpgradeSettings(UpgradeSettings s);
UpgradeSettings CurrentUpgradeSettings();

}  // namespace orv::extender
