// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

#include "misc/error.hpp"

namespace orv::misc {

// The text without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// ASCII letters in lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// Standard base64 with padding.
std::string Base64Encode(std::string_view in);
// Standard base64 with padding, line breaks ignored; errors read "illegal
// base64 data at input byte %d".
Result<std::string> Base64Decode(std::string_view in);

// A path lexically cleaned: repeated slashes, "." elements and ".." elements
// (with what they cancel) removed; ".." at the root dropped; no trailing
// slash; "." for an empty result of a relative path.
std::string CleanPath(std::string_view path);

}  // namespace orv::misc
