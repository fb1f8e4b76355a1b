// Fuzz target of the RPM package reader (rpm/reader.hpp): lead, signature
// header and main header of arbitrary bytes. Nothing is unpacked and no
// external program runs.
//
// Checked for every input that parses:
//   - the reader holds the input and a payload that is a suffix of it, after
//     at least a lead and two minimal headers;
//   - every tag of both headers has a type, and each typed accessor succeeds
//     exactly for its types: strings for STRING, STRING_ARRAY and I18NSTRING
//     (a STRING has one value; no value holds a zero byte; only values that
//     run past the data fail), numbers for CHAR
//     and INT8 to INT64 (each value fits its width), bytes for BIN;
//   - Metadata succeeds exactly when name, version, release and architecture
//     read as strings and a present epoch is a number, and then gives their first
//     values;
//   - IsSigned agrees with the signature header's entry types, and parsing
//     the same bytes again gives the same tags.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpm/reader.hpp"

namespace {

using namespace orv;
using namespace orv::rpm;

const std::string* gInput = nullptr;

[[noreturn]] void Fail(const char* what, int tag) {
  std::fprintf(stderr, "rpm header fuzz: %s (tag %d)\ninput (%zu bytes): ", what, tag, gInput->size());
  for (unsigned char c : *gInput) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool isString(TagType t) { return t == TagType::String || t == TagType::StringArray || t == TagType::I18NString; }

unsigned width(TagType t) {
  switch (t) {
    case TagType::Char:
    case TagType::Int8: return 1;
    case TagType::Int16: return 2;
    case TagType::Int32: return 4;
    case TagType::Int64: return 8;
    default: return 0;
  }
}

void checkHeader(const Header& h) {
  for (const int tag : h.Tags()) {
    if (!h.Has(tag)) Fail("listed tag not found", tag);
    const auto type = h.Type(tag);
    if (!type) Fail("listed tag has no type", tag);

    auto strs = h.Strings(tag);
    if (strs.ok() && !isString(*type)) Fail("Strings succeeds for a type that is not a string", tag);
    // String values are checked when read: only one that runs past the data
    // may fail.
    if (!strs.ok() && isString(*type) && strs.error().Text().find("runs past the end") == std::string::npos) {
      Fail("Strings fails on a string entry for another reason", tag);
    }
    if (strs) {
      if (strs->empty()) Fail("string entry without values", tag);
      if (*type == TagType::String && strs->size() != 1) Fail("STRING entry with several values", tag);
      for (const auto& s : *strs) {
        if (s.find('\0') != std::string::npos) Fail("string value holds a zero byte", tag);
      }
      auto first = h.String(tag);
      if (!first || *first != strs->front()) Fail("String is not the first of Strings", tag);
    } else if (h.String(tag)) {
      Fail("String succeeds where Strings fails", tag);
    }

    auto ints = h.Ints(tag);
    const unsigned w = width(*type);
    if (ints.ok() != (w != 0)) Fail("Ints succeeds for the wrong types", tag);
    if (ints) {
      if (ints->empty()) Fail("number entry without values", tag);
      for (uint64_t v : *ints) {
        if (w < 8 && v >> (8 * w) != 0) Fail("number wider than its type", tag);
      }
    }

    auto bin = h.Binary(tag);
    if (bin.ok() != (*type == TagType::Bin)) Fail("Binary succeeds for the wrong types", tag);
    if (bin && bin->empty()) Fail("binary entry without bytes", tag);
  }
  for (const int tag : {0, -1, 0x7fffffff}) {
    if (h.Has(tag)) continue;
    if (h.Type(tag) || h.Strings(tag) || h.Ints(tag) || h.Binary(tag)) Fail("missing tag has a value", tag);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gInput = &input;
  auto r = NewRpmReader("fuzz.rpm", input);
  if (!r) {
    if (r.error().Text().empty()) Fail("empty error text", 0);
    return 0;
  }

  if (r->Path() != "fuzz.rpm" || r->Bytes() != input) Fail("reader does not hold the input", 0);
  const std::string_view payload = r->Payload();
  if (payload.size() > size - 96 - 32 || input.compare(size - payload.size(), payload.size(), payload) != 0) {
    Fail("payload is not a suffix after lead and headers", 0);
  }
  checkHeader(r->SignatureHeader());
  checkHeader(r->MainHeader());

  const Header& main = r->MainHeader();
  bool expectMeta = true;
  for (const int tag : {kTagName, kTagVersion, kTagRelease, kTagArch}) {
    expectMeta = expectMeta && main.String(tag).ok();
  }
  if (main.Has(kTagEpoch)) expectMeta = expectMeta && width(*main.Type(kTagEpoch)) != 0;
  auto meta = r->Metadata();
  if (meta.ok() != expectMeta) Fail("Metadata succeeds for the wrong headers", 0);
  if (meta) {
    if (meta->name != *main.String(kTagName) || meta->version != *main.String(kTagVersion) ||
        meta->release != *main.String(kTagRelease) || meta->arch != *main.String(kTagArch)) {
      Fail("Metadata differs from the header strings", 0);
    }
    if (meta->has_epoch != main.Has(kTagEpoch)) Fail("epoch presence", kTagEpoch);
    if (meta->has_epoch && meta->epoch != static_cast<uint32_t>(main.Ints(kTagEpoch)->front())) {
      Fail("epoch value", kTagEpoch);
    }
  }
  auto hs = r->HeaderStrings(kTagDescription);
  if (hs.ok() != main.Strings(kTagDescription).ok()) Fail("HeaderStrings differs from the main header", 0);

  bool signedWant = false;
  for (const int tag : {kSigTagDSAHeader, kSigTagRSAHeader, kSigTagPGP, kSigTagGPG, kSigTagPGP5}) {
    signedWant = signedWant || r->SignatureHeader().Type(tag) == TagType::Bin;
  }
  if (IsSigned(*r) != signedWant) Fail("IsSigned disagrees with the signature header", 0);

  auto again = NewRpmReader("again.rpm", input);
  if (!again || again->MainHeader().Tags() != main.Tags() ||
      again->SignatureHeader().Tags() != r->SignatureHeader().Tags() || again->Payload() != payload) {
    Fail("parsing the same bytes again differs", 0);
  }
  return 0;
}
