// Fuzz target of the record decoder.
//
// Every input is decoded into several message records and one record that
// uses every codec feature (options, conditions, references, mpints, nested
// sequences), along both decoding paths: bytes in memory and a chunked stream.
// Checked:
//   - both paths give the same error text and leave the record in the same
//     state, whether they succeed or fail;
//   - a decoded record encodes, and decodes back to an equal record;
//   - for records whose encoding is canonical (no bools, mpints or optional
//     fields), the re-encoding is exactly the bytes that were consumed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "extender_protocol/extender_protocol.hpp"
#include "secsh/marshal.hpp"

namespace {

using namespace orv;
using namespace orv::extender_protocol;

[[noreturn]] void Fail(const char* what, const char* record) {
  std::fprintf(stderr, "record decoder fuzz: %s (%s)\n", what, record);
  std::abort();
}

// A stream that hands out at most `chunk` bytes per read.
class ChunkReader final : public secsh::Reader {
 public:
  ChunkReader(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (pos_ == data_.size()) return ErrEOF();
    size_t n = std::min(chunk_, std::min(dst.size(), data_.size() - pos_));
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

struct Inner {
  uint16_t X = 0;
  std::string S;
  static void Fields(auto& s, auto& v) {
    v(s.X);
    v(s.S);
  }
  bool operator==(const Inner&) const = default;
};

// Every kind and option of the codec.
struct AllKinds {
  uint8_t A = 0;
  int16_t B = 0;
  secsh::Word W;
  bool F = false;
  secsh::BigInt N;
  std::vector<std::vector<std::string>> Nested;
  std::vector<Inner> Records;
  std::unique_ptr<Inner> Ref = std::make_unique<Inner>();
  std::unique_ptr<Inner> Empty;  // never read: an empty reference
  uint32_t Skipped = 7;
  uint32_t WriteOnly = 0;  // zero, so omitted: decoding never reads it
  uint64_t Conditional = 0;
  secsh::Bytes Raw;
  int32_t Optional = -5;

  static void Fields(auto& s, auto& v) {
    v(s.A);
    v(s.B);
    v(s.W);
    v(s.F);
    v(s.N);
    v(s.Nested);
    v(s.Records);
    v(s.Ref);
    v(s.Empty, {"omitempty"});
    v(s.Skipped, {"ignore"});
    v(s.WriteOnly, {"ignoreUnmarshall, omitempty"});
    v(s.Conditional, secsh::Cond("when-f"));
    v(s.Raw);
    v(s.Optional, {"optionalUnmarshall"});
  }
  bool operator==(const AllKinds& o) const {
    return A == o.A && B == o.B && W.value == o.W.value && F == o.F && N == o.N && Nested == o.Nested &&
           Records == o.Records && *Ref == *o.Ref && Empty == nullptr && o.Empty == nullptr && Skipped == o.Skipped &&
           WriteOnly == o.WriteOnly && Conditional == o.Conditional && Raw == o.Raw && Optional == o.Optional;
  }
};

const secsh::Condition& WhenF() {
  static const secsh::Condition cond = [](secsh::AnyRecord rec, std::string_view text) {
    const AllKinds* r = rec.As<AllKinds>();
    return r != nullptr && text == "when-f" && r->F;
  };
  return cond;
}

// `canonical`: the re-encoding must equal the consumed input bytes.
template <class R>
void Check(const char* name, std::span<const uint8_t> data, size_t chunk, bool canonical,
           const secsh::Condition& cond = {}) {
  R viaSpan;
  Error e1 = secsh::UnmarshalWithCondition(data, viaSpan, cond);
  R viaStream;
  ChunkReader reader(data, chunk);
  Error e2 = secsh::UnmarshalReaderWithCondition(reader, data.size(), viaStream, cond);
  if (e1.Text() != e2.Text()) Fail("paths disagree on the error", name);
  if (!(viaSpan == viaStream)) Fail("paths disagree on the value", name);
  if (e1) {
    const std::string& t = e1.Text();
    if (!(e1 == ErrEOF() || e1 == ErrUnexpectedEOF() || t == "Truncated input")) Fail("unexpected error", name);
    return;
  }

  Result<secsh::Bytes> wire = secsh::MarshalWithCondition(viaSpan, cond);
  if (!wire.ok()) Fail("decoded record does not encode", name);
  if (canonical) {
    if (wire->size() > data.size() || !std::equal(wire->begin(), wire->end(), data.begin())) {
      Fail("re-encoding differs from the input", name);
    }
  }
  R again;
  if (Error e3 = secsh::UnmarshalWithCondition(*wire, again, cond)) Fail("re-encoding does not decode", name);
  if (!(again == viaSpan)) Fail("round trip changed the value", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const size_t chunk = size == 0 ? 1 : 1 + data[size - 1] % 7;
  Check<DialRequest>("DialRequest", in, chunk, true);
  Check<UDPDatagram>("UDPDatagram", in, chunk, true);
  Check<RegistrationReply>("RegistrationReply", in, chunk, false);
  Check<StatusMessageRequest_v6>("StatusMessageRequest_v6", in, chunk, true);
  Check<CarrierDialRequest>("CarrierDialRequest", in, chunk, false);
  Check<AllKinds>("AllKinds", in, chunk, false, WhenF());
  return 0;
}
