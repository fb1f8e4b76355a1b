// The settings keys the agent reads (both variants), and the nearest of them
// to a key it does not know: for the start-up warnings and -check-config.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::config {

// How the agent reads a key's value (see the getters of config.hpp).
enum class ValueType {
  kBool,        // GetBool
  kInteger,     // GetInt
  kString,      // GetString
  kStringList,  // GetStringSlice: an array, or one string split at blanks
};

// Every key of the settings schema (schema.hpp), dotted and in lower case,
// sorted.
const std::vector<std::string>& KnownKeys();

bool IsKnownKey(std::string_view key);

// The type of a known key (any letter case), or nothing for an unknown key.
std::optional<ValueType> KnownKeyType(std::string_view key);

// The known key closest to `key` (a misspelling, or the right name in the
// wrong table), or "" when none is close.
std::string NearestKnownKey(std::string_view key);

// Every key of the loaded settings, dotted and in lower case (the form the
// getters look up).
std::vector<std::string> AllKeys();

}  // namespace orv::config
