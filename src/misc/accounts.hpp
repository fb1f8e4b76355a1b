// Local user and group look-up (the system's passwd and group databases,
// through the reentrant calls, so any thread may use them).
#pragma once

#include <sys/types.h>

#include <string>

#include "misc/error.hpp"
#include "misc/format.hpp"

namespace orv::misc {

// The numeric id of the local user or group `name`. An unknown name fails
// with "unknown user NAME" / "unknown group NAME"; a failing database call
// fails with its reason.
Result<uid_t> LookUpUserID(const std::string& name);
Result<gid_t> LookUpGroupID(const std::string& name);

}  // namespace orv::misc
