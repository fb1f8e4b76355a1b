#include "testutil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orv::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  char tmpl[] = "/tmp/orv-stderr-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  file_ = tmpl;
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

std::string StderrCapture::Finish() {
  if (!done_) {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    done_ = true;
    text_ = ReadFileOrDie(file_);
    ::unlink(file_.c_str());
  }
  return text_;
}

StderrCapture::~StderrCapture() { Finish(); }

std::string MustRun(const std::vector<std::string>& argv, const misc::ProcessOptions& opts) {
  misc::ProcessOptions o = opts;
  if (o.timeout.count() <= 0) o.timeout = std::chrono::seconds(60);
  const auto res = misc::RunProcess(argv, o);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_TRUE(res.error.ok()) << cmd << ": " << res.error.Text() << "\nstdout:\n"
                              << res.stdout_text << "\nstderr:\n"
                              << res.stderr_text;
  return res.stdout_text;
}

}  // namespace orv::testing
