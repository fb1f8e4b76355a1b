// The Carrier's container settings that the program reads once from its
// settings file and hands down: the containers' network and ports, their
// names and images, the values of their environment files and the host IDs
// that own their download directories. The defaults here are the ones a
// missing key has.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::carrier {

// The private network of the browser containers and its default prefix.
inline constexpr std::string_view kNetworkName = "kiosked";
inline constexpr std::string_view kDefaultNetworkCIDR = "172.24.0.0/16";
// Default host port range of browser containers.
inline constexpr int64_t kDefaultPortMin = 14000;
inline constexpr int64_t kDefaultPortMax = 15000;
// The built-in browser image.
inline constexpr std::string_view kDefaultImage = "docker.io/halcororvane/orvane_browser_firefox_lite";
// Default time limit of the start-up wait inside the container.
inline constexpr std::chrono::seconds kDefaultStartupWait{300};

// The host user and group that own the download directories; -1: the local
// user "orvane" and group "docker".
struct HostIDs {
  int64_t User = -1;
  int64_t Group = -1;
};

// Which image a browser variant runs.
struct ImageSettings {
  std::string Default;                           // "web_browsers.default"
  std::string ContainerImage{kDefaultImage};     // settings files older than [web_browsers]
  std::optional<std::string> Firefox, Chromium;  // unset: the default image
};

// What the environment file takes from the settings. A set switch or time
// zone overrides the one the server sent with the session.
struct EnvSettings {
  int64_t HTTPProxyPort = 18080, HTTPSProxyPort = 18443, WebSocketProxyPort = 18444;
  std::optional<bool> URLBar, NaviBar, KioskMode, DevTools, Popups, WebCompatibilityMode;
  std::optional<std::string> Timezone;
  // One of the switches, the time zone or the X11 back-end is set.
  bool OverridesSession = false;
  std::string TrustedCACert;  // PEM text, empty: none
};

struct ContainerSettings {
  bool NetworkEnabled = true;  // the containers join the network "kiosked"
  std::string SubnetCIDR{kDefaultNetworkCIDR}, IPRangeCIDR{kDefaultNetworkCIDR};
  int64_t PortMin = kDefaultPortMin, PortMax = kDefaultPortMax;  // as written, checked at each launch
  std::string CarrierName;                                       // as written
  std::string AdditionalParams;                                  // before ValidateParam
  int64_t StartupWaitSec = kDefaultStartupWait.count();          // not above zero: the default
  ImageSettings Images;
  EnvSettings Env;
  HostIDs IDs;
};

}  // namespace orv::carrier
