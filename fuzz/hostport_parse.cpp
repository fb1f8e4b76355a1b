// Fuzz target of hostport::Parse and the IP text parser under it.
//
// Besides "no crash", it checks properties that must hold for every input:
//  - the hand-written pattern matchers agree with the C library's POSIX
//    extended regular expressions on the input, its rest after the prefix
//    and the host group;
//  - ParseIP accepts exactly what inet_pton accepts, with the same bytes,
//    and its canonical text parses back to the same address;
//  - a returned host that is an IP (after its prefix) is in canonical text;
//  - parsing the address rebuilt from such a result gives the same result.
#include <arpa/inet.h>
#include <regex.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostport/hostport.hpp"
#include "misc/ip.hpp"

#include "require.hpp"

namespace {

using orv::fuzz::Require;

using orv::hostport::HostPort;
using orv::misc::IP;

struct Patterns {
  regex_t hostPort{};
  regex_t brackets{};
  Patterns() {
    if (regcomp(&hostPort, "^(.*):([0-9]+)$", REG_EXTENDED) != 0 ||
        regcomp(&brackets, "^[[](.+)[]]$", REG_EXTENDED) != 0) {
      std::abort();
    }
  }
};

std::string group(const std::string& s, const regmatch_t& m) { return s.substr(m.rm_so, m.rm_eo - m.rm_so); }

// Compares the matchers with regexec; returns the host group when the
// host-port pattern matched.
std::string checkPatterns(const Patterns& p, const std::string& s, const std::string& input) {
  regmatch_t m[3];
  std::string_view h, port, inner;
  const bool ref = regexec(&p.hostPort, s.c_str(), 3, m, 0) == 0;
  const bool got = orv::hostport::internal::MatchHostPort(s, &h, &port);
  Require(ref == got, "host-port pattern matches like regexec", input);
  if (ref) {
    Require(h == group(s, m[1]) && port == group(s, m[2]), "host-port groups like regexec", input);
  }
  const bool refB = regexec(&p.brackets, s.c_str(), 2, m, 0) == 0;
  const bool gotB = orv::hostport::internal::MatchBrackets(s, &inner);
  Require(refB == gotB, "bracket pattern matches like regexec", input);
  if (refB) Require(inner == group(s, m[1]), "bracket group like regexec", input);
  return ref ? std::string(h) : std::string();
}

void checkIPText(const std::string& s, const std::string& input) {
  const IP ip = orv::misc::ParseIP(s);
  uint8_t b[16];
  IP ref;
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    ref = IP::FromBytes(std::span<const uint8_t>(b, 4));
  } else if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    ref = IP::FromBytes(std::span<const uint8_t>(b, 16));
  }
  Require(ip == ref, "ParseIP agrees with inet_pton", input);
  if (ip.empty()) return;
  const std::string text = ip.String();
  Require(orv::misc::ParseIP(text) == ip, "canonical text parses back", input);
  Require(orv::misc::ParseIP(text).String() == text, "canonical text is stable", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Patterns patterns;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const HostPort hp = orv::hostport::Parse(input);
  const auto pr = orv::hostport::ParseExtenderPrefix(input);

  // The port is empty or decimal digits.
  for (char c : hp.port) Require(c >= '0' && c <= '9', "port is digits", input);
  // The prefix comes back in front of the host.
  std::string bare = hp.host;
  if (!pr.prefix.empty()) {
    Require(hp.host.compare(0, pr.prefix.size() + 1, pr.prefix + "/") == 0, "prefix kept", input);
    bare = hp.host.substr(pr.prefix.size() + 1);
  }

  // regexec and inet_pton read C strings: compare only inputs without NUL.
  if (input.find('\0') == std::string::npos) {
    const std::string g1 = checkPatterns(patterns, input, input);
    checkPatterns(patterns, pr.rest, input);
    checkPatterns(patterns, g1, input);
    checkIPText(input, input);
    checkIPText(bare, input);
  }

  const IP ip = orv::misc::ParseIP(bare);
  if (!ip.empty()) {
    Require(bare == ip.String(), "an IP host is in canonical text", input);
    const std::string pre = pr.prefix.empty() ? std::string() : pr.prefix + "/";
    const bool colon = bare.find(':') != std::string::npos;
    if (!hp.port.empty()) {
      const std::string again = pre + (colon ? "[" + bare + "]" : bare) + ":" + hp.port;
      const HostPort r = orv::hostport::Parse(again);
      Require(r.host == hp.host && r.port == hp.port, "rebuilt host:port parses the same", input);
    } else {
      for (const std::string& again : {pre + "[" + bare + "]", pre + bare}) {
        const HostPort r = orv::hostport::Parse(again);
        Require(r.host == hp.host && r.port.empty(), "rebuilt host parses the same", input);
      }
    }
  }
  return 0;
}
