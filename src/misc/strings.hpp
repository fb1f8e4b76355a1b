// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "misc/error.hpp"

namespace orv::misc {

// The text without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// ASCII letters in lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// The length of the UTF-8 sequence starting at s[i]: 1 to 4; a stray or
// truncated sequence counts as one byte.
size_t RuneLen(std::string_view s, size_t i);

// The parts of `s` between the separators: "a,,b" → {"a", "", "b"}; "" → {""}.
std::vector<std::string> Split(std::string_view s, char sep);

// The boolean texts "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False"; false for any other text (`out` unchanged).
bool ParseBool(std::string_view s, bool& out);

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
