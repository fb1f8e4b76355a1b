// The settings store: one TOML settings file, loaded once at start, answering
// typed look-ups by dotted, case-insensitive key ("tls.insecure").
//
// Values come only from the file; a default exists only where a caller passes
// one to a ...WithDefault getter. The program reads the keys it knows through
// the typed reads of schema.hpp, which take their defaults and bounds from the
// settings schema. Conversions: a string that spells a number
// or a boolean is accepted where one is asked; a number reads as its decimal
// text where a string is asked and as "non-zero" where a boolean is asked; a
// value that cannot be converted reads as 0, false or the empty string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/keys.hpp"

namespace orv::config {

// Loads the settings: every name given so far is re-read, in order, from the
// settings directory into a fresh key tree. Fatal errors end the process.
void ReadSettings(const std::vector<std::string>& names);

std::string GetString(std::string_view key);
std::string GetStringWithDefault(std::string_view key, std::string_view def);
bool GetBool(std::string_view key);
bool GetBoolWithDefault(std::string_view key, bool def);
int64_t GetInt(std::string_view key);
int64_t GetIntWithDefault(std::string_view key, int64_t def);
std::vector<std::string> GetStringSlice(std::string_view key);
bool HasSetting(std::string_view key);
std::string GetConfigFileName();

// What the getters make of the value at `key` when it is read as `type`:
// nothing when the value has that type or converts to it as meant (a string
// that spells a number or a boolean, a number where a string is asked, one
// string for a list), else a line for each misread value, such as
// "allow_connect_to_loopback: expected a boolean (true or false), found a
// string; the agent reads it as false". Nothing for an absent key.
std::vector<std::string> ValueTypeProblems(std::string_view key, ValueType type);

// TLS cipher-suite codes of the known names in `names`, in order, or the
// default list when none is known.
std::vector<uint16_t> CipherSuiteCodes(const std::vector<std::string>& names);
// The same for the list at `key`.
std::vector<uint16_t> GetCipherSuitesFromConfig(std::string_view key);

// Settings files are read from "/opt/orvane/etc/".
// Tests only: read settings from another directory, and start from nothing.
void SetSettingsDirForTesting(std::string dir);
void ResetForTesting();

namespace internal {
// Parses `text` as the only settings file (`path` names it in error texts)
// and makes it the whole key tree, as ReadSettings does with a file, but
// without logging, the event-sink set-up or ending the process. Returns the
// reader's error text, or "" on success. For tests and the fuzz target.
std::string LoadSettingsText(std::string_view text, std::string_view path);
}  // namespace internal

}  // namespace orv::config
