/*
 * Walks a directory tree and returns what it finds in a fixed order, so tests can compare results.
 */
#include "testutil.hpp"

#include <algorithm>
#include <filesystem>

namespace orv::testing {

namespace fs = std::filesystem;

std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing directory yields an empty list, not an error.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orv::testing
