// Test fixture: a private settings directory for the settings store, and a
// clean log and event-sink state around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "log_environment.hpp"
#include "logging/logging.hpp"
#include "rsyslog/rsyslog.hpp"
#include "stderr_capture.hpp"

namespace orv::testing {

// Console lines without their date and time.
inline std::vector<std::string> Bodies(const StderrCapture& cap) {
  std::vector<std::string> out;
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4} )");
  for (const auto& l : cap.Lines()) out.push_back(std::regex_replace(l, prefix, ""));
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-settings-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    config::SetSettingsDirForTesting(dir_);
    config::ResetForTesting();
    rsyslog::ResetForTesting();
    logging::SetServiceName("ORVANE-EXTENDER");
    UseLogEnvironment(std::nullopt, std::nullopt);
  }
  void TearDown() override {
    config::ResetForTesting();
    rsyslog::ResetForTesting();
    UseLogEnvironment(std::nullopt, std::nullopt);
    std::filesystem::remove_all(dir_);
  }

  // Writes <dir>/<name>.toml.
  void WriteSettings(const std::string& name, const std::string& body) {
    std::ofstream(dir_ + "/" + name + ".toml", std::ios::trunc) << body;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace orv::testing
