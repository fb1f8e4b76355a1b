// Reading RPM package files.
//
// A package file is laid out as:
//   lead (96 bytes: magic ed ab ee db, format version, name, signature type 5)
//   signature header, padded with zero bytes to a multiple of 8 bytes
//   main header
//   payload (a compressed cpio archive)
// Both headers have the same form: magic 8e ad e8 01, four reserved bytes,
// the number of index entries and the size of the data store (32-bit
// big-endian each), the index entries (tag, type, offset, count; 16 bytes
// each) and the data store. Every entry is checked against the store when the
// file is read, so that later look-ups cannot run outside the data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "misc/error.hpp"

namespace orv::rpm {

// Data types of header entries.
enum class TagType : uint32_t {
  Null = 0,
  Char = 1,
  Int8 = 2,
  Int16 = 3,
  Int32 = 4,
  Int64 = 5,
  String = 6,
  Bin = 7,
  StringArray = 8,
  I18NString = 9,
};

// Tags of the main header used here.
inline constexpr int kTagName = 1000;
inline constexpr int kTagVersion = 1001;
inline constexpr int kTagRelease = 1002;
inline constexpr int kTagEpoch = 1003;
inline constexpr int kTagDescription = 1005;
inline constexpr int kTagArch = 1022;
inline constexpr int kTagPayloadFormat = 1124;
inline constexpr int kTagPayloadCompressor = 1125;
inline constexpr int kTagEncoding = 5062;
// Tags of the signature header holding a signature: over the header alone
// (which holds the payload's digests; how packages are signed by default) or
// over header and payload.
inline constexpr int kSigTagDSAHeader = 267;
inline constexpr int kSigTagRSAHeader = 268;
inline constexpr int kSigTagPGP = 1002;
inline constexpr int kSigTagGPG = 1005;
inline constexpr int kSigTagPGP5 = 1006;

// One header (signature or main) of a package.
class Header {
 public:
  struct Entry {
    int32_t tag;
    TagType type;
    uint32_t offset;  // into the data store
    uint32_t count;
  };

  Header() = default;

  // Parses the header that begins at `offset` of `data`; on success *size is
  // the number of bytes it takes (without padding).
  static Result<Header> Parse(std::shared_ptr<const std::string> data, size_t offset, size_t* size);

  bool Has(int tag) const { return find(tag) != nullptr; }
  // The entry's type, unset when the tag is missing.
  std::optional<TagType> Type(int tag) const;
  // Tags in index order.
  std::vector<int> Tags() const;

  // The values of a STRING, STRING_ARRAY or I18NSTRING entry.
  Result<std::vector<std::string>> Strings(int tag) const;
  // The first value of such an entry.
  Result<std::string> String(int tag) const;
  // The values of a CHAR, INT8, INT16, INT32 or INT64 entry (unsigned
  // big-endian numbers, widened).
  Result<std::vector<uint64_t>> Ints(int tag) const;
  // The bytes of a BIN entry.
  Result<std::string> Binary(int tag) const;

 private:
  const Entry* find(int tag) const;

  std::shared_ptr<const std::string> data_;
  size_t store_ = 0;      // offset of the data store in data_
  size_t storeSize_ = 0;  // its size
  std::vector<Entry> entries_;
};

// Name, epoch, version, release and architecture of a package.
struct PackageInfo {
  std::string name;
  uint32_t epoch = 0;  // 0 when the package has none
  bool has_epoch = false;
  std::string version;
  std::string release;
  std::string arch;
};

// A package file held in memory, with its parsed headers.
class RpmReader {
 public:
  const std::string& Path() const { return path_; }
  // The whole file.
  std::string_view Bytes() const { return *data_; }
  const Header& SignatureHeader() const { return sig_; }
  const Header& MainHeader() const { return main_; }
  // The compressed payload: everything after the main header (empty for a
  // reader of the headers only).
  std::string_view Payload() const;
  // Where the payload starts in the file.
  size_t PayloadOffset() const { return payload_; }

  // The strings of tag `tag` of the main header (see Header::Strings).
  Result<std::vector<std::string>> HeaderStrings(int tag) const { return main_.Strings(tag); }
  // Name, epoch, version, release and architecture; an error names the first
  // required tag that is missing or not a string.
  Result<PackageInfo> Metadata() const;

 private:
  RpmReader() = default;  // made only by parsing
  friend Result<RpmReader> parsePackage(std::string path, std::shared_ptr<const std::string> data);
  std::string path_;
  std::shared_ptr<const std::string> data_;
  Header sig_;
  Header main_;
  size_t payload_ = 0;
};

// Parses the package file `path` whose whole contents are `data`.
Result<RpmReader> NewRpmReader(std::string path, std::string data);
// Reads and parses only the lead and the two headers of the package file
// `path`; the payload stays on disk (see PayloadOffset).
Result<RpmReader> NewRpmHeaderReader(std::string path);
// The same on shared bytes (no copy).
Result<RpmReader> parsePackage(std::string path, std::shared_ptr<const std::string> data);

// Whether the package carries a signature entry: its signature header holds a
// BIN entry for tag 267 or 268 (DSA or RSA signature of the header), 1002
// (PGP), 1005 (GPG) or 1006 (PGP5). Only a first look for the "No signature
// found" answer: whether a signature is good, and made with a trusted key, is
// for VerifyDigestsAndSignature to say.
bool IsSigned(const RpmReader& reader);

// The public keys whose signatures an upgrade accepts, shipped with the agent.
inline constexpr std::string_view kDefaultSigningKeysFile = "/opt/orvane/extender/keys/release-keys.asc";

struct SignaturePolicy {
  // "remote_upgrades.require_signature"
  bool require = true;
  // "remote_upgrades.signing_keys_file": OpenPGP public keys (ASCII armour,
  // one or more) of the keys a release may be signed with
  std::string keysFile = std::string(kDefaultSigningKeysFile);
};

// Checks digests and signature with the host's rpm tools (rpmkeys, 5 second
// limit per call), with a database of its own holding only the keys of
// `policy.keysFile`. With `policy.require` the package passes only when rpm
// verified every digest and a signature made with one of those keys (rpm's
// verification level "all"); without it only the digests are checked. Any
// text on rpm's standard error fails with "Failed to verify file <base name>";
// an exit status other than 0 or a run failure fails with "Signature check
// failed"; a keys file that cannot be read or imported fails naming the file.
// Blocks.
Error VerifyDigestsAndSignature(const RpmReader& reader, const SignaturePolicy& policy);

}  // namespace orv::rpm
