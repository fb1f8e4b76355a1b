// Helpers of the package tests only (temporary directories, files, commands
// and the capture of the log come from tests/support).
#pragma once

#include <string>
#include <vector>

namespace orv::testing {

// Relative paths of everything beneath `dir` (files, directories, links), sorted.
std::vector<std::string> ListTree(const std::string& dir);

// systemctl stand-in: records its calls; `is-active` answers from the state
// file; `restart` fails while the fail-restarts counter is above zero, else
// makes the unit active with a new main PID.
inline constexpr const char* kSystemctlStandIn = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
  is-active) [ "$(cat "$d/state")" = active ] ;;
  show) case "$*" in *ActiveState*) cat "$d/state" ;; *) cat "$d/pid" ;; esac ;;
  restart)
    n=$(cat "$d/fail-restarts" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then echo $((n - 1)) > "$d/fail-restarts"; exit 1; fi
    echo active > "$d/state"; echo $(( $(cat "$d/pid") + 1 )) > "$d/pid" ;;
  *) exit 1 ;;
esac
)SH";

}  // namespace orv::testing
