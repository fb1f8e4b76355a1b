// URL helpers: parsing into the parts a client needs, path joining and
// escaping, and the proxy choice from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "misc/error.hpp"

namespace orv::netx {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // "user:password" (decoded), or empty
  std::string host;      // without brackets
  std::string port;      // explicit port, or the scheme's default
  bool explicitPort = false;
  std::string path;    // decoded path
  std::string target;  // encoded path and query, as sent in a request line ("/" when empty)
  std::string query;   // encoded query without "?"
  std::string text;    // the URL as given

  // "host:port" with brackets round an IPv6 host.
  std::string HostPort() const;
  // The Host header value: host, with ":port" when the port was explicit.
  std::string HostHeader() const;
};

// Parses an absolute URL ("https://host:443/path?q").
Result<Url> ParseUrl(std::string_view text);

// The URL text with the password of its user information replaced by
// "xxxxx" ("http://u:secret@h/" → "http://u:xxxxx@h/"); for error texts and
// log lines. Works on text that does not parse as well, erring on the side of
// hiding too much.
std::string RedactURL(std::string_view text);

// The URL or request target without its query and fragment
// ("https://h/p?token=x" → "https://h/p"); for log lines and error texts,
// since a query may carry a token.
std::string WithoutQuery(std::string_view text);

// Escapes a text for use as one path segment.
std::string PathEscape(std::string_view s);
// Query-escapes a text (spaces become "+").
std::string QueryEscape(std::string_view s);
// The key/value pairs of an encoded query ("a=1&b=x+y"), in order, with
// percent escapes decoded and "+" read as a space. A key without "=" has the
// value ""; empty items ("a=1&&b=2") are skipped; a "%" not followed by two
// hexadecimal digits is kept as it is.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);
// The URL with `elems` appended to its path, the result cleaned of "." and
// ".." elements ("https://h/base" + "a/b" → "https://h/base/a/b").
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems);

// The proxy to use for a request to `target` according to HTTPS_PROXY /
// HTTP_PROXY and NO_PROXY (upper or lower case), or nothing.
Result<std::optional<Url>> ProxyFromEnvironment(const Url& target);

}  // namespace orv::netx
