// Build values, fixed at build time (CMake cache variables VERSION,
// GIT_VERSION, BUILD_DATE and the variant), and the variant flag.
#pragma once

#include <string>

namespace orv::version {

extern const std::string Version;     // "42.3-220"
extern const std::string GitVersion;  // 40-character commit id
extern const std::string BuildDate;   // ISO 8601 with numeric zone offset
extern const std::string Variant;     // "carrier" for the Carrier, anything else for the Extender

// True exactly when Variant is "carrier".
bool IsCarrier();
// "Extender" or "Carrier".
const std::string& ModeName();

}  // namespace orv::version
