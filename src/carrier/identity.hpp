// Who a browser container session is, on the host: the session's name as it
// is used for container names, directories and environment values, and the
// host user and group that own the session's shared download directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "carrier/settings.hpp"
#include "misc/error.hpp"

namespace orv::carrier {

// Longest container session ID accepted.
inline constexpr std::size_t kMaxContainerSessionIDLength = 128;

// A container session ID names a container, a directory beneath the
// file-transfer root and an environment value, so it must be one safe path
// component: non-empty, at most kMaxContainerSessionIDLength bytes of ASCII
// letters, digits, '.', '_' and '-', and neither "." nor "..".
// Returns the empty error when `id` is acceptable, else a clear one.
Error ValidateContainerSessionID(std::string_view id);

// The host user and group IDs for a session's shared directory: the
// configured ones, or, where one is -1 (the default), the local user
// "orvane" and the local group "docker". Looked up again on every call; each
// outcome is logged.
Result<std::pair<uid_t, gid_t>> ResolveUserAndGroupIDs(const HostIDs& configured);

}  // namespace orv::carrier
