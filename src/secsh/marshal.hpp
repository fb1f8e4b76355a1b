// The secsh record codec: a field-by-field binary encoding in the style of the
// SSH wire data types.
//
// Nothing on the wire names a field or a type; both sides agree on the record
// layout. A record exposes its fields, in wire order, through a static member
// template:
//
//   struct DialReply {
//     uint32_t Version = 1;
//     std::string ID;
//     std::string Status;
//     static void Fields(auto& self, auto& v) {
//       v(self.Version);
//       v(self.ID);
//       v(self.Status);
//     }
//   };
//
// `self` is the record (const while encoding, mutable while decoding) and `v`
// the codec's visitor; each call names one field and optionally its tag:
//   v(self.Extra, {"omitempty"});               // option words
//   v(self.Mode, {"optionalUnmarshall", "v2"});  // options and a condition text
//   v(self.Mode, secsh::Cond("v2"));             // a condition text only
//
// Wire forms (all numbers big-endian, no padding):
//   bool                       1 byte (decoding: non-zero is true)
//   [u]int8/16/32/64, enums    1/2/4/8 bytes (enums by their underlying type)
//   Word / UWord               4 bytes: the low 32 bits; read back as an
//                              unsigned 32-bit number, never sign-extended
//   std::string                u32 length, the bytes
//   Bytes, std::vector<uint8_t> u32 length, the raw bytes
//   std::vector<T>             u32 element count, each element
//   record (has Fields)        its fields, nothing before or after
//   T*, unique_ptr, shared_ptr the referenced value, no marker; decoding into an
//                              empty reference reads nothing
//   BigInt                     SSH mpint of a non-negative number
//
// Kinds without a wire form (floating point, fixed-size arrays, maps, sets,
// tuples, ...) are rejected at compile time. Values whose kind is only known
// at run time (std::any, std::variant) compile, and fail at run time with
// "Marshal: value %s not implemented yet" / "Unmarshal: value %s not
// implemented yet". Encoding an empty reference fails ("Marshal: nil
// reference"), as does a length or count above 32 bits.
//
// Options: ignore (neither written nor read), omitempty (not written when
// zero: 0, false, empty text/bytes/sequence, empty reference, zero mpint, a
// record whose fields are all zero), ignoreUnmarshall (not read),
// optionalUnmarshall (when the input ends exactly where the field begins, the
// field keeps its value and decoding goes on). A condition text is passed,
// with the record that holds the field, to the condition callback if one is
// given; the field is written or read only if the callback says so.
//
// Decoding errors: input that ends exactly where a field of a record (at any
// nesting level) begins is ErrEOF(); input that ends anywhere else inside a
// value (inside a number, after a length or a count) is ErrUnexpectedEOF(). A
// text, byte, sequence or mpint length not less than the size of the whole
// input is "Truncated input". Fields decoded before a failure keep their new
// values; the failing text, bytes or sequence keeps its old contents. Bytes
// after the last field are ignored.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/types.h>

#include "misc/error.hpp"
#include "misc/format.hpp"

namespace orv::secsh {

// ---------------------------------------------------------------------------
// Value types with a wire form of their own.

// A platform-word integer: 64 bits in memory, 4 bytes (the low 32 bits) on the
// wire. Converts to and from its integer type implicitly.
template <class T>
class BasicWord {
 public:
  using value_type = T;
  constexpr BasicWord() noexcept = default;
  constexpr BasicWord(T v) noexcept : value(v) {}          // NOLINT: implicit by design
  constexpr operator T() const noexcept { return value; }  // NOLINT
  T value = 0;
};
using Word = BasicWord<int64_t>;
using UWord = BasicWord<uint64_t>;

// A byte sequence (raw bytes, not text).
class Bytes : public std::vector<uint8_t> {
 public:
  using std::vector<uint8_t>::vector;
  Bytes() = default;
  Bytes(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}  // NOLINT
  static Bytes From(std::string_view s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
  }
  std::string_view View() const { return {reinterpret_cast<const char*>(data()), size()}; }
};

// A non-negative arbitrary-precision integer (an OpenSSL BIGNUM underneath;
// zero holds no BIGNUM at all). Every way of making one yields a non-negative
// number: FromBN takes the magnitude of its argument.
class BigInt {
 public:
  BigInt() noexcept = default;
  explicit BigInt(uint64_t v);
  // A number from its big-endian magnitude (leading zero bytes allowed).
  static BigInt FromBytes(std::span<const uint8_t> magnitude);
  // A copy of |bn|.
  static BigInt FromBN(const BIGNUM* bn);

  BigInt(const BigInt& o);
  BigInt& operator=(const BigInt& o);
  BigInt(BigInt&&) noexcept = default;
  BigInt& operator=(BigInt&&) noexcept = default;
  ~BigInt() = default;

  bool IsZero() const noexcept;
  // Length of the magnitude in the fewest bytes; 0 for zero.
  size_t ByteLen() const noexcept;
  // True when the first magnitude byte has its top bit set.
  bool TopBitSet() const noexcept;
  // Writes the ByteLen() magnitude bytes to dst.
  void WriteMagnitude(uint8_t* dst) const noexcept;
  // The BIGNUM underneath; null for zero.
  const BIGNUM* get() const noexcept { return bn_.get(); }
  // A new BIGNUM with this value, owned by the caller (BN_free).
  BIGNUM* NewBN() const;
  // Decimal digits.
  std::string String() const;

  friend bool operator==(const BigInt& a, const BigInt& b) noexcept;

 private:
  struct Free {
    void operator()(BIGNUM* bn) const noexcept;
  };
  std::unique_ptr<BIGNUM, Free> bn_;
};

// ---------------------------------------------------------------------------
// Field options.

// True if the comma-separated option list holds `word`, white space round
// each item ignored; words compare exactly.
constexpr bool hasTagValue(std::string_view list, std::string_view word) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    const size_t b = item.find_first_not_of(ws);
    item = b == std::string_view::npos ? std::string_view() : item.substr(b, item.find_last_not_of(ws) - b + 1);
    if (item == word) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The tag of one field: its `secsh` option words and its `cond` text.
struct Tag {
  enum : uint8_t { kIgnore = 1, kOmitEmpty = 2, kIgnoreUnmarshall = 4, kOptionalUnmarshall = 8 };

  constexpr Tag() noexcept = default;
  constexpr Tag(std::string_view options, std::string_view condition = {}) noexcept  // NOLINT
      : secsh(options), cond(condition), flags(Parse(options)) {}

  constexpr bool Has(uint8_t f) const noexcept { return (flags & f) != 0; }

  static constexpr uint8_t Parse(std::string_view options) noexcept {
    if (options.empty()) return 0;
    return (hasTagValue(options, "ignore") ? kIgnore : 0) | (hasTagValue(options, "omitempty") ? kOmitEmpty : 0) |
           (hasTagValue(options, "ignoreUnmarshall") ? kIgnoreUnmarshall : 0) |
           (hasTagValue(options, "optionalUnmarshall") ? kOptionalUnmarshall : 0);
  }

  std::string_view secsh;
  std::string_view cond;
  uint8_t flags = 0;
};

// A tag with a condition text only.
constexpr Tag Cond(std::string_view condition) noexcept { return Tag({}, condition); }

// The record a condition callback is asked about, with its type.
class AnyRecord {
 public:
  template <class R>
  explicit AnyRecord(const R& r) noexcept : p_(&r), type_(&typeid(R)) {}
  // The record as R, or null when it is of another type.
  template <class R>
  const R* As() const noexcept {
    return *type_ == typeid(R) ? static_cast<const R*>(p_) : nullptr;
  }

 private:
  const void* p_;
  const std::type_info* type_;
};

// Condition callback: (record being encoded or decoded, condition text) ->
// whether the field is written or read. An empty function means none.
using Condition = std::function<bool(AnyRecord record, std::string_view cond)>;

// ---------------------------------------------------------------------------
// Byte streams.

// A source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to dst.size() bytes into dst and returns how many; at the end of
  // the stream returns the error ErrEOF().
  virtual Result<size_t> Read(std::span<uint8_t> dst) = 0;
};

// A Reader over bytes in memory.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) noexcept : data_(data) {}
  explicit BytesReader(std::string_view data) noexcept
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  Result<size_t> Read(std::span<uint8_t> dst) override;
  size_t Remaining() const noexcept { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A sink of bytes: writes all of src or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const uint8_t> src) = 0;
};

// A Writer that appends to a byte buffer.
class BytesWriter final : public Writer {
 public:
  explicit BytesWriter(Bytes& out) noexcept : out_(&out) {}
  Error Write(std::span<const uint8_t> src) override {
    out_->insert(out_->end(), src.begin(), src.end());
    return {};
  }

 private:
  Bytes* out_;
};

// Reads exactly buf.size() bytes (1, 2, 4 or 8) and returns them assembled
// big-endian as an unsigned number. ErrEOF() when the stream ends before the
// first byte, ErrUnexpectedEOF() when it ends inside the number.
Result<uint64_t> ReadUint(Reader& r, std::span<uint8_t> buf);
// As ReadUint; the assembled number is returned as the same 64 bits, not
// sign-extended from the buffer's width (store its low bits into a field of
// that width to get the signed value back).
Result<int64_t> ReadInt(Reader& r, std::span<uint8_t> buf);

// Writes a 32-bit length and the bytes.
Error EncodeData(Writer& w, std::span<const uint8_t> data);
// Writes the number in the SSH mpint form through EncodeData (zero as length 0).
Error EncodeBigInt(Writer& w, const BigInt& n);

// ---------------------------------------------------------------------------
// Kinds of values.

namespace detail {

enum class Kind { Bool, Int, Enum, Word, String, Bytes, Seq, Record, Pointer, BigInt, Dynamic, Unsupported };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsWord : std::false_type {};
template <class T>
struct IsWord<BasicWord<T>> : std::true_type {};

template <class T>
struct Pointee {
  using type = void;
};
template <class T>
struct Pointee<T*> {
  using type = T;
};
template <class T, class D>
struct Pointee<std::unique_ptr<T, D>> {
  using type = T;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = T;
};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// A visitor that accepts any field; only used to recognise records.
struct ProbeVisitor {
  template <class F>
  void operator()(F&&, Tag = {}) {}
};

template <class T>
concept IsRecord = std::is_class_v<T> && requires(T& t, ProbeVisitor& v) { T::Fields(t, v); };

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (IsWord<T>::value) return Kind::Word;
  else if constexpr (std::is_same_v<T, BigInt>) return Kind::BigInt;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::String;
  else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<uint8_t>>) return Kind::Bytes;
  else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) return Kind::Int;
    else return Kind::Unsupported;
  } else if constexpr (std::is_enum_v<T>)
    return KindOf<std::underlying_type_t<T>>() == Kind::Int ? Kind::Enum : Kind::Unsupported;
  else if constexpr (IsVector<T>::value) return Kind::Seq;
  else if constexpr (!std::is_void_v<typename Pointee<T>::type>) return Kind::Pointer;
  else if constexpr (std::is_same_v<T, std::any> || IsVariant<T>::value) return Kind::Dynamic;
  else if constexpr (IsRecord<T>) return Kind::Record;
  else return Kind::Unsupported;
}

// Whether T has a wire form (records are checked field by field when used).
template <class T>
constexpr bool Supported() {
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::Unsupported) return false;
  else if constexpr (k == Kind::Seq) return Supported<std::remove_cv_t<typename T::value_type>>();
  else if constexpr (k == Kind::Pointer) return Supported<std::remove_cv_t<typename Pointee<T>::type>>();
  else return true;
}

template <class T>
constexpr std::string_view DynamicName() {
  if constexpr (std::is_same_v<T, std::any>) return "any";
  else return "variant";
}

inline void PutBE(uint8_t* p, uint64_t v, size_t n) noexcept {
  for (size_t i = n; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
inline uint64_t GetBE(const uint8_t* p, size_t n) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

Error ErrTruncated();               // "Truncated input"
Error ErrNilReference();            // encoding an empty reference
Error ErrTooLong(uint64_t length);  // a length that does not fit 32 bits
Error ErrNoProgress();              // a Reader that returns nothing, again and again

template <class T>
constexpr void CheckSupported() {
  static_assert(KindOf<T>() != Kind::Unsupported,
                "secsh: this kind has no wire form (floating point, fixed-size arrays, maps, sets, "
                "tuples and other kinds are not supported)");
}

// ---- zero values (omitempty)

template <class T>
bool IsZero(const T& v);

struct ZeroVisitor {
  bool zero = true;
  template <class F>
  void operator()(const F& f, Tag = {}) {
    if (zero && !IsZero(f)) zero = false;
  }
};

template <class T>
bool IsZero(const T& v) {
  constexpr Kind k = KindOf<T>();
  CheckSupported<T>();
  if constexpr (k == Kind::Bool) return !v;
  else if constexpr (k == Kind::Int || k == Kind::Enum) return v == T{};
  else if constexpr (k == Kind::Word) return v.value == 0;
  else if constexpr (k == Kind::String || k == Kind::Bytes || k == Kind::Seq) return v.empty();
  else if constexpr (k == Kind::Pointer) return v == nullptr;
  else if constexpr (k == Kind::BigInt) return v.IsZero();
  else if constexpr (k == Kind::Record) {
    ZeroVisitor z;
    T::Fields(v, z);
    return z.zero;
  } else if constexpr (std::is_same_v<T, std::any>) return !v.has_value();
  else return false;
}

// ---- size of the encoding, counting every field with a condition as written

template <class T>
size_t SizeBound(const T& v);

struct SizeVisitor {
  size_t n = 0;
  template <class F>
  void operator()(const F& f, Tag tag = {}) {
    if (tag.Has(Tag::kIgnore)) return;
    if (tag.Has(Tag::kOmitEmpty) && IsZero(f)) return;
    n += SizeBound(f);
  }
};

template <class T>
size_t SizeBound(const T& v) {
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::Bool) return 1;
  else if constexpr (k == Kind::Int || k == Kind::Enum) return sizeof(T);
  else if constexpr (k == Kind::Word) return 4;
  else if constexpr (k == Kind::String || k == Kind::Bytes) return 4 + v.size();
  else if constexpr (k == Kind::Seq) {
    using E = typename T::value_type;
    constexpr Kind ek = KindOf<E>();
    if constexpr (ek == Kind::Bool || ek == Kind::Int || ek == Kind::Enum || ek == Kind::Word) {
      return 4 + v.size() * SizeBound(E{});
    } else {
      size_t n = 4;
      for (const auto& e : v) n += SizeBound(e);
      return n;
    }
  } else if constexpr (k == Kind::Pointer) return v ? SizeBound(*v) : 0;
  else if constexpr (k == Kind::BigInt) return 4 + v.ByteLen() + 1;
  else if constexpr (k == Kind::Record) {
    SizeVisitor s;
    T::Fields(v, s);
    return s.n;
  } else return 0;
}

// ---- encoder

class Encoder {
 public:
  Encoder(Bytes& out, const Condition& cond) noexcept : out_(out), cond_(cond ? &cond : nullptr) {}

  template <class T>
  Error Encode(const T& v) {
    constexpr Kind k = KindOf<T>();
    CheckSupported<T>();
    if constexpr (k == Kind::Bool) {
      out_.push_back(v ? 1 : 0);
      return {};
    } else if constexpr (k == Kind::Int || k == Kind::Enum) {
      PutNumber<sizeof(T)>(static_cast<uint64_t>(v));
      return {};
    } else if constexpr (k == Kind::Word) {
      PutNumber<4>(static_cast<uint64_t>(v.value));
      return {};
    } else if constexpr (k == Kind::String || k == Kind::Bytes) {
      return PutData(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    } else if constexpr (k == Kind::Seq) {
      if (v.size() > std::numeric_limits<uint32_t>::max()) return ErrTooLong(v.size());
      PutNumber<4>(v.size());
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        for (bool b : v) out_.push_back(b ? 1 : 0);
      } else {
        for (const auto& e : v) {
          if (Error err = Encode(e)) return err;
        }
      }
      return {};
    } else if constexpr (k == Kind::Pointer) {
      if (v == nullptr) return ErrNilReference();
      return Encode(*v);
    } else if constexpr (k == Kind::BigInt) {
      const size_t n = v.ByteLen();
      const size_t pad = v.TopBitSet() ? 1 : 0;
      if (n + pad > std::numeric_limits<uint32_t>::max()) return ErrTooLong(n + pad);
      PutNumber<4>(n + pad);
      if (pad) out_.push_back(0);
      const size_t at = out_.size();
      out_.resize(at + n);
      v.WriteMagnitude(out_.data() + at);
      return {};
    } else if constexpr (k == Kind::Record) {
      RecordVisitor<T> rv{*this, v, {}};
      T::Fields(v, rv);
      return rv.err;
    } else {
      return Errorf("Marshal: value %s not implemented yet", DynamicName<T>());
    }
  }

 private:
  template <class R>
  struct RecordVisitor {
    Encoder& enc;
    const R& rec;
    Error err;
    template <class F>
    void operator()(const F& f, Tag tag = {}) {
      if (err || tag.Has(Tag::kIgnore)) return;
      if (tag.Has(Tag::kOmitEmpty) && IsZero(f)) return;
      if (enc.cond_ != nullptr && !tag.cond.empty() && !(*enc.cond_)(AnyRecord(rec), tag.cond)) return;
      err = enc.Encode(f);
    }
  };

  // Numbers are written big-endian straight into the output (its room was
  // reserved before encoding began).
  template <size_t N>
  void PutNumber(uint64_t v) {
    const size_t at = out_.size();
    out_.resize(at + N);
    PutBE(out_.data() + at, v, N);
  }
  Error PutData(const uint8_t* p, size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) return ErrTooLong(n);
    PutNumber<4>(n);
    out_.insert(out_.end(), p, p + n);
    return {};
  }

  Bytes& out_;
  const Condition* cond_;
};

// ---- decoder sources

// Bytes in memory: reads and hands out views without copying.
class SpanSource {
 public:
  static constexpr bool kContiguous = true;
  explicit SpanSource(std::span<const uint8_t> data) noexcept : p_(data.data()), n_(data.size()) {}
  size_t Pos() const noexcept { return pos_; }
  Error ReadFull(uint8_t* dst, size_t n) {
    const uint8_t* p = Take(n);
    if (p == nullptr) return short_;
    if (n != 0) std::memcpy(dst, p, n);
    return {};
  }
  // The next n bytes, or null when fewer are left (the error is then in
  // TakeError(): ErrEOF() when none were left, else ErrUnexpectedEOF(); the
  // bytes that were left count as read).
  const uint8_t* Take(size_t n) noexcept {
    const size_t left = n_ - pos_;
    if (n <= left) {
      const uint8_t* p = p_ + pos_;
      pos_ += n;
      return p;
    }
    short_ = left == 0 ? ErrEOF() : ErrUnexpectedEOF();
    pos_ = n_;
    return nullptr;
  }
  const Error& TakeError() const noexcept { return short_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  Error short_;
};

// A Reader: reads until the buffer is full, the stream ends or fails.
class StreamSource {
 public:
  static constexpr bool kContiguous = false;
  explicit StreamSource(Reader& r) noexcept : r_(r) {}
  size_t Pos() const noexcept { return pos_; }
  Error ReadFull(uint8_t* dst, size_t n);

 private:
  Reader& r_;
  size_t pos_ = 0;
};

// ---- decoder

template <class Src>
class Decoder {
 public:
  Decoder(Src& src, uint64_t total, const Condition& cond) noexcept
      : src_(src), total_(total), cond_(cond ? &cond : nullptr) {}

  // Decodes one value. Input that ends where a field (of a record at any
  // level) begins is ErrEOF(); input that ends anywhere else inside a value
  // (inside a number, after a length or count) is ErrUnexpectedEOF().
  template <class T>
  Error Decode(T& v) {
    using U = std::remove_cv_t<T>;
    constexpr Kind k = KindOf<U>();
    CheckSupported<U>();
    if constexpr (k == Kind::Bool) {
      uint8_t b;
      if (Error err = src_.ReadFull(&b, 1)) return err;
      v = b != 0;
      return {};
    } else if constexpr (k == Kind::Int) {
      uint8_t b[8];
      if (Error err = src_.ReadFull(b, sizeof(U))) return err;
      v = static_cast<U>(GetBE(b, sizeof(U)));
      return {};
    } else if constexpr (k == Kind::Enum) {
      std::underlying_type_t<U> raw;
      if (Error err = Decode(raw)) return err;
      v = static_cast<U>(raw);
      return {};
    } else if constexpr (k == Kind::Word) {
      uint8_t b[4];
      if (Error err = src_.ReadFull(b, 4)) return err;
      v = U(static_cast<typename U::value_type>(GetBE(b, 4)));
      return {};
    } else if constexpr (k == Kind::String || k == Kind::Bytes) {
      uint32_t n;
      if (Error err = ReadLength(n)) return err;
      return Inside(ReadInto(v, n));
    } else if constexpr (k == Kind::Seq) {
      uint32_t n;
      if (Error err = ReadLength(n)) return err;
      U seq;
      // The count is bounded by the input size, not by what the elements need
      // in memory: let the vector grow past a modest first reservation.
      seq.reserve(std::min<size_t>(n, 4096));
      for (uint32_t i = 0; i < n; ++i) {
        typename U::value_type e{};
        if (Error err = Decode(e)) return Inside(std::move(err));
        seq.push_back(std::move(e));
      }
      v = std::move(seq);
      return {};
    } else if constexpr (k == Kind::Pointer) {
      if (v == nullptr) return {};
      return Decode(*v);
    } else if constexpr (k == Kind::BigInt) {
      uint32_t n;
      if (Error err = ReadLength(n)) return err;
      if constexpr (Src::kContiguous) {
        const uint8_t* p = src_.Take(n);
        if (p == nullptr) return Inside(src_.TakeError());
        v = BigInt::FromBytes({p, n});
      } else {
        Bytes tmp(n);
        if (Error err = src_.ReadFull(tmp.data(), n)) return Inside(std::move(err));
        v = BigInt::FromBytes(tmp);
      }
      return {};
    } else if constexpr (k == Kind::Record) {
      RecordVisitor<U> rv{*this, v, {}};
      U::Fields(v, rv);
      return rv.err;
    } else {
      return Errorf("Unmarshal: value %s not implemented yet", DynamicName<U>());
    }
  }

 private:
  template <class R>
  struct RecordVisitor {
    Decoder& dec;
    R& rec;
    Error err;
    template <class F>
    void operator()(F& f, Tag tag = {}) {
      if (err || tag.Has(Tag::kIgnore | Tag::kIgnoreUnmarshall)) return;
      if (dec.cond_ != nullptr && !tag.cond.empty() && !(*dec.cond_)(AnyRecord(rec), tag.cond)) return;
      const size_t start = dec.src_.Pos();
      Error e = dec.Decode(f);
      // An optional field is skipped only when the input ended exactly where
      // it begins, not when it ended between the fields of a nested record.
      if (e && !(e == ErrEOF() && dec.src_.Pos() == start && tag.Has(Tag::kOptionalUnmarshall))) {
        err = std::move(e);
      }
    }
  };

  // The input ended after part of a value had been read.
  static Error Inside(Error e) { return e == ErrEOF() ? ErrUnexpectedEOF() : std::move(e); }

  // A string, byte-sequence, sequence or mpint length; not less than the
  // whole input's size is "Truncated input".
  Error ReadLength(uint32_t& n) {
    uint8_t b[4];
    if (Error err = src_.ReadFull(b, 4)) return err;
    n = static_cast<uint32_t>(GetBE(b, 4));
    if (n >= total_) return ErrTruncated();
    return {};
  }

  // Reads n bytes into a string or byte vector in one piece; the target keeps
  // its contents when the input is short.
  template <class S>
  Error ReadInto(S& v, uint32_t n) {
    using C = typename S::value_type;
    if constexpr (Src::kContiguous) {
      const uint8_t* p = src_.Take(n);
      if (p == nullptr) return src_.TakeError();
      v.assign(reinterpret_cast<const C*>(p), reinterpret_cast<const C*>(p) + n);
    } else {
      S tmp(n, C{});
      if (Error err = src_.ReadFull(reinterpret_cast<uint8_t*>(tmp.data()), n)) return err;
      v = std::move(tmp);
    }
    return {};
  }

  Src& src_;
  uint64_t total_;
  const Condition* cond_;
};

}  // namespace detail

// True when values of type T can be encoded and decoded (records: when their
// fields can; that is checked, at compile time, where they are used).
template <class T>
concept Encodable = detail::Supported<std::remove_cv_t<T>>();

// ---------------------------------------------------------------------------
// Encoding.

// Appends the encoding of `value` to `out`. On error `out` is left as it was.
template <class T>
Error MarshalAppend(Bytes& out, const T& value, const Condition& condition = {}) {
  const size_t before = out.size();
  out.reserve(before + detail::SizeBound(value));
  detail::Encoder enc(out, condition);
  Error err = enc.Encode(value);
  if (err) out.resize(before);
  return err;
}

// Encodes a record (or any supported value). `condition` may be empty.
template <class T>
Result<Bytes> MarshalWithCondition(const T& value, const Condition& condition) {
  Bytes out;
  if (Error err = MarshalAppend(out, value, condition)) return err;
  return out;
}

template <class T>
Result<Bytes> Marshal(const T& value) {
  return MarshalWithCondition(value, Condition());
}

// ---------------------------------------------------------------------------
// Decoding.

// Decodes `data` into `target`; the whole size of `data` bounds every length.
// Bytes after the last field are ignored.
template <class T>
Error UnmarshalWithCondition(std::span<const uint8_t> data, T& target, const Condition& condition) {
  detail::SpanSource src(data);
  detail::Decoder<detail::SpanSource> dec(src, data.size(), condition);
  return dec.Decode(target);
}

template <class T>
Error Unmarshal(std::span<const uint8_t> data, T& target) {
  return UnmarshalWithCondition(data, target, Condition());
}

template <class T>
Error Unmarshal(std::string_view data, T& target) {
  return Unmarshal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), target);
}

// Decodes from a stream; `total` is the size of the whole input and bounds
// every length.
template <class T>
Error UnmarshalReaderWithCondition(Reader& reader, uint64_t total, T& target, const Condition& condition) {
  detail::StreamSource src(reader);
  detail::Decoder<detail::StreamSource> dec(src, total, condition);
  return dec.Decode(target);
}

}  // namespace orv::secsh
