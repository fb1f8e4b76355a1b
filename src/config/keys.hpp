// The settings keys the agent reads (both variants), and the nearest of them
// to a key it does not know: for the start-up warnings and -check-config.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::config {

// Every key either variant reads, dotted and in lower case, sorted. The
// example settings files (packaging/etc/) list the same keys.
const std::vector<std::string>& KnownKeys();

bool IsKnownKey(std::string_view key);

// The known key closest to `key` (a misspelling, or the right name in the
// wrong table), or "" when none is close.
std::string NearestKnownKey(std::string_view key);

// Every key of the loaded settings, dotted and in lower case (the form the
// getters look up).
std::vector<std::string> AllKeys();

}  // namespace orv::config
