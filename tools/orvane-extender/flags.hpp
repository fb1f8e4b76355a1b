// A command-line option parser: one or two leading dashes; booleans by bare
// name or "-name=true|false"; integers and strings as the next argument or
// after "="; parsing stops at the first argument that is not an option (or
// after "--").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orv::agent {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);
  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  // Called for -h / -help when those are not declared, and after an error.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses the arguments after the program name. An error message goes to
  // standard error, followed by the usage text.
  Outcome Parse(const std::vector<std::string>& args);

 private:
  enum class Kind { Bool, Int, String };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
  };
  bool fail(const std::string& msg);

  std::map<std::string, Flag> flags_;
  std::function<void()> usage_;
};

}  // namespace orv::agent
