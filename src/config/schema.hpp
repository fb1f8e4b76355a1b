// The settings schema: every key either variant reads, with its type, the
// value it has when absent, the bounds its reader applies, its unit, the
// variant that reads it and what it means. The known keys (keys.hpp), the
// typed reads below, -check-config, the example settings files and the
// settings table of docs/settings.md all go by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/keys.hpp"

namespace orv::config {

// Which program reads a key.
enum class Variant { kBoth, kExtender, kCarrier };

// The value a key has when it is absent. `fixed` is false for a key whose
// absence is worked out at its reader (a file name made from the agent's
// name, the server's choice per session, "off unless set"): `text` then says
// what it is, for the documentation. A list is its entries, separated by one
// blank.
struct Default {
  bool fixed = false;
  bool b = false;
  int64_t i = 0;
  std::string_view text;
};

// What the reader makes of an integer outside its bounds: a value below
// `min` reads as `below` when set, else as `min`; above `max`, as `max`.
struct Bounds {
  std::optional<int64_t> min;
  std::optional<int64_t> max;
  std::optional<int64_t> below;
  bool any() const { return min || max; }
  int64_t apply(int64_t v) const;
};

struct KeyEntry {
  std::string_view name;  // dotted, lower case
  ValueType type;
  Default def;
  Bounds bounds;
  std::string_view unit;  // "s", "ms", "bytes", "KiB" or ""
  Variant variant;
  std::string_view meaning;  // one line
  // The value the example settings files show when it is not the default
  // (TOML text; "<>" for a placeholder to replace), for both variants or for
  // the Carrier's file only.
  std::string_view example;
  std::string_view carrierExample;
};

// Every key, sorted by name.
const std::vector<KeyEntry>& Schema();

// The key's entry (any letter case), or nullptr.
const KeyEntry* FindKey(std::string_view key);

bool ReadBy(const KeyEntry& k, Variant program);

// The default as TOML text ("true", "64", "\"docker\"", "[\"/:5GB\"]"), or
// its description when it is not fixed.
std::string DefaultText(const KeyEntry& k);

// The default list of a list key, split at blanks.
std::vector<std::string> DefaultList(const KeyEntry& k);

// Typed reads of the loaded settings. The key must be in the schema with
// that type (anything else is a programming error and ends the process); an
// absent key reads as its default, an integer then within its bounds. A key
// without a fixed default takes `fallback` (StringOr, IntOr) or the getters'
// empty value. A list reads as the getters read it (absent: empty); the
// readers of a list with a default take the default for an empty list.
bool Bool(std::string_view key);
int64_t Int(std::string_view key);
// The integer as the getters read it (default applied, bounds not), for a
// reader that must see the value before its bounds; Bounded applies them.
int64_t IntUnbounded(std::string_view key);
int64_t Bounded(std::string_view key, int64_t value);
int64_t IntOr(std::string_view key, int64_t fallback);
std::string String(std::string_view key);
std::string StringOr(std::string_view key, std::string_view fallback);
std::vector<std::string> List(std::string_view key);
// The list, or its default when it is empty or absent.
std::vector<std::string> ListOrDefault(std::string_view key);

// The settings table in Markdown, as docs/settings.md holds it.
std::string SettingsTableMarkdown();

}  // namespace orv::config
