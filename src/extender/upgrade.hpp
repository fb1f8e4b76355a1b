// Remote upgrade helpers and test hooks.
#pragma once

#include <string>

#include "extender/settings.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "misc/error.hpp"
#include "platform/clock.hpp"

namespace orv::extender {

// Stores one part of an upload; after the last part compares the file's
// SHA-256 with `expectedHash`.
Error appendFileToUpgradeDir(const std::string& path, const extender_protocol::UpgradeFileUpload& part,
                             const std::string& expectedHash, platform::Deadline start, int64_t maxBufferSize);

// Whether an upload is in progress on any connection.
bool UpgradeInProgress();

// Tests only: another incoming directory; another way to end the process.
void SetUpgradeIncomingDirForTesting(std::string dir);
void SetExitHookForTesting(void (*hook)(int));

}  // namespace orv::extender
