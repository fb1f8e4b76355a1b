// -check-config: the settings file read as -run reads it, and every problem
// that can be found without connecting anywhere.
#pragma once

#include <string>
#include <vector>

namespace orv::agent {

// The problems of the settings file at `path`, one line each, in the order
// they were found: "<path>: <problem>", or "<path>:<line>: <problem>" where
// the problem has a line in the file. Empty when there is none. Loads the
// file into the settings store (as -run does), so the store holds it after
// a successful parse.
std::vector<std::string> CheckSettingsFile(const std::string& path, bool carrier);

// The note after an unknown settings key: ` (did you mean "<key>"?)` with
// the nearest known key, or "".
std::string DidYouMean(const std::string& key);

}  // namespace orv::agent
