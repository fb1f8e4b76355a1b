#include "hostport/hostport.hpp"

#include "misc/ip.hpp"

namespace orv::hostport {

// The two patterns are matched by hand rather than with a regular-expression
// engine. Both are anchored at the start and the end of the whole text ("^"
// and "$" as in POSIX extended expressions compiled without REG_NEWLINE), and
// "." matches any byte, a newline included: an address is one line of text,
// and no part of it is ever skipped.
//
// Under these anchors each pattern has at most one way to match, so the
// POSIX rule that the leftmost-longest match wins (and, within it, the
// longest first group) leaves nothing to choose, and a direct test gives the
// same answer:
//
//  ^(.*):([0-9]+)$  The second group is one or more digits running to the
//     end of the text, and it follows a ":". No ":" can follow that ":", so
//     it is the last ":" of the text. The text matches exactly when its last
//     ":" is followed by at least one character and only by the digits 0-9;
//     the first group is everything before that ":" (it may be empty, or
//     hold further colons), the second everything after it.
//
//  ^[[](.+)[]]$  "[" first, "]" last, and at least one character between:
//     the text is at least three bytes long, begins with "[" and ends with
//     "]"; the group is what lies between them (it may hold more brackets).
namespace internal {

bool MatchHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return false;
  for (size_t i = colon + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

bool MatchBrackets(std::string_view s, std::string_view* inner) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  *inner = s.substr(1, s.size() - 2);
  return true;
}

}  // namespace internal

PrefixRest ParseExtenderPrefix(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash != std::string_view::npos && slash > 0 && s.substr(0, slash).find(':') == std::string_view::npos) {
    return {std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
  }
  return {std::string(), std::string(s)};
}

HostPort Parse(std::string_view s) {
  const PrefixRest pr = ParseExtenderPrefix(s);
  const std::string_view rest = pr.rest;

  std::string_view host;
  std::string_view port;
  std::string_view g1, g2, inner;
  if (internal::MatchHostPort(rest, &g1, &g2)) {
    if (!misc::ParseIP(rest).empty()) {
      host = rest;  // an IPv6 address whose last group is all digits
    } else {
      host = internal::MatchBrackets(g1, &inner) ? inner : g1;
      port = g2;
    }
  } else {
    host = internal::MatchBrackets(rest, &inner) ? inner : rest;
  }

  HostPort out;
  if (const misc::IP ip = misc::ParseIP(host); !ip.empty()) {
    out.host = ip.String();
  } else {
    out.host = std::string(host);
  }
  if (!pr.prefix.empty()) out.host = pr.prefix + "/" + out.host;
  out.port = std::string(port);
  return out;
}

}  // namespace orv::hostport
