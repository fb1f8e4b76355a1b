// Hashes of files.
#pragma once

#include <string>

#include "misc/error.hpp"

namespace orv::crypt {

// SHA-256 of the contents of the file at `path` as 64 lower-case hex digits.
// The file is read in blocks, never whole. Failures are logged at ERROR
// ("ERROR: Failed to open file: ..." / "ERROR: Failed to hash file: ...") and
// returned.
Result<std::string> SHA256HexForFile(const std::string& path);

// The same for the whole contents of the open file `fd` (read from its start
// with pread, whatever its offset); `name` names it in errors.
Result<std::string> SHA256HexForDescriptor(int fd, const std::string& name);

}  // namespace orv::crypt
