// Small file helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "misc/error.hpp"

namespace orv::misc {

// Whether `path` exists: (true, none) when its status can be read, (false,
// none) when it does not exist, (true, error) for any other failure.
std::pair<bool, Error> Exists(const std::string& path);

// Writes all of `data` to the file descriptor, repeating short writes and
// interrupted calls; returns the first write error.
Error WriteAll(int fd, std::string_view data);

// Converts `text` to lower case and keeps, in order, only the characters that
// occur in `allowed`; an empty `allowed` means "abcdefghijklmnopqrztuvwxyz0123456789-"
// (this set has no letter s: existing file and container names depend on it).
std::string StripInvalidChars(std::string_view text, std::string_view allowed = {});

// Makes a name safe to use as a single file name: "./", "../", "~/" and a
// trailing ".." become "-", then each of ? % * | " ' < > \ becomes "-".
std::string SanitizeFileName(std::string_view name);

// The last element of a slash-separated path ("a/b/c" → "c"; "c" → "c").
std::string BaseName(std::string_view path);

// The text of errno value `e` ("no such file or directory").
std::string ErrnoText(int e);
// An error for a failed system call on a path, in the form "op path: reason".
Error PathError(std::string_view op, std::string_view path, int e);

}  // namespace orv::misc

namespace orv::misc {
// The whole contents of a file; errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
}  // namespace orv::misc
