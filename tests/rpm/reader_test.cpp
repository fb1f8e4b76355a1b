// The RPM file reader on packages assembled byte by byte here, so that every
// field (and every broken field) is under the test's control. Packages made
// by the real rpmbuild are read in upgrade_test.cpp.
// Options are written with designated initializers; the members left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "rpm/reader.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "rpmbytes.hpp"

namespace orv::rpm {
namespace {

using namespace orv::testing::rpmbytes;

// Each entry gives tag, type number, raw big-endian data, value count and an optional data offset,
// left empty here. Together the entries use types 2 to 9, so every reading method has something to
// decode. Tests copy the list and drop or replace entries by tag, which works because no tag
// occurs twice.
std::vector<RawEntry> mainEntries() {
  return {
      {1000, 6, str("Orvane-Extender-FIPS"), 1, {}},
      {1001, 6, str("42.3"), 1, {}},
      {1002, 6, str("7"), 1, {}},
      {1022, 6, str("x86_64"), 1, {}},
      {1003, 4, be32(2), 1, {}},
      {1005, 9, str("English text") + str("Deutscher Text"), 2, {}},
      {1125, 6, str("zstd"), 1, {}},
      {1027, 8, str("/a") + str("/b/c") + str(""), 3, {}},
      {1030, 3, std::string("\x81\xed\x41\xc0", 4), 2, {}},
      {1031, 2, std::string("\x05", 1), 1, {}},
      {1009, 5, std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8), 1, {}},
      {5090, 7, std::string("\x01\x02\x00\x03", 4), 4, {}},
  };
}

// A signature header whose size is not a multiple of 8, so the padding
// before the main header matters.
std::vector<RawEntry> sigEntries(bool pgp = true) {
  // With the third entry the data are 4 + 5 + 3 = 12 bytes (the string counts its zero byte).
  // After 16 bytes of introduction and three index entries of 16 bytes that makes 76, so 4 bytes
  // of padding follow.
  std::vector<RawEntry> s = {{1000, 4, be32(1234), 1, {}}, {269, 6, str("abcd"), 1, {}}};
  if (pgp) s.push_back({1002, 7, std::string("\x89\x01\x02", 3), 3, {}});
  return s;
}

// The signature header is padded to a multiple of 8, but the payload follows the main header
// directly. The payload therefore starts at the exact end of the main header's data.
std::string package(const std::vector<RawEntry>& sig, const std::vector<RawEntry>& main,
                    const std::string& payload = "PAYLOAD-BYTES") {
  return lead() + pad8(header(sig)) + header(main) + payload;
}

TEST(RpmReader, ReadsTagsOfEveryType) {
  const std::string sigHeader = header(sigEntries());
  // Guards the fixture: if the header happened to end on a multiple of 8, a reader that forgot to
  // skip the padding would pass this test too.
  ASSERT_NE(sigHeader.size() % 8, 0u);
  auto r = NewRpmReader("/x/p.rpm", package(sigEntries(), mainEntries()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Path(), "/x/p.rpm");
  EXPECT_EQ(r->Payload(), "PAYLOAD-BYTES");

  auto info = r->Metadata();
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->name, "Orvane-Extender-FIPS");
  EXPECT_EQ(info->version, "42.3");
  EXPECT_EQ(info->release, "7");
  EXPECT_EQ(info->arch, "x86_64");
  EXPECT_TRUE(info->has_epoch);
  EXPECT_EQ(info->epoch, 2u);

  const Header& h = r->MainHeader();
  EXPECT_EQ(*r->HeaderStrings(1005), (std::vector<std::string>{"English text", "Deutscher Text"}));
  // Asking for a single string from an entry with several values gives the first one.
  EXPECT_EQ(*h.String(1005), "English text");
  // The empty third string must be kept. The value count decides how many strings are read, not
  // the first empty one.
  EXPECT_EQ(*h.Strings(1027), (std::vector<std::string>{"/a", "/b/c", ""}));
  EXPECT_EQ(*h.Strings(1125), std::vector<std::string>{"zstd"});
  // Both 16-bit values are read big-endian and unsigned. With sign extension 0x81ed would come out
  // as a huge 64-bit number.
  EXPECT_EQ(*h.Ints(1030), (std::vector<uint64_t>{0x81ed, 0x41c0}));
  EXPECT_EQ(*h.Ints(1031), std::vector<uint64_t>{5});
  // The eight bytes 00 00 00 01 00 00 00 02 form one number, high word first: 1 * 2^32 + 2.
  EXPECT_EQ(*h.Ints(1009), std::vector<uint64_t>{0x100000002ull});
  // The expected value is built with an explicit length, because the zero byte in the middle would
  // end a plain C string after two bytes.
  EXPECT_EQ(*h.Binary(5090), std::string("\x01\x02\x00\x03", 4));
  EXPECT_EQ(h.Type(1003), TagType::Int32);
  // Asking for the type of an absent tag gives no value, whereas reading its values gives an
  // error.
  EXPECT_EQ(h.Type(4242), std::nullopt);
  EXPECT_EQ(h.Tags().size(), mainEntries().size());

  // The signature header is separate: its tag 1000 is a number.
  EXPECT_EQ(*r->SignatureHeader().Ints(1000), std::vector<uint64_t>{1234});
  EXPECT_EQ(*r->SignatureHeader().String(269), "abcd");
  EXPECT_EQ(*r->MainHeader().String(1000), "Orvane-Extender-FIPS");
}

TEST(RpmReader, WrongTypeOrMissingTagIsAnError) {
  auto r = NewRpmReader("p.rpm", package(sigEntries(), mainEntries()));
  ASSERT_TRUE(r.ok());
  const Header& h = r->MainHeader();
  // The message quotes the type number stored in the index entry, here 4 for a 32-bit number.
  EXPECT_EQ(h.Strings(1003).error().Text(), "tag 1003 is not a string (type 4)");
  EXPECT_EQ(h.Strings(5090).error().Text(), "tag 5090 is not a string (type 7)");
  EXPECT_EQ(h.Ints(1000).error().Text(), "tag 1000 is not a number (type 6)");
  EXPECT_EQ(h.Ints(5090).error().Text(), "tag 5090 is not a number (type 7)");
  EXPECT_EQ(h.Binary(1000).error().Text(), "tag 1000 is not binary (type 6)");
  EXPECT_EQ(h.Strings(4242).error().Text(), "tag 4242 not found");
}

TEST(RpmReader, MetadataNeedsNameVersionReleaseArch) {
  for (const int missing : {1000, 1001, 1002, 1022}) {
    auto entries = mainEntries();
    // The header is built anew from the remaining entries, so the package stays well formed and
    // just lacks one tag. That is why opening it succeeds below and the lack shows up in Metadata.
    std::erase_if(entries, [&](const RawEntry& e) { return e.tag == missing; });
    auto r = NewRpmReader("p.rpm", package(sigEntries(), entries));
    ASSERT_TRUE(r.ok());
    auto info = r->Metadata();
    ASSERT_FALSE(info.ok()) << missing;
    // A substring is enough, since the message begins with a description of the field that differs
    // from tag to tag.
    EXPECT_NE(info.error().Text().find("tag " + std::to_string(missing) + " not found"), std::string::npos)
        << info.error().Text();
  }
  // Architecture given as a number instead of a string.
  auto entries = mainEntries();
  for (auto& e : entries) {
    if (e.tag == 1022) e = {1022, 4, be32(1), 1, {}};
  }
  auto r = NewRpmReader("p.rpm", package(sigEntries(), entries));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Metadata().error().Text(), "package architecture: tag 1022 is not a string (type 4)");

  // No epoch: zero and flagged absent.
  entries = mainEntries();
  std::erase_if(entries, [](const RawEntry& e) { return e.tag == 1003; });
  auto noEpoch = NewRpmReader("p.rpm", package(sigEntries(), entries));
  ASSERT_TRUE(noEpoch.ok());
  EXPECT_FALSE(noEpoch->Metadata()->has_epoch);
  EXPECT_EQ(noEpoch->Metadata()->epoch, 0u);
}

TEST(RpmReader, StringRunningPastTheStoreIsRefusedWhenRead) {
  auto entries = mainEntries();
  // It has to be the last entry: a zero byte in data placed after it would end the string. The
  // search must also stop at the end of the store and not run on into the payload.
  entries.push_back({1004, 6, "no terminator", 1, {}});  // last bytes of the store, no zero byte
  auto r = NewRpmReader("p.rpm", package(sigEntries(), entries));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->MainHeader().Strings(1004).error().Text(), "tag 1004: value runs past the end of the header data");
  // An array whose second value is cut off.
  entries = mainEntries();
  // The data are 6 bytes for 2 strings, enough for the count to look possible when the file is
  // opened. The missing zero byte after the second value is noticed when the strings are read.
  entries.push_back({1117, 8, str("one") + "tw", 2, {}});
  r = NewRpmReader("p.rpm", package(sigEntries(), entries));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->MainHeader().Strings(1117).ok());
}

TEST(IsSigned, LooksForBinarySignatureEntries) {
  struct Case {
    const char* name;
    std::vector<RawEntry> sig;
    bool signedPkg;
  };
  // An entry counts as a signature when its tag is 267, 268, 1002, 1005 or 1006 and its type is 7.
  // The last rows each miss one condition: a digest tag, a signature tag holding a string, and a
  // binary entry under tag 1004.
  const Case cases[] = {
      {"pgp", {{1002, 7, "sig", 3, {}}}, true},
      {"gpg", {{1005, 7, "sig", 3, {}}}, true},
      {"pgp5", {{1006, 7, "sig", 3, {}}}, true},
      {"header-only rsa", {{268, 7, "sig", 3, {}}, {269, 6, str("digest"), 1, {}}}, true},
      {"header-only dsa", {{267, 7, "sig", 3, {}}}, true},
      {"header digest only", {{269, 6, str("digest"), 1, {}}}, false},
      {"pgp tag of the wrong type", {{1002, 6, str("sig"), 1, {}}}, false},
      {"size and md5 only", {{1000, 4, be32(1), 1, {}}, {1004, 7, "0123456789abcdef", 16, {}}}, false},
  };
  for (const auto& c : cases) {
    auto r = NewRpmReader("p.rpm", package(c.sig, mainEntries()));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(IsSigned(*r), c.signedPkg) << c.name;
  }
}

TEST(NewRpmReader, RefusesMalformedFiles) {
  const std::string good = package(sigEntries(), mainEntries());
  // Good parts to combine with one broken part, so that each file fails for the reason its case
  // names.
  const std::string sig = pad8(header(sigEntries()));
  const std::string mainH = header(mainEntries());
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // expected text (substring)
  };
  // The header options overwrite a number in the header and leave the data as they are. In the
  // count overflow case 0x40000000 values of 8 bytes need 2^33 bytes, a product that is 0 in 32
  // bits and would seem to fit. Three strings need at least three zero bytes, so two bytes of data
  // cannot hold them.
  const Case cases[] = {
      {"empty", "", "file too short for an RPM package (0 bytes)"},
      {"short lead", good.substr(0, 50), "file too short for an RPM package (50 bytes)"},
      {"lead magic", lead(5, true) + sig + mainH, "not an RPM package (bad lead magic)"},
      {"old signature type", lead(1) + sig + mainH, "unsupported RPM signature type 1"},
      {"header magic", lead() + pad8(header(sigEntries(), {.badMagic = true})) + mainH,
       "signature header: bad header magic at offset 96"},
      {"no index entries", lead() + pad8(header(sigEntries(), {.nindex = 0})) + mainH,
       "signature header: header at offset 96: invalid number of index entries 0"},
      {"too many index entries", lead() + pad8(header(sigEntries(), {.nindex = 0x10000})) + mainH,
       "invalid number of index entries 65536"},
      {"huge store", lead() + pad8(header(sigEntries(), {.hsize = 0x20000000})) + mainH,
       "header at offset 96: invalid data size 536870912"},
      {"store larger than the file", lead() + header(sigEntries(), {.hsize = 4096}),
       "signature header: truncated header at offset 96"},
      {"cut in the signature header", good.substr(0, 96 + 20), "signature header: truncated header at offset 96"},
      {"no main header", lead() + sig, "main header: truncated header"},
      {"cut in the main header", (lead() + sig + mainH).substr(0, 96 + sig.size() + 40),
       "main header: truncated header"},
      {"unknown type", lead() + sig + header({{1000, 10, "x", 1, {}}}),
       "main header: header entry for tag 1000: unknown type 10"},
      {"offset outside the store", lead() + sig + header({{1000, 6, str("n"), 1, 100}}),
       "header entry for tag 1000: data offset 100 outside the data (2 bytes)"},
      {"numbers past the store", lead() + sig + header({{1003, 4, be32(1), 2, {}}}),
       "header entry for tag 1003: values run past the end of the data"},
      {"count overflow", lead() + sig + header({{1003, 5, be32(1), 0x40000000, {}}}),
       "header entry for tag 1003: values run past the end of the data"},
      {"binary past the store", lead() + sig + header({{5090, 7, "abc", 4, {}}}),
       "header entry for tag 5090: values run past the end of the data"},
      {"string with two values", lead() + sig + header({{1000, 6, str("a") + str("b"), 2, {}}}),
       "header entry for tag 1000: a string entry with 2 values"},
      {"more strings than bytes", lead() + sig + header({{1027, 8, str("a"), 3, {}}}),
       "header entry for tag 1027: values run past the end of the data"},
      {"no values", lead() + sig + header({{1003, 4, "", 0, {}}}), "header entry for tag 1003: no values"},
  };
  for (const auto& c : cases) {
    auto r = NewRpmReader("p.rpm", c.bytes);
    // Must stop the test here, as the next line reads an error that a successful result does not
    // have.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
  }
}

TEST(NewRpmReader, EveryTruncationOfAValidPackageIsHandled) {
  // Cutting the file anywhere before the payload must fail cleanly; cutting
  // inside the payload only shortens it.
  const std::string good = package(sigEntries(), mainEntries());
  const size_t payloadStart = good.size() - std::string("PAYLOAD-BYTES").size();
  // At n equal to payloadStart the headers are complete and the payload is empty, which is still a
  // valid package.
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = NewRpmReader("p.rpm", good.substr(0, n));
    if (n < payloadStart) {
      EXPECT_FALSE(r.ok()) << n;
    } else {
      ASSERT_TRUE(r.ok()) << n;
      EXPECT_EQ(r->Payload(), good.substr(payloadStart, n - payloadStart));
    }
  }
}

// Writes `bytes` to a new file of its own and removes it at the end.
class TempPackage {
 public:
  explicit TempPackage(const std::string& bytes) {
    // A writable array, because mkstemp replaces the six X characters in place. The path can be
    // copied only after that call.
    char name[] = "/tmp/orv-reader-test-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    // A short write counts as a failure too, since the tests depend on the exact length of the
    // file.
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write failed");
    }
    ::close(fd);
  }
  ~TempPackage() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reading only the headers from the file gives what reading the whole file
// gives, for every cut of a valid package and for malformed ones, without
// reading the payload.
TEST(NewRpmHeaderReader, AgreesWithTheWholeFileReaderWithoutThePayload) {
  const std::string good = package(sigEntries(), mainEntries());
  const size_t payloadStart = good.size() - std::string("PAYLOAD-BYTES").size();
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  // Runs up to and including the full size, so the uncut package is among the files compared.
  for (size_t n = 0; n <= good.size(); ++n) files.emplace_back("cut at " + std::to_string(n), good.substr(0, n));
  files.emplace_back("too many index entries",
                     lead() + pad8(header(sigEntries(), {.nindex = 0x10000})) + header(mainEntries()));
  files.emplace_back("huge store", lead() + pad8(header(sigEntries(), {.hsize = 0x20000000})) + header(mainEntries()));
  files.emplace_back("store larger than the file", lead() + header(sigEntries(), {.hsize = 4096}));
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    TempPackage f(bytes);
    // This reader works on the bytes in memory and takes the path as a label, while the other one
    // opens the file. Both get the same path and content, so their results and error texts can be
    // compared directly.
    auto whole = NewRpmReader(f.path(), bytes);
    auto head = NewRpmHeaderReader(f.path());
    ASSERT_EQ(whole.ok(), head.ok()) << (whole.ok() ? head.error().Text() : whole.error().Text());
    // For a refused file the two error texts must be identical. There is no reader to look into
    // after that, hence the continue.
    if (!whole.ok()) {
      EXPECT_EQ(head.error().Text(), whole.error().Text());
      continue;
    }
    // The offset is known from the end of the main header even when the file is cut right there or
    // inside the payload.
    EXPECT_EQ(head->PayloadOffset(), payloadStart);
    EXPECT_EQ(head->Payload(), "");  // not read
    EXPECT_EQ(head->Path(), f.path());
    auto a = whole->Metadata(), b = head->Metadata();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->version, b->version);
    EXPECT_EQ(a->arch, b->arch);
  }
  EXPECT_EQ(NewRpmHeaderReader("/nonexistent-orv/p.rpm").error().Text(),
            "open /nonexistent-orv/p.rpm: no such file or directory");
}

}  // namespace
}  // namespace orv::rpm
