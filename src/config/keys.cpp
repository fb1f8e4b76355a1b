#include "config/keys.hpp"

#include <algorithm>

#include "config/schema.hpp"
#include "misc/strings.hpp"

namespace orv::config {

const std::vector<std::string>& KnownKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const KeyEntry& e : Schema()) k.emplace_back(e.name);
    return k;
  }();
  return keys;
}

std::optional<ValueType> KnownKeyType(std::string_view key) {
  const KeyEntry* k = FindKey(key);
  if (!k) return std::nullopt;
  return k->type;
}

bool IsKnownKey(std::string_view key) { return FindKey(key) != nullptr; }

namespace {

// Levenshtein distance with a single row. After pass i, row[j] is the number of inserts, deletes
// and replacements between the first i letters of a and the first j of b. "ab" against "b" starts
// as {0, 1}, becomes {1, 1} and then {2, 1}, so the result is 1. Two swapped letters count as 2.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs the old value as its
      // diagonal.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The result is a view into `key`, so the string behind it must outlive it.
std::string_view lastPart(std::string_view key) {
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

}  // namespace

std::string NearestKnownKey(std::string_view key) {
  const std::string k = misc::ToLowerASCII(key);
  // the right name in another table (or outside its table)
  for (const auto& known : KnownKeys()) {
    // "insecure" gives "tls.insecure", and "tls.kiosk_mode" gives "web_container.kiosk_mode". A
    // key that is itself known is passed over here and found by the search below at distance 0.
    if (lastPart(known) == lastPart(k) && known != k) return known;
  }
  // a misspelling: at most a quarter of the key's letters differ (at least
  // one, at most three)
  const size_t limit = std::clamp<size_t>(k.size() / 4, 1, 3);
  std::string best;
  // Starting one above the limit makes the strict comparison below accept distances up to the
  // limit and keep the first of equal matches. If nothing qualifies, best stays empty.
  size_t bestDistance = limit + 1;
  for (const auto& known : KnownKeys()) {
    const size_t d = editDistance(k, known);
    if (d < bestDistance) {
      bestDistance = d;
      best = known;
    }
  }
  return best;
}

}  // namespace orv::config
