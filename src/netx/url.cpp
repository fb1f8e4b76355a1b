/*
 * Splits absolute URLs into the pieces a connection needs, escapes and unescapes their text, and
 * picks a proxy from the environment. ParseUrl produces the Url that the rest works from: its host
 * has no brackets and its port is filled in for the known schemes, so HostPort, HostHeader and the
 * NO_PROXY matching can rely on both. ProxyFromEnvironment takes such a parsed target and runs the
 * proxy's own address through ParseUrl again. Failures come back as Result errors, and ParseUrl
 * passes the URL through RedactURL before quoting it in one.
 */
#include "netx/url.hpp"

#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "misc/strings.hpp"
#include "netx/dial.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdlib>

namespace orv::netx {
namespace urls = boost::urls;

std::string Url::HostPort() const { return misc::JoinHostPort(host, port); }

std::string Url::HostHeader() const {
  if (explicitPort) return misc::JoinHostPort(host, port);
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

namespace {

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return "";
}

}  // namespace

std::string RedactURL(std::string_view text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const size_t start = scheme + 3;
  // a password may hold an unescaped "/", so the user information is taken
  // to run up to the last "@" before the query or fragment
  const size_t end = std::min(text.find_first_of("?#", start), text.size());
  const size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = text.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "xxxxx" + std::string(text.substr(start + at));
}

std::string WithoutQuery(std::string_view text) { return std::string(text.substr(0, text.find_first_of("?#"))); }

Result<Url> ParseUrl(std::string_view text) {
  auto r = urls::parse_uri(text);
  if (!r) return Error::New("parse \"" + RedactURL(text) + "\": " + r.error().message());
  const urls::url_view& v = *r;
  Url u;
  u.text = std::string(text);
  u.scheme = misc::ToLowerASCII(std::string(v.scheme()));
  if (v.has_userinfo()) u.userinfo = std::string(v.userinfo());
  u.host = v.host_address();  // decoded, without brackets
  if (v.has_port()) {
    u.port = std::string(v.port());
    u.explicitPort = true;
  } else {
    // Stays empty for a scheme that defaultPort does not know.
    u.port = defaultPort(u.scheme);
  }
  u.path = std::string(v.path());
  u.query = std::string(v.encoded_query());
  // The target is built from the encoded path and query, while u.path holds the decoded form. It
  // is never empty, keeps a bare "?" and leaves out the fragment.
  std::string target = std::string(v.encoded_path());
  if (target.empty()) target = "/";
  if (v.has_query()) target += "?" + u.query;
  u.target = target;
  return u;
}

// "/" is escaped too, so the result stays a single path segment: "a/b c" becomes "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte from 0x80 up would give a negative
  // index into hex.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                            c == ':' || c == '=' || c == '@';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Keeps the order and any repeated names. Splitting comes before unescaping, so an escaped "&" or
// "=" stays inside its value. "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, "x=y").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view item = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(queryUnescape(item), "");
    } else {
      out.emplace_back(queryUnescape(item.substr(0, eq)), queryUnescape(item.substr(eq + 1)));
    }
  }
  return out;
}

// The elements join the encoded path as they are, so special characters in them must already be
// escaped. Base path "/a/" with "b" and "c/" gives "/a/b/c/"; the base's query stays in place.
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems) {
  auto r = urls::parse_uri(base);
  if (!r) return Error::New("parse \"" + std::string(base) + "\": " + r.error().message());
  urls::url u(*r);
  std::string p(u.encoded_path());
  for (const auto& e : elems) {
    if (p.empty() || p.back() != '/') p += "/";
    p += e;
  }
  // clean the joined path, keeping a trailing slash
  const bool trailing = !p.empty() && p.back() == '/';
  std::string cleaned = misc::CleanPath(p.empty() || p[0] != '/' ? "/" + p : p);
  // The size check keeps the root path from becoming "//".
  if (trailing && cleaned.size() > 1) cleaned += "/";
  u.set_encoded_path(cleaned);
  return std::string(u.buffer());
}

namespace {

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string envAny(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return {};
}

// Whether the NO_PROXY entry matches host (lower case) and port.
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  // optional port
  std::string entryPort;
  if (!entry.empty() && entry[0] == '[') {
    const size_t close = entry.find(']');
    if (close != std::string::npos) {
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const size_t c = entry.find(':');
    entryPort = entry.substr(c + 1);
    entry = entry.substr(0, c);
  }
  if (!entryPort.empty() && entryPort != port) return false;

  // CIDR or IP; an entry that is neither valid network nor address matches
  // no host
  const misc::IP hostIP = misc::ParseIP(host);
  if (entry.find('/') != std::string::npos) {
    auto net = misc::ParseCIDR(entry);
    return net && hostIP && net->Contains(hostIP);
  }
  if (const misc::IP ip = misc::ParseIP(entry)) return hostIP == ip;
  if (entry.starts_with("*.")) entry = entry.substr(1);  // "*.y.com" like ".y.com"
  // An entry such as ":443" has nothing left once its port is cut off.
  if (entry.empty()) return false;
  if (entry[0] == '.') {
    // ".y.com" matches subdomains only
    return host.size() > entry.size() && host.ends_with(entry);
  }
  if (host == entry) return true;
  // The character before the suffix must be a dot: "y.com" matches "a.y.com" but not "xy.com".
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

// An empty optional means no proxy applies; a proxy address that cannot be used is an error
// instead. The target's scheme selects the variable, with no fallback from one pair to the other.
Result<std::optional<Url>> ProxyFromEnvironment(const Url& target) {
  const bool secure = target.scheme == "https" || target.scheme == "wss";
  std::string proxy = secure ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<Url>();
  const std::string noProxy = misc::ToLowerASCII(envAny("NO_PROXY", "no_proxy"));
  // Matching compares exact characters, so host and list are both lowered first.
  const std::string host = misc::ToLowerASCII(target.host);
  size_t i = 0;
  while (i <= noProxy.size()) {
    size_t j = noProxy.find(',', i);
    if (j == std::string::npos) j = noProxy.size();
    const std::string entry(misc::TrimSpace(std::string_view(noProxy).substr(i, j - i)));
    if (!entry.empty() && noProxyMatches(entry, host, target.port)) return std::optional<Url>();
    i = j + 1;
  }
  // Without a scheme, the name before the colon in "proxy.local:3128" would itself be parsed as
  // the scheme.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto u = ParseUrl(proxy);
  if (!u) return Errorf("invalid proxy address %q: %v", RedactURL(proxy), u.error());
  if (u->scheme != "http") return Errorf("unsupported proxy scheme %q", u->scheme);
  return std::optional<Url>(std::move(*u));
}

}  // namespace orv::netx
