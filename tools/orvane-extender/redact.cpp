#include "redact.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstdlib>
#include <sstream>

#include <toml++/toml.h>

#include "misc/format.hpp"
#include "misc/strings.hpp"
#include "netx/url.hpp"

namespace orv::agent {

namespace {

// Words that make a key or a line name a secret.
constexpr std::string_view kSecretWords[] = {"secret", "password", "passwd",       "passphrase",
                                             "token",  "cookie",   "authorization"};

bool containsAny(std::string_view lower, const std::string_view* words, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (lower.find(words[i]) != std::string_view::npos) return true;
  }
  return false;
}

bool hasPrivateKey(std::string_view s) { return s.find("PRIVATE KEY-----") != std::string_view::npos; }

// The text with the password of every URL in it ("scheme://user:password@host")
// replaced; user names stay.
std::string maskURLPasswords(std::string_view s) {
  std::string out;
  size_t from = 0;
  for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 3)) {
    const size_t start = at + 3;
    size_t end = start;
    while (end < s.size() && std::string_view("/?#\"' \t\r\n<>").find(s[end]) == std::string_view::npos) ++end;
    const std::string_view authority = s.substr(start, end - start);
    const size_t atSign = authority.rfind('@');
    if (atSign == std::string_view::npos) continue;
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > atSign) continue;
    out.append(s.substr(from, start + colon + 1 - from));
    out.append("xxxxx");
    from = start + atSign;
  }
  out.append(s.substr(from));
  return out;
}

// The text with every PEM private key block replaced (to the end of the text
// when its end line is missing).
std::string maskPrivateKeys(std::string_view s) {
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t tag = s.find("PRIVATE KEY-----", from);
    if (tag == std::string_view::npos) break;
    const size_t begin = s.rfind("-----BEGIN", tag);
    const size_t blockStart = begin == std::string_view::npos || begin < from ? tag : begin;
    const size_t endTag = s.find("-----END", tag);
    size_t blockEnd = s.size();
    if (endTag != std::string_view::npos) {
      const size_t close = s.find("-----", endTag + 8);
      blockEnd = close == std::string_view::npos ? s.size() : close + 5;
    }
    out.append(s.substr(from, blockStart - from));
    out.append("-----BEGIN PRIVATE KEY----- ");
    out.append(kRedacted);
    out.append(" -----END PRIVATE KEY-----");
    from = blockEnd;
  }
  out.append(s.substr(from));
  return out;
}

// On a line that names a secret, everything after the name (and the
// separators that follow it) is replaced.
std::string maskSecretLines(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? s.size() : nl;
    const std::string_view line = s.substr(pos, end - pos);
    const std::string lower = misc::ToLowerASCII(line);
    size_t cut = std::string::npos;
    for (std::string_view w : kSecretWords) {
      const size_t at = lower.find(w);
      if (at != std::string::npos) cut = std::min(cut, at + w.size());
    }
    if (cut == std::string::npos) {
      out.append(line);
    } else {
      // the rest of the word ("cookies", "_secret") and the separators
      while (cut < line.size() && (std::isalnum(static_cast<unsigned char>(line[cut])) || line[cut] == '_')) ++cut;
      while (cut < line.size() && std::string_view(" \t:='\"").find(line[cut]) != std::string_view::npos) ++cut;
      out.append(line.substr(0, cut));
      if (cut < line.size()) out.append(kRedacted);
    }
    if (nl != std::string_view::npos) out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The text a leaf value of `key` is replaced with, if it holds a secret; the
// secret goes to `found`.
std::optional<std::string> leafReplacement(const toml::node& v, const std::string& key,
                                           std::vector<std::string>& found) {
  if (const auto* s = v.as_string()) {
    const std::string& text = s->get();
    if (IsSecretKey(key) || hasPrivateKey(text)) {
      if (!text.empty()) found.push_back(text);
      return std::string(kRedacted);
    }
    if (std::string masked = maskURLPasswords(text); masked != text) {
      found.push_back(text);
      return masked;
    }
    return std::nullopt;
  }
  if (!IsSecretKey(key)) return std::nullopt;
  // a number or a date under a secret's name: its text is what may leak
  std::ostringstream text;
  v.visit([&](const auto& x) {
    if constexpr (!toml::is_table<decltype(x)> && !toml::is_array<decltype(x)>) text << x;
  });
  found.push_back(text.str());
  return std::string(kRedacted);
}

void redactArray(toml::array& a, const std::string& key, std::vector<std::string>& found);

void redactTable(toml::table& t, const std::string& prefix, std::vector<std::string>& found) {
  std::vector<std::pair<std::string, std::string>> replace;
  for (auto&& [k, v] : t) {
    const std::string key = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    if (toml::table* sub = v.as_table()) {
      redactTable(*sub, key, found);
    } else if (toml::array* arr = v.as_array()) {
      redactArray(*arr, key, found);
    } else if (auto r = leafReplacement(v, key, found)) {
      replace.emplace_back(std::string(k.str()), std::move(*r));
    }
  }
  for (auto& [k, r] : replace) t.insert_or_assign(k, std::move(r));
}

void redactArray(toml::array& a, const std::string& key, std::vector<std::string>& found) {
  for (size_t i = 0; i < a.size(); ++i) {
    toml::node& v = *a.get(i);
    if (toml::table* sub = v.as_table()) {
      redactTable(*sub, key, found);
    } else if (toml::array* arr = v.as_array()) {
      redactArray(*arr, key, found);
    } else if (auto r = leafReplacement(v, key, found)) {
      a.replace(a.cbegin() + static_cast<std::ptrdiff_t>(i), std::move(*r));
    }
  }
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::string lower = misc::ToLowerASCII(key);
  const size_t dot = lower.rfind('.');
  const std::string last = dot == std::string::npos ? lower : lower.substr(dot + 1);
  // names of files and the load balancer's cookie names are not secrets
  if (last.ends_with("_file") || last.ends_with("_path") || last.ends_with("_dir") || last == "known_lb_cookies") {
    return false;
  }
  if (containsAny(last, kSecretWords, std::size(kSecretWords))) return true;
  return last == "key" || last.ends_with("_key") || last.ends_with("apikey");
}

Result<RedactedSettings> RedactSettings(std::string_view text) {
  toml::table tree;
  // the TOML reader reports syntax errors as exceptions
  try {
    tree = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Errorf("%s (line %d)", std::string(e.description()), e.source().begin.line);
  }
  RedactedSettings out;
  redactTable(tree, "", out.secrets);
  std::ostringstream s;
  s << toml::toml_formatter(tree);
  out.text = s.str() + "\n";
  return out;
}

std::string RedactValues(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = maskPrivateKeys(text);
  // longest first, so that a secret holding another is replaced whole
  std::vector<std::string> sorted;
  for (const std::string& s : secrets) {
    if (s.size() >= 4) sorted.push_back(s);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& s : sorted) replaceAll(out, s, kRedacted);
  return maskURLPasswords(out);
}

std::string RedactText(std::string_view text, const std::vector<std::string>& secrets) {
  return maskSecretLines(RedactValues(text, secrets));
}

std::vector<std::string> EnvironmentSecrets() {
  std::vector<std::string> out;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string text = v;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto u = netx::ParseUrl(text);
    if (!u || u->userinfo.empty()) continue;
    out.push_back(v);
    out.push_back(u->userinfo);
    out.push_back(misc::Base64Encode(u->userinfo));
    if (const size_t colon = u->userinfo.find(':'); colon != std::string::npos) {
      out.push_back(u->userinfo.substr(colon + 1));
    }
  }
  return out;
}

}  // namespace orv::agent
