// HTTP cookies reduced to what the agent uses: a name and a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::netx {

struct Cookie {
  std::string Name;
  std::string Value;
  // "name=value"
  std::string String() const { return Name + "=" + Value; }
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The name and value of a Set-Cookie header value ("LB=abc; Path=/; Secure"),
// or nothing when it holds no valid name.
std::optional<Cookie> ParseSetCookie(std::string_view header);

}  // namespace orv::netx
