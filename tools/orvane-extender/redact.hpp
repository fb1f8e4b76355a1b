// Secrets out of what goes to support: the settings file with every secret
// value replaced, and free text (log lines, command output, the report) with
// known secret values and whatever looks like one masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "misc/error.hpp"

namespace orv::agent {

// What stands in for a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// Whether the value of the settings key `key` (dotted, any letter case) is a
// secret by its name: a client secret, a password, a token, a cookie, a key
// (not a file, path or directory naming one).
bool IsSecretKey(std::string_view key);

struct RedactedSettings {
  std::string text;                  // TOML: same tables, keys and non-secret values; comments are not kept
  std::vector<std::string> secrets;  // the values that were replaced
};

// The settings file text with the value of every secret key, every PEM
// private key and the password of every URL replaced (in tables, inline
// tables and arrays alike). A text that is not TOML is an error (and none of
// it is returned).
Result<RedactedSettings> RedactSettings(std::string_view toml);

// `text` with each PEM private key block, each of `secrets` (values shorter
// than 4 bytes are not looked for) and the password of each URL replaced.
std::string RedactValues(std::string_view text, const std::vector<std::string>& secrets);

// RedactValues, and on a line that names a secret (secret, password, token,
// cookie, authorization) all that follows the name replaced too.
std::string RedactText(std::string_view text, const std::vector<std::string>& secrets);

// The secret values of the environment: the user information of proxy URLs
// (HTTPS_PROXY, HTTP_PROXY in either case): the password and the "user:password"
// text in plain and base64 form.
std::vector<std::string> EnvironmentSecrets();

}  // namespace orv::agent
