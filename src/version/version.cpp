// The one translation unit holding the build values; compiled once per
// variant with the values passed in by the build.
#include "version/version.hpp"

#ifndef ORV_VERSION
#define ORV_VERSION ""
#endif
#ifndef ORV_GIT_VERSION
#define ORV_GIT_VERSION ""
#endif
#ifndef ORV_BUILD_DATE
#define ORV_BUILD_DATE ""
#endif
#ifndef ORV_VARIANT
#define ORV_VARIANT ""
#endif

namespace orv::version {

const std::string Version = ORV_VERSION;
const std::string GitVersion = ORV_GIT_VERSION;
const std::string BuildDate = ORV_BUILD_DATE;
const std::string Variant = ORV_VARIANT;

bool IsCarrier() { return Variant == "carrier"; }

const std::string& ModeName() {
  static const std::string name = IsCarrier() ? "Carrier" : "Extender";
  return name;
}

}  // namespace orv::version
