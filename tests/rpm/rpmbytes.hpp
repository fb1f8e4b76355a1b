// Building RPM package files byte by byte, for tests that need exact
// control over every field (or broken fields).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::testing::rpmbytes {

// Type, count and offset go into the index exactly as given, so a test can let them disagree with
// the data.
struct RawEntry {
  int32_t tag;
  uint32_t type;
  std::string data;  // appended to the store
  uint32_t count;
  std::optional<uint32_t> offset;  // instead of the real offset
};

// Big-endian, as RPM headers store integers: 0x01020304 becomes the bytes 01 02 03 04.
inline void put32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

inline std::string be32(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

struct HeaderOverrides {
  std::optional<uint32_t> nindex, hsize;
  bool badMagic = false;
};

// Lays out 16 bytes of preamble, 16 bytes per index entry, then the store. No alignment gaps are
// inserted between entries, so callers must order or pad their data themselves.
inline std::string header(const std::vector<RawEntry>& entries, HeaderOverrides o = {}) {
  std::string index, store;
  for (const auto& e : entries) {
    put32(index, static_cast<uint32_t>(e.tag));
    put32(index, e.type);
    // The store has not grown yet, so its size is where this entry's data will begin: after 5
    // bytes of data, the next offset is 5.
    put32(index, e.offset.value_or(static_cast<uint32_t>(store.size())));
    put32(index, e.count);
    store += e.data;
  }
  std::string h = o.badMagic ? std::string("\x8e\xad\xe8\x02", 4) : std::string("\x8e\xad\xe8\x01", 4);
  h += std::string(4, '\0');
  put32(h, o.nindex.value_or(static_cast<uint32_t>(entries.size())));
  put32(h, o.hsize.value_or(static_cast<uint32_t>(store.size())));
  return h + index + store;
}

inline std::string lead(uint16_t sigType = 5, bool badMagic = false) {
  std::string l(96, '\0');
  const unsigned char magic[4] = {0xed, 0xab, static_cast<unsigned char>(badMagic ? 0x00 : 0xee), 0xdb};
  for (int i = 0; i < 4; ++i) l[i] = static_cast<char>(magic[i]);
  l[4] = 3;
  l[78] = static_cast<char>(sigType >> 8);
  l[79] = static_cast<char>(sigType);
  return l;
}

// A header of 36 bytes gets 4 zero bytes; for 40 bytes the outer modulo turns 8 into 0, so nothing
// is added.
inline std::string pad8(const std::string& h) { return h + std::string((8 - h.size() % 8) % 8, '\0'); }

inline std::string str(const std::string& s) { return s + std::string(1, '\0'); }

}  // namespace orv::testing::rpmbytes
