// Fuzz target of the parsers of what the container engine answers (its
// command-line program's output and its API's replies).
//
// Besides "no crash", it checks properties that must hold for every input:
//  - a version summary is empty or made of the "Client: " / "Server: " parts;
//  - an accepted container ID is the input without one trailing line feed,
//    of even length and hexadecimal;
//  - the IDs selected by name are the first words of lines of the input;
//  - an accepted port is the decimal text after the last ':';
//  - distinct lines are non-empty, distinct and lines of the input;
//  - the negotiated API version is one of the two, and the order behind it
//    is a strict one (never both a < b and b < a);
//  - the images of a container list are distinct.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "carrier/replies.hpp"

#include "require.hpp"

namespace {

using orv::fuzz::Require;

using namespace orv::carrier;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view dropOneNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Whether `line` is one of the lines of `text` (split at '\n').
bool isLineOf(std::string_view line, std::string_view text) {
  for (;;) {
    const size_t nl = text.find('\n');
    if (text.substr(0, nl) == line) return true;
    if (nl == std::string_view::npos) return false;
    text.remove_prefix(nl + 1);
  }
}

void checkVersion(const std::string& input) {
  const std::string v = ResolveVersion(input);
  if (input.size() > 2048) Require(v.empty(), "an over-long version output gives nothing", input);
  if (!v.empty()) {
    Require(v.rfind("Client: ", 0) == 0 || v.rfind("Server: ", 0) == 0, "version summary starts with a part", input);
  }
}

void checkContainerID(const std::string& input) {
  const auto id = ParseContainerID(input);
  if (!id) return;
  Require(*id == dropOneNewline(input), "container ID is the reply without its line feed", input);
  Require(!id->empty() && id->size() % 2 == 0, "container ID has an even length", input);
  for (char c : *id) Require(isHex(c), "container ID is hexadecimal", input);
}

void checkSelected(const std::string& input) {
  // the name: the input's last line (may be empty)
  const size_t nl = input.rfind('\n');
  const std::string name = nl == std::string::npos ? input : input.substr(nl + 1);
  for (const std::string& n : {name, std::string("orvane-session-c-1")}) {
    const std::string ids = SelectContainersNamed(input, n);
    std::string_view rest = ids;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      Require(end != std::string_view::npos, "selected IDs end with a line feed", input);
      const std::string_view id = rest.substr(0, end);
      Require(id.find(' ') == std::string_view::npos, "a selected ID is one word", input);
      Require(
          input.rfind(std::string(id) + " ", 0) == 0 || input.find("\n" + std::string(id) + " ") != std::string::npos,
          "a selected ID starts a line of the listing", input);
      rest.remove_prefix(end + 1);
    }
  }
}

void checkPort(const std::string& input) {
  const auto port = ParseContainerPort(input);
  if (!port) return;
  const std::string_view out = dropOneNewline(input);
  const size_t colon = out.rfind(':');
  const std::string_view digits = colon == std::string_view::npos ? out : out.substr(colon + 1);
  Require(!digits.empty(), "a port has digits", input);
  uint32_t v = 0;
  for (char c : digits) {
    Require(c >= '0' && c <= '9', "a port is decimal", input);
    v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(c - '0'), 1u << 20);
  }
  Require(v == *port, "the port is the number after the last ':'", input);
}

void checkLines(const std::string& input) {
  const auto lines = DistinctLines(input);
  std::set<std::string> seen;
  for (const auto& l : lines) {
    Require(!l.empty(), "distinct lines are not empty", input);
    Require(seen.insert(l).second, "distinct lines are distinct", input);
    Require(isLineOf(l, input), "distinct lines are lines of the input", input);
  }
}

void checkAPIVersion(const std::string& input) {
  // two versions: the input split at its first NUL, or the input and 1.43
  const size_t nul = input.find('\0');
  const std::string a = input.substr(0, nul);
  const std::string b = nul == std::string::npos ? std::string("1.43") : input.substr(nul + 1);
  const std::string ab = NegotiateAPIVersion(a, b);
  const std::string ba = NegotiateAPIVersion(b, a);
  Require(ab == a || ab == b, "negotiated version is one of the two", input);
  Require(a.empty() ? ab == b : true, "an empty engine version keeps the client's", input);
  // a < b and b < a together would give back each engine version
  Require(a.empty() || b.empty() || a == b || !(ab == a && ba == b), "version order is strict", input);
}

void checkImages(const std::string& input) {
  const auto images = ImagesFromContainerList(input);
  if (!images) return;
  std::set<std::string> seen;
  for (const auto& i : *images) Require(seen.insert(i).second, "images are distinct", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkVersion(input);
  checkContainerID(input);
  checkSelected(input);
  checkPort(input);
  (void)ResolveUsedPortsFromResponse(input);
  (void)IsContainerPortTakenError(input);
  checkLines(input);
  checkAPIVersion(input);
  checkImages(input);
  return 0;
}
