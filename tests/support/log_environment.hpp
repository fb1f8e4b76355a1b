// Test helper: sets (or, for nothing, removes) HALCOR_LOG_LEVEL and
// HALCOR_TRACE and makes the log module read them again.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "logging/logging.hpp"

namespace orv::testing {

inline void UseLogEnvironment(std::optional<std::string> level, std::optional<std::string> trace) {
  if (level) {
    ::setenv("HALCOR_LOG_LEVEL", level->c_str(), 1);
  } else {
    ::unsetenv("HALCOR_LOG_LEVEL");
  }
  if (trace) {
    ::setenv("HALCOR_TRACE", trace->c_str(), 1);
  } else {
    ::unsetenv("HALCOR_TRACE");
  }
  logging::InitFromEnvironment();
}

}  // namespace orv::testing
