/*
 * Turns the bytes of a package file into two parsed headers and the offset where the payload
 * begins. Both ways in, whole contents or a path from which only the leading part is read, end in
 * parsePackage, which runs Header::Parse twice because the size of the first header decides where
 * the second starts. Parse checks the index entries against the data store once, and the look-ups
 * rely on that instead of checking numeric and binary ranges again. The reader and its headers
 * share one immutable string through shared_ptr, so entries keep offsets rather than copies.
 */
#include "rpm/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "misc/file.hpp"
#include "misc/format.hpp"

namespace orv::rpm {

namespace {

constexpr size_t kLeadSize = 96;
constexpr unsigned char kLeadMagic[4] = {0xed, 0xab, 0xee, 0xdb};
constexpr unsigned char kHeaderMagic[4] = {0x8e, 0xad, 0xe8, 0x01};
constexpr uint16_t kSigTypeHeader = 5;
// Limits the rpm tools themselves apply to a header.
constexpr uint32_t kMaxIndexEntries = 0xffff;
constexpr uint32_t kMaxStoreSize = 256u << 20;

// Does no bounds check: callers make sure four bytes exist at `off`. Going through unsigned char
// and widening before the shift keeps bytes of 0x80 and above from turning negative; 00 00 01 02
// gives 258.
uint32_t be32(const std::string& d, size_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + off);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t be16(const std::string& d, size_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + off);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Bytes per value of the fixed-size types; 0 for the string types.
uint32_t elementSize(TagType t) {
  switch (t) {
    case TagType::Null: return 0;
    case TagType::Char:
    case TagType::Int8:
    case TagType::Bin: return 1;
    case TagType::Int16: return 2;
    case TagType::Int32: return 4;
    case TagType::Int64: return 8;
    default: return 0;
  }
}

bool isStringType(TagType t) { return t == TagType::String || t == TagType::StringArray || t == TagType::I18NString; }

}  // namespace

Result<Header> Header::Parse(std::shared_ptr<const std::string> data, size_t offset, size_t* size) {
  const std::string& d = *data;
  // The first comparison must come first: with `offset` past the end, the unsigned subtraction
  // would wrap to a huge number and the second test would pass.
  if (offset > d.size() || d.size() - offset < 16) {
    return Errorf("truncated header at offset %d", offset);
  }
  if (std::memcmp(d.data() + offset, kHeaderMagic, 4) != 0) {
    return Errorf("bad header magic at offset %d", offset);
  }
  const uint32_t nindex = be32(d, offset + 8);
  const uint32_t hsize = be32(d, offset + 12);
  if (nindex == 0 || nindex > kMaxIndexEntries) {
    return Errorf("header at offset %d: invalid number of index entries %d", offset, nindex);
  }
  if (hsize > kMaxStoreSize) {
    return Errorf("header at offset %d: invalid data size %d", offset, hsize);
  }
  // Intro, index and store together: 2 entries and a 10-byte store give 16 + 32 + 10 = 58. The
  // limits above keep the sum small, so it cannot overflow.
  const size_t total = 16 + size_t{16} * nindex + hsize;
  if (d.size() - offset < total) {
    return Errorf("truncated header at offset %d", offset);
  }
  Header h;
  // `d` stays valid after this move, since the string is now kept alive by `h`.
  h.data_ = std::move(data);
  h.store_ = offset + 16 + size_t{16} * nindex;
  h.entries_.reserve(nindex);
  for (uint32_t i = 0; i < nindex; ++i) {
    const size_t e = offset + 16 + size_t{16} * i;
    Entry en{};
    en.tag = static_cast<int32_t>(be32(d, e));
    const uint32_t type = be32(d, e + 4);
    en.offset = be32(d, e + 8);
    en.count = be32(d, e + 12);
    if (type > static_cast<uint32_t>(TagType::I18NString)) {
      return Errorf("header entry for tag %d: unknown type %d", en.tag, type);
    }
    en.type = static_cast<TagType>(type);
    // Keeps `hsize - en.offset` below from wrapping. An offset equal to the store size passes
    // here, but then only a Null entry gets through the later checks, as other types need at least
    // one byte.
    if (en.offset > hsize) {
      return Errorf("header entry for tag %d: data offset %d outside the data (%d bytes)", en.tag, en.offset, hsize);
    }
    // Callers that take front() of the values depend on this: a string or number entry that was
    // accepted has at least one value.
    if (en.count == 0 && en.type != TagType::Null) {
      return Errorf("header entry for tag %d: no values", en.tag);
    }
    if (en.type == TagType::String && en.count != 1) {
      return Errorf("header entry for tag %d: a string entry with %d values", en.tag, en.count);
    }
    if (isStringType(en.type)) {
      // Each value takes at least its terminating zero byte; the values
      // themselves are checked when they are read.
      if (en.count > hsize - en.offset) {
        return Errorf("header entry for tag %d: values run past the end of the data", en.tag);
      }
    } else {
      // Computed in 64 bits because a 32-bit count times 8 may not fit in 32. Three Int32 values
      // at offset 4 take 12 bytes, so the store must hold at least 16.
      const uint64_t bytes = uint64_t{elementSize(en.type)} * en.count;
      if (bytes > hsize - en.offset) {
        return Errorf("header entry for tag %d: values run past the end of the data", en.tag);
      }
    }
    h.entries_.push_back(en);
  }
  // The store size of the header is needed for the payload offset.
  h.storeSize_ = hsize;
  if (size) *size = total;
  return h;
}

// Linear search in index order, so the first entry wins when a tag occurs twice. A
// default-constructed Header has no entries, so its look-ups end here before data_ is touched.
const Header::Entry* Header::find(int tag) const {
  for (const auto& e : entries_) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

std::optional<TagType> Header::Type(int tag) const {
  const Entry* e = find(tag);
  if (!e) return std::nullopt;
  return e->type;
}

std::vector<int> Header::Tags() const {
  std::vector<int> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.tag);
  return out;
}

Result<std::vector<std::string>> Header::Strings(int tag) const {
  const Entry* e = find(tag);
  if (!e) return Errorf("tag %d not found", tag);
  if (!isStringType(e->type)) return Errorf("tag %d is not a string (type %d)", tag, static_cast<uint32_t>(e->type));
  const char* base = data_->data() + store_;
  size_t pos = e->offset;
  std::vector<std::string> out;
  // Parse limited the count of a string entry to the bytes left in the store, which also bounds
  // this reservation.
  out.reserve(e->count);
  for (uint32_t i = 0; i < e->count; ++i) {
    if (pos >= storeSize_) return Errorf("tag %d: value runs past the end of the header data", tag);
    // The search stops at the end of the store, so a missing zero byte gives an error instead of a
    // string that runs on into whatever follows the header.
    const void* nul = std::memchr(base + pos, '\0', storeSize_ - pos);
    if (!nul) return Errorf("tag %d: value runs past the end of the header data", tag);
    const size_t len = static_cast<const char*>(nul) - (base + pos);
    out.emplace_back(base + pos, len);
    pos += len + 1;
  }
  return out;
}

Result<std::string> Header::String(int tag) const {
  auto v = Strings(tag);
  if (!v) return v.error();
  return std::move(v->front());
}

Result<std::vector<uint64_t>> Header::Ints(int tag) const {
  const Entry* e = find(tag);
  if (!e) return Errorf("tag %d not found", tag);
  const uint32_t sz = elementSize(e->type);
  // Null and the string types have size 0 and are refused here; Bin has size 1 and needs its own
  // test.
  if (sz == 0 || e->type == TagType::Bin) {
    return Errorf("tag %d is not a number (type %d)", tag, static_cast<uint32_t>(e->type));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data_->data() + store_ + e->offset);
  std::vector<uint64_t> out;
  out.reserve(e->count);
  for (uint32_t i = 0; i < e->count; ++i) {
    uint64_t v = 0;
    // Builds the value byte by byte, so the data needs no alignment: 01 02 as Int16 gives 258.
    // Nothing is sign-extended, so an Int8 of ff gives 255.
    for (uint32_t b = 0; b < sz; ++b) v = (v << 8) | p[size_t{i} * sz + b];
    out.push_back(v);
  }
  return out;
}

Result<std::string> Header::Binary(int tag) const {
  const Entry* e = find(tag);
  if (!e) return Errorf("tag %d not found", tag);
  if (e->type != TagType::Bin) return Errorf("tag %d is not binary (type %d)", tag, static_cast<uint32_t>(e->type));
  return std::string(data_->data() + store_ + e->offset, e->count);
}

// The view points into the shared string and must not outlive it. For a reader of the headers
// only, payload_ equals the string's size, for which substr gives an empty view.
std::string_view RpmReader::Payload() const { return std::string_view(*data_).substr(payload_); }

Result<PackageInfo> RpmReader::Metadata() const {
  PackageInfo info;
  struct Field {
    const char* what;
    int tag;
    std::string* out;
  };
  const Field fields[] = {{"name", kTagName, &info.name},
                          {"version", kTagVersion, &info.version},
                          {"release", kTagRelease, &info.release},
                          {"architecture", kTagArch, &info.arch}};
  for (const auto& f : fields) {
    auto v = main_.String(f.tag);
    if (!v) return Errorf("package %s: %w", f.what, v.error());
    *f.out = std::move(*v);
  }
  // The epoch is optional, so only an entry that is present but not numeric is an error; has_epoch
  // tells a missing epoch from an explicit 0.
  if (main_.Has(kTagEpoch)) {
    auto v = main_.Ints(kTagEpoch);
    if (!v) return Errorf("package epoch: %w", v.error());
    info.epoch = static_cast<uint32_t>(v->front());
    info.has_epoch = true;
  }
  return info;
}

Result<RpmReader> parsePackage(std::string path, std::shared_ptr<const std::string> data) {
  const std::string& d = *data;
  if (d.size() < kLeadSize) return Errorf("file too short for an RPM package (%d bytes)", d.size());
  if (std::memcmp(d.data(), kLeadMagic, 4) != 0) return Errorf("not an RPM package (bad lead magic)");
  const uint16_t sigType = be16(d, 78);
  if (sigType != kSigTypeHeader) return Errorf("unsupported RPM signature type %d", sigType);

  RpmReader r;
  r.path_ = std::move(path);
  r.data_ = data;
  size_t sigSize = 0;
  auto sig = Header::Parse(data, kLeadSize, &sigSize);
  if (!sig) return Errorf("signature header: %w", sig.error());
  r.sig_ = std::move(*sig);
  // The main header starts at the next multiple of 8 bytes.
  const size_t mainOff = kLeadSize + sigSize + (8 - sigSize % 8) % 8;
  size_t mainSize = 0;
  auto main = Header::Parse(data, mainOff, &mainSize);
  if (!main) return Errorf("main header: %w", main.error());
  r.main_ = std::move(*main);
  r.payload_ = mainOff + mainSize;
  return r;
}

Result<RpmReader> NewRpmReader(std::string path, std::string data) {
  return parsePackage(std::move(path), std::make_shared<const std::string>(std::move(data)));
}

Result<RpmReader> NewRpmHeaderReader(std::string path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return misc::PathError("open", path, errno);
  std::string head;
  int readErr = 0;
  // Reads up to `want` bytes in all; false at the end of the file or an error.
  auto readTo = [&](size_t want) {
    char buf[64 * 1024];
    // A single read may return less than asked for. Asking only for what is still missing keeps
    // `head` from running past `want` into the payload.
    while (head.size() < want) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - head.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readErr = errno;
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // The end of the header that starts at `off` (intro, index, store).
  auto headerEnd = [&](size_t off) -> size_t {
    if (!readTo(off + 16)) return 0;
    const uint32_t entries = be32(head, off + 8), store = be32(head, off + 12);
    // The sizes come straight from the file, so they are limited before anything is read on their
    // account. 0 can stand for failure because a real end is at least `off` + 16; Parse then meets
    // the same sizes and reports the error.
    if (entries > kMaxIndexEntries || store > kMaxStoreSize) return 0;
    return off + 16 + 16 * size_t{entries} + store;
  };
  // a file cut short is left to the parser, which says what is missing
  if (readTo(kLeadSize)) {
    const size_t sigEnd = headerEnd(kLeadSize);
    if (sigEnd > 0 && readTo(sigEnd)) {
      // Has to give the same offset as the padding in parsePackage, or the bytes read would not
      // end where the main header does.
      const size_t mainOff = sigEnd + (8 - (sigEnd - kLeadSize) % 8) % 8;
      const size_t mainEnd = headerEnd(mainOff);
      if (mainEnd > 0) readTo(mainEnd);
    }
  }
  ::close(fd);
  // A failed read is reported as such, ahead of the truncation error the parser would otherwise
  // give; readErr was saved before close, which may change errno.
  if (readErr != 0) return misc::PathError("read", path, readErr);
  return parsePackage(std::move(path), std::make_shared<const std::string>(std::move(head)));
}

bool IsSigned(const RpmReader& reader) {
  const Header& sig = reader.SignatureHeader();
  for (const int tag : {kSigTagDSAHeader, kSigTagRSAHeader, kSigTagPGP, kSigTagGPG, kSigTagPGP5}) {
    // A missing tag yields an unset optional, which compares unequal to Bin, so neither it nor an
    // entry of another type counts.
    if (sig.Type(tag) == TagType::Bin) return true;
  }
  return false;
}

}  // namespace orv::rpm
