/*
 * Trims, lower-cases, splits and cleans text, reads booleans and converts to and from base64, with
 * no state kept between calls. TrimSpace returns a view into the caller's buffer, which must
 * outlive it; the other functions that return text build new strings. Letters and blanks are
 * tested against fixed ASCII values, so the process locale plays no part.
 */
#include "misc/strings.hpp"

#include <vector>

#include "misc/format.hpp"

namespace orv::misc {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The 6-bit value of a base64 character, or -1. '=' gives -1 too, so Base64Decode has to deal with
// padding before it asks here.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

std::string Base64Encode(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as a sum because `in.size() - 2` would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  // One byte left: its 8 bits fill two characters, the second padded with four zero bits, so "M"
  // gives "TQ==".
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  // line breaks are ignored
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    // Lengths and positions in the errors count the text with its line breaks removed.
    if (i + 4 > s.size()) return Errorf("illegal base64 data at input byte %d", s.size());
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (s[i + k] == '=') {
        // padding only at the end, in the last two places
        if (!last || k < 2 || (k == 2 && s[i + 3] != '=')) return Errorf("illegal base64 data at input byte %d", i + k);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Errorf("illegal base64 data at input byte %d", i + k);
      v[k] = decodeChar(s[i + k]);
      if (v[k] < 0) return Errorf("illegal base64 data at input byte %d", i + k);
    }
    // "TQ==" gives 19 << 18 | 16 << 12 = 0x4d0000, whose top byte is "M"; each '=' then withholds
    // one of the two lower bytes.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // `<=` lets the piece after the last slash through; i then becomes size + 1 and ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      // "/a/../../b" drops "a", then ignores the second ".." at the root and gives "/b". A
      // relative "../.." keeps both, since a leading ".." has nothing to cancel.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// Needs i < s.size(). The top bits of the first byte choose the length: 0xc3 >> 5 is 6, so two
// bytes are expected.
size_t RuneLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return len;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t j = s.find(sep);
    // With no separator left j is npos and substr takes the whole rest; a trailing separator
    // therefore yields a last empty part.
    out.emplace_back(s.substr(0, j));
    if (j == std::string_view::npos) return out;
    s.remove_prefix(j + 1);
  }
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace orv::misc
