/*
 * Takes the name and value out of a Set-Cookie header: the text up to the first ';' is split at
 * its first '=', both halves are trimmed, and the name is checked. The attributes after the ';'
 * are dropped.
 */
#include "netx/cookie.hpp"

namespace orv::netx {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '(':
      case ')':
      case '<':
      case '>':
      case '@':
      case ',':
      case ';':
      case ':':
      case '\\':
      case '"':
      case '/':
      case '[':
      case ']':
      case '?':
      case '=':
      case '{':
      case '}': return false;
      default: break;
    }
  }
  return true;
}

}  // namespace

std::optional<Cookie> ParseSetCookie(std::string_view header) {
  std::string_view first = header.substr(0, header.find(';'));
  first = trim(first);
  // The first '=' splits, so "a=b=c" gives the name "a" and the value "b=c".
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(first.substr(0, eq));
  std::string_view value = trim(first.substr(eq + 1));
  if (!validName(name)) return std::nullopt;
  // One pair of enclosing quotes is removed; the size test keeps a lone quote from counting as
  // both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return Cookie{std::string(name), std::string(value)};
}

}  // namespace orv::netx
