// The support bundle of -diagnose -bundle FILE: a tar.gz (mode 0600) with the
// report, the settings file without its secrets, the build values, facts of
// the host, the agent unit's state and journal, and a metrics snapshot.
#pragma once

#include <string>
#include <vector>

#include "misc/error.hpp"

namespace orv::agent {

struct BundleContents {
  std::string report;        // as printed
  std::string settingsFile;  // its path
  std::string settingsText;  // as read (secrets included: it is redacted here); empty when unread
  bool carrier = false;
  // Values that must not appear in any file of the bundle (besides what the
  // redaction finds by itself).
  std::vector<std::string> secrets;
  std::string metricsListenAddress;  // metrics.listen_address, when set
};

// Writes the bundle to `path`: a new file in its directory, renamed over
// `path` once complete. Every file of it has passed RedactText (the settings
// file RedactSettings and RedactValues).
Error WriteSupportBundle(const std::string& path, const BundleContents& c);

}  // namespace orv::agent
