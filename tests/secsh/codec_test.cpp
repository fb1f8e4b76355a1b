// Record codec: wire forms, field options, end-of-input errors and both
// decoding paths (bytes in memory and a byte stream).
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <openssl/bn.h>

#include "secsh/marshal.hpp"

namespace orv::secsh {
namespace {

// ---------------------------------------------------------------------------
// Helpers

Bytes Hex(std::string_view hex) {
  Bytes out;
  // Holds the first digit of a pair until the second arrives; -1 means that no digit is pending.
  // Characters that are not hex digits are skipped without touching it, so spacing between or
  // inside pairs has no effect.
  int hi = -1;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = d;
    } else {
      // The shift binds tighter than the or: for "2C" hi is 2 and d is 12, giving 0x20 | 0x0C =
      // 0x2C.
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  // A digit still pending here is dropped, so an odd number of digits loses the last one: "ABC"
  // yields the single byte AB.
  return out;
}

// Gives one canonical spelling, upper case with single spaces. Tests pass expected text through
// Hex and then ToHex, so the literals may be spaced freely and a mismatch still prints as readable
// bytes.
std::string ToHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stream that hands out at most `chunk` bytes per read.
class ChunkReader final : public Reader {
 public:
  // Keeps a reference to the data, not a copy, so the bytes must outlive the reader.
  ChunkReader(const Bytes& data, size_t chunk) : data_(data), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    // End of input is reported on the read after the last byte, not together with it. Empty data
    // therefore gives EOF on the first read.
    if (pos_ == data_.size()) return ErrEOF();
    // The smallest of the three limits wins. With a chunk of 3, a request for 4 bytes gets 3 and
    // the next request gets the remaining 1, so a caller must loop until its buffer is full.
    const size_t n = std::min({chunk_, dst.size(), data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }

 private:
  const Bytes& data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The same input is decoded from memory and from streams that split it differently. One byte a
// read breaks up each multi-byte number; three bytes a read puts the breaks at places that do not
// line up with 2, 4 or 8 byte fields.
enum class Path { Memory, Stream1, Stream3 };
const Path kPaths[] = {Path::Memory, Path::Stream1, Path::Stream3};

const char* PathName(Path p) {
  switch (p) {
    case Path::Memory: return "memory";
    case Path::Stream1: return "stream, 1 byte a read";
    case Path::Stream3: return "stream, 3 bytes a read";
  }
  // Reached just for a value outside the enumerators, since each case above returns.
  return "?";
}

// Runs one decode over the chosen path, so that a test can demand the same values and the same
// errors from each of them. An empty condition stands for no callback.
template <class T>
Error DecodeVia(Path p, const Bytes& data, T& target, const Condition& cond = {}) {
  if (p == Path::Memory) return UnmarshalWithCondition(data, target, cond);
  ChunkReader r(data, p == Path::Stream1 ? 1 : 3);
  // A stream cannot tell its length, so the total is passed along. Length fields are checked
  // against it, which is what makes "Truncated input" appear on the stream paths too.
  return UnmarshalReaderWithCondition(r, data.size(), target, cond);
}

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and does not compile in a
// function that returns Bytes. On failure the caller gets empty bytes and continues, with the
// failure already recorded.
Bytes MustMarshal(const auto& v, const Condition& cond = {}) {
  Result<Bytes> r = MarshalWithCondition(v, cond);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : Bytes();
}

// ---------------------------------------------------------------------------
// Records used by the tests

struct Pair {
  uint32_t A = 0;
  std::string B;
  // The order of the calls is the wire order, and the one list serves both directions. Reordering
  // these lines changes the format even if the members stay where they are.
  static void Fields(auto& s, auto& v) {
    v(s.A);
    v(s.B);
  }
  // Lets a test compare a whole decoded record with one EXPECT_EQ.
  bool operator==(const Pair&) const = default;
};

struct Flag {
  bool B = false;
  static void Fields(auto& s, auto& v) { v(s.B); }
};

struct Words {
  Word W;
  UWord U;
  static void Fields(auto& s, auto& v) {
    v(s.W);
    v(s.U);
  }
};

// The underlying type sets the width on the wire: Odd goes out as the two bytes BE EF.
enum class Color : uint16_t { Red = 1, Odd = 0xBEEF };

struct Ints {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  Color C = Color::Red;
  static void Fields(auto& s, auto& v) {
    v(s.I8);
    v(s.I16);
    v(s.I32);
    v(s.I64);
    v(s.U8);
    v(s.U16);
    v(s.U32);
    v(s.U64);
    v(s.C);
  }
  bool operator==(const Ints&) const = default;
};

// Puts a string at the very start, so the first four bytes of a test input are its length and can
// be tried against the total input size with nothing read before them.
struct StrFirst {
  std::string S;
  uint32_t N = 0;
  static void Fields(auto& s, auto& v) {
    v(s.S);
    v(s.N);
  }
};

struct Inner {
  uint32_t X = 0;
  uint32_t Y = 0;
  static void Fields(auto& s, auto& v) {
    v(s.X);
    v(s.Y);
  }
  bool operator==(const Inner&) const = default;
};

// The nested record carries no length or marker, so its fields follow A directly: 4 bytes for A
// and 8 for I.
struct Outer {
  uint32_t A = 0;
  Inner I;
  static void Fields(auto& s, auto& v) {
    v(s.A);
    v(s.I);
  }
  bool operator==(const Outer&) const = default;
};

// Same layout as Outer, but the option sits on the nested record as a whole and not on X or Y.
struct OuterOptional {
  uint32_t A = 0;
  Inner I;
  static void Fields(auto& s, auto& v) {
    v(s.A);
    v(s.I, {"optionalUnmarshall"});
  }
};

struct Five {
  uint32_t F1 = 0;
  std::string F2;
  bool F3 = false;
  uint32_t F4 = 0;
  std::string F5;
  static void Fields(auto& s, auto& v) {
    v(s.F1);
    v(s.F2);
    v(s.F3);
    v(s.F4);
    v(s.F5);
  }
};

// Same layout as Five with the last two fields optional, so an input of three fields that fails
// for Five is accepted here.
struct FiveOptional {
  uint32_t F1 = 0;
  std::string F2;
  bool F3 = false;
  uint32_t F4 = 0;
  std::string F5;
  static void Fields(auto& s, auto& v) {
    v(s.F1);
    v(s.F2);
    v(s.F3);
    v(s.F4, {"optionalUnmarshall"});
    // The spaces are deliberate test input: an option word is recognised after trimming.
    v(s.F5, {" optionalUnmarshall "});
  }
};

struct Seqs {
  std::vector<uint32_t> U;
  std::vector<std::string> S;
  std::vector<Inner> R;
  // std::vector<bool> hands out proxy objects instead of bool references, so its elements cannot
  // be visited like those of the other sequences. On the wire each one still takes a full byte.
  std::vector<bool> B;
  std::vector<std::vector<uint16_t>> N;
  Bytes Y;
  static void Fields(auto& s, auto& v) {
    v(s.U);
    v(s.S);
    v(s.R);
    v(s.B);
    v(s.N);
    v(s.Y);
  }
  bool operator==(const Seqs&) const = default;
};

struct NumAndSeq {
  uint32_t A = 0;
  std::vector<uint32_t> V;
  static void Fields(auto& s, auto& v) {
    v(s.A);
    v(s.V);
  }
};

struct Big {
  BigInt N;
  static void Fields(auto& s, auto& v) { v(s.N); }
};

// ---------------------------------------------------------------------------
// Wire forms

struct EncodeCase {
  const char* name;
  // A closure per case, because each one encodes a value of a different type and the table needs a
  // single type for all of them.
  std::function<Result<Bytes>()> encode;
  const char* want;
};

TEST(SecshEncode, WireForms) {
  const EncodeCase cases[] = {
      {"u32 1 and string ab",
       [] {
         return Marshal(Pair{1, "ab"});
       },
       "00 00 00 01 00 00 00 02 61 62"},
      {"bool true", [] { return Marshal(Flag{true}); }, "01"},
      {"bool false", [] { return Marshal(Flag{false}); }, "00"},
      {"word 300", [] { return Marshal(Word(300)); }, "00 00 01 2C"},
      {"word -1 keeps low 32 bits", [] { return Marshal(Word(-1)); }, "FF FF FF FF"},
      {"uword above 32 bits", [] { return Marshal(UWord(0x100000005ULL)); }, "00 00 00 05"},
      {"word and uword in a record",
       [] {
         return Marshal(Words{Word(0x7FFFFFFF), UWord(1)});
       },
       "7F FF FF FF 00 00 00 01"},
      {"empty string", [] { return Marshal(std::string()); }, "00 00 00 00"},
      {"empty sequence", [] { return Marshal(std::vector<uint32_t>()); }, "00 00 00 00"},
      {"empty bytes", [] { return Marshal(Bytes()); }, "00 00 00 00"},
      {"integers of every width, negative",
       [] {
         // Negative numbers go out in two's complement at the width of their field, high byte
         // first: -2 as int16_t becomes FF FE and -3 as int32_t becomes FF FF FF FD. No length or
         // padding separates the fields.
         return Marshal(Ints{-1, -2, -3, -4, 0x80, 0xFFFE, 0xDEADBEEF, 0x0102030405060708ULL, Color::Odd});
       },
       "FF FF FE FF FF FF FD FF FF FF FF FF FF FF FC 80 FF FE DE AD BE EF 01 02 03 04 05 06 07 08 BE EF"},
      {"sequences",
       [] {
         Seqs s;
         s.U = {1, 2};
         s.S = {"a", ""};
         s.R = {Inner{3, 4}};
         s.B = {true, false, true};
         // Counts nest: 2 for the outer sequence, then 1 and the element 00 05, then 0 for the
         // empty inner sequence.
         s.N = {{5}, {}};
         s.Y = Bytes{0xCA, 0xFE};
         return Marshal(s);
       },
       "00 00 00 02 00 00 00 01 00 00 00 02"
       " 00 00 00 02 00 00 00 01 61 00 00 00 00"
       " 00 00 00 01 00 00 00 03 00 00 00 04"
       " 00 00 00 03 01 00 01"
       " 00 00 00 02 00 00 00 01 00 05 00 00 00 00"
       " 00 00 00 02 CA FE"},
      {"byte vector as bytes",
       [] {
         // A plain vector of uint8_t takes the same form as Bytes, a length followed by the raw
         // contents.
         return Marshal(std::vector<uint8_t>{1, 2, 3});
       },
       "00 00 00 03 01 02 03"},
      {"nested record in place",
       [] {
         return Marshal(Outer{1, Inner{2, 3}});
       },
       "00 00 00 01 00 00 00 02 00 00 00 03"},
      {"mpint 128", [] { return Marshal(BigInt(128)); }, "00 00 00 02 00 80"},
      {"mpint 0", [] { return Marshal(BigInt(0)); }, "00 00 00 00"},
      {"mpint default", [] { return Marshal(BigInt()); }, "00 00 00 00"},
      {"mpint 127", [] { return Marshal(BigInt(127)); }, "00 00 00 01 7F"},
      {"mpint 255", [] { return Marshal(BigInt(255)); }, "00 00 00 02 00 FF"},
      {"mpint 256", [] { return Marshal(BigInt(256)); }, "00 00 00 02 01 00"},
      {"mpint 0x8000", [] { return Marshal(BigInt(0x8000)); }, "00 00 00 03 00 80 00"},
      {"mpint 2^64-1", [] { return Marshal(BigInt(UINT64_MAX)); }, "00 00 00 09 00 FF FF FF FF FF FF FF FF"},
      {"mpint from magnitude with leading zeros",
       [] { return Marshal(BigInt::FromBytes(Hex("00 00 01 00 00 00 00 00 00 00 00"))); },
       "00 00 00 09 01 00 00 00 00 00 00 00 00"},
      {"mpint in a record through a reference", [] { return Marshal(std::make_unique<Big>(Big{BigInt(0x1234)})); },
       "00 00 00 02 12 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> got = c.encode();
    // ASSERT, because the next line dereferences the result, which holds no value after an error.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(ToHex(*got), ToHex(Hex(c.want)));
  }
}

TEST(SecshDecode, WireFormsOnEveryPath) {
  for (Path p : kPaths) {
    SCOPED_TRACE(PathName(p));
    {
      Pair v;
      ASSERT_FALSE(DecodeVia(p, Hex("00 00 00 01 00 00 00 02 61 62"), v));
      EXPECT_EQ(v, (Pair{1, "ab"}));
    }
    for (auto [hex, want] :
         {std::pair{"07", true}, std::pair{"01", true}, std::pair{"FF", true}, std::pair{"00", false}}) {
      // Starts from the opposite of the expected value, so a decoder that left the field untouched
      // would fail.
      Flag f{!want};
      ASSERT_FALSE(DecodeVia(p, Hex(hex), f));
      EXPECT_EQ(f.B, want) << hex;
    }
    {
      Words w{Word(-5), UWord(7)};
      ASSERT_FALSE(DecodeVia(p, Hex("FF FF FF FF 80 00 00 00"), w));
      // Encoding Word(-1) gives these same four bytes, so the sign does not survive a round trip:
      // the value comes back as 2^32 - 1.
      EXPECT_EQ(w.W.value, 4294967295);  // not sign-extended
      EXPECT_EQ(w.U.value, 0x80000000u);
      Word single;
      ASSERT_FALSE(DecodeVia(p, Hex("00 00 01 2C"), single));
      EXPECT_EQ(single.value, 300);
    }
    {
      Ints v;
      ASSERT_FALSE(DecodeVia(
          p, Hex("FF FF FE FF FF FF FD FF FF FF FF FF FF FF FC 80 FF FE DE AD BE EF 01 02 03 04 05 06 07 08 BE EF"),
          v));
      EXPECT_EQ(v, (Ints{-1, -2, -3, -4, 0x80, 0xFFFE, 0xDEADBEEF, 0x0102030405060708ULL, Color::Odd}));
    }
    {
      Seqs s;
      // An element that is already there must be replaced, not appended to: the result has to be
      // {1, 2} and not {99, 1, 2}.
      s.U = {99};
      ASSERT_FALSE(DecodeVia(p,
                             Hex("00 00 00 02 00 00 00 01 00 00 00 02"
                                 " 00 00 00 02 00 00 00 01 61 00 00 00 00"
                                 " 00 00 00 01 00 00 00 03 00 00 00 04"
                                 " 00 00 00 03 07 00 01"
                                 " 00 00 00 02 00 00 00 01 00 05 00 00 00 00"
                                 " 00 00 00 02 CA FE"),
                             s));
      Seqs want;
      want.U = {1, 2};
      want.S = {"a", ""};
      want.R = {Inner{3, 4}};
      want.B = {true, false, true};
      want.N = {{5}, {}};
      want.Y = Bytes{0xCA, 0xFE};
      EXPECT_EQ(s, want);
    }
    // Decoding is more lenient than encoding: surplus leading zeros are accepted, so 00 00 00 80
    // is 128 although the encoder writes 00 80. A set top bit does not mean negative either, so a
    // lone FF reads as 255.
    for (auto [hex, want] : {std::pair{"00 00 00 02 00 80", "128"}, std::pair{"00 00 00 00", "0"},
                             std::pair{"00 00 00 04 00 00 00 80", "128"},
                             std::pair{"00 00 00 09 01 00 00 00 00 00 00 00 00", "18446744073709551616"},
                             std::pair{"00 00 00 01 FF", "255"}}) {
      // A non-zero start makes the case with length 0 prove that zero was really stored.
      Big b{BigInt(77)};
      ASSERT_FALSE(DecodeVia(p, Hex(hex), b)) << hex;
      EXPECT_EQ(b.N.String(), want) << hex;
    }
  }
}

TEST(SecshCodec, RoundTripsValuesOfEveryKind) {
  Seqs s;
  s.U = {0, 1, 0xFFFFFFFF};
  // The explicit length keeps the zero byte in the string; built from the bare literal it would
  // end there and be empty. Text fields have to carry arbitrary bytes.
  s.S = {"", "x", std::string(300, 'q'), std::string("\0\xff", 2)};
  s.R = {Inner{1, 2}, Inner{3, 4}};
  s.B = {false, true};
  s.N = {{}, {1, 2, 3}, {65535}};
  s.Y = Bytes::From(std::string("\0\1\2\xff", 4));
  Bytes wire = MustMarshal(s);
  for (Path p : kPaths) {
    SCOPED_TRACE(PathName(p));
    Seqs back;
    ASSERT_FALSE(DecodeVia(p, wire, back));
    EXPECT_EQ(back, s);
  }

  // The magnitude has 19 bytes and starts with 80, so it is too large for any built-in integer and
  // also needs the extra zero byte. The whole form is 4 + 1 + 19 = 24 bytes.
  BigInt big = BigInt::FromBytes(Hex("80 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 01 02 03"));
  Bytes bw = MustMarshal(Big{big});
  EXPECT_EQ(bw.size(), 4u + 1 + 19);  // a zero byte in front of a magnitude with the top bit set
  Big back;
  ASSERT_FALSE(Unmarshal(bw, back));
  EXPECT_TRUE(back.N == big);
}

// Just the low 32 bits travel: -2 is sent as FF FF FF FE and read as 4294967294, and the upper
// half of the unsigned word is lost, leaving 1.
TEST(SecshCodec, NegativeWordComesBackLarge) {
  Words w{Word(-2), UWord(0xFFFFFFFF00000001ULL)};
  Words back;
  ASSERT_FALSE(Unmarshal(MustMarshal(w), back));
  EXPECT_EQ(back.W.value, 4294967294);
  EXPECT_EQ(back.U.value, 1u);
}

// ---------------------------------------------------------------------------
// Errors

enum class Want { Eof, UnexpectedEof, Text };

// One malformed input with its expected error. The text is compared in each case; Eof and
// UnexpectedEof ask in addition for equality with the matching error value, while Text has nothing
// more to compare.
struct ErrorCase {
  const char* name;
  std::string hex;
  std::function<Error(Path, const Bytes&)> decode;
  Want want;
  const char* text;
};

// Makes a decoder for type T that starts from a fresh value on each call, so what one path leaves
// behind after a failure cannot affect the next. The braces zero plain numbers such as int64_t.
template <class T>
std::function<Error(Path, const Bytes&)> Into() {
  return [](Path p, const Bytes& data) {
    T v{};
    return DecodeVia(p, data, v);
  };
}

// A length must be below the total input size: with 10 bytes, length 10 is "Truncated input",
// while 9 passes the check and then fails as unexpected EOF because 6 bytes are left. Plain EOF
// means that the input ended exactly where a field of a record, or a lone value, begins. Inside a
// number, after a length or anywhere within a sequence the end is unexpected EOF.
TEST(SecshDecode, EndOfInputAndLengthErrors) {
  const ErrorCase cases[] = {
      // 10-byte payloads whose first field is a string.
      {"string length equal to the input size", "00 00 00 0A 61 62 63 64 65 66", Into<StrFirst>(), Want::Text,
       "Truncated input"},
      {"string length above the input size", "00 00 00 0B 61 62 63 64 65 66", Into<StrFirst>(), Want::Text,
       "Truncated input"},
      {"string length 2^32-1", "FF FF FF FF 61 62 63 64 65 66", Into<StrFirst>(), Want::Text, "Truncated input"},
      {"string length 9 with 6 bytes left", "00 00 00 09 61 62 63 64 65 66", Into<StrFirst>(), Want::UnexpectedEof,
       "unexpected EOF"},
      {"empty input", "", Into<Pair>(), Want::Eof, "EOF"},
      {"input ends inside a number", "00 00", Into<Pair>(), Want::UnexpectedEof, "unexpected EOF"},
      {"input ends where the second field begins", "00 00 00 01", Into<Pair>(), Want::Eof, "EOF"},
      {"string length read, no bytes follow", "00 00 00 01 00 00 00 05", Into<Pair>(), Want::UnexpectedEof,
       "unexpected EOF"},
      {"five fields, input ends after the third", "00 00 00 01 00 00 00 01 61 01", Into<Five>(), Want::Eof, "EOF"},
      // The inner record's second field begins where the input ends.
      {"nested record ends between its fields", "00 00 00 01 00 00 00 02", Into<Outer>(), Want::Eof, "EOF"},
      {"sequence of records ends before an element", "00 00 00 02 00 00 00 01 00 00 00 02", Into<std::vector<Inner>>(),
       Want::UnexpectedEof, "unexpected EOF"},
      {"sequence of records ends inside an element", "00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 03",
       Into<std::vector<Inner>>(), Want::UnexpectedEof, "unexpected EOF"},
      {"reference to a record", "00 00 00 01",
       [](Path p, const Bytes& data) {
         // Decoding through a reference gives the same error as decoding the record itself: A
         // takes the four bytes and the nested record begins at the end.
         auto v = std::make_unique<Outer>();
         return DecodeVia(p, data, v);
       },
       Want::Eof, "EOF"},
      {"nested record missing entirely", "00 00 00 01", Into<Outer>(), Want::Eof, "EOF"},
      {"sequence count read, elements missing", "00 00 00 02 00 00 00 07", Into<std::vector<uint32_t>>(),
       Want::UnexpectedEof, "unexpected EOF"},
      {"sequence ends before its second element", "00 00 00 02 00 00 00 00", Into<std::vector<std::string>>(),
       Want::UnexpectedEof, "unexpected EOF"},
      {"sequence count equal to the input size", "00 00 00 08 00 00 00 00", Into<std::vector<bool>>(), Want::Text,
       "Truncated input"},
      {"bytes length equal to the input size", "00 00 00 06 01 02", Into<Bytes>(), Want::Text, "Truncated input"},
      {"bytes short", "00 00 00 05 01 02", Into<Bytes>(), Want::UnexpectedEof, "unexpected EOF"},
      {"mpint length equal to the input size", "00 00 00 06 01 02", Into<Big>(), Want::Text, "Truncated input"},
      {"mpint length 2^32-1", "FF FF FF FF 01 02", Into<Big>(), Want::Text, "Truncated input"},
      {"mpint short", "00 00 00 03 01", Into<Big>(), Want::UnexpectedEof, "unexpected EOF"},
      {"bool missing", "", Into<Flag>(), Want::Eof, "EOF"},
      {"word short", "00 00 01", Into<Word>(), Want::UnexpectedEof, "unexpected EOF"},
      {"int64 short", "00 00 00 00 00 00 00", Into<int64_t>(), Want::UnexpectedEof, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (Path p : kPaths) {
      SCOPED_TRACE(std::string(c.name) + " / " + PathName(p));
      Error err = c.decode(p, Hex(c.hex));
      // An Error tests true when it holds a failure. Stopping here avoids asking a successful
      // result for its text.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.text);
      if (c.want == Want::Eof) {
        EXPECT_TRUE(err == ErrEOF());
      }
      if (c.want == Want::UnexpectedEof) {
        // Callers can tell the two ends apart by comparing error values, so matching text alone is
        // not enough.
        EXPECT_TRUE(err == ErrUnexpectedEOF());
      }
    }
  }
}

TEST(SecshDecode, LengthBoundIsTheWholeInputNotTheRest) {
  // A string whose length passes the bound (less than the 16-byte input) but
  // exceeds what is left fails as a short read, not as "Truncated input".
  Bytes data = Hex("00 00 00 01 00 00 00 0F 61 62 63 64 65 66 67 68");
  // The length is 15 and the input has 16 bytes, so the check passes, but 8 bytes have already
  // been read and only 8 follow.
  for (Path p : kPaths) {
    Pair v;
    Error err = DecodeVia(p, data, v);
    EXPECT_TRUE(err == ErrUnexpectedEOF()) << PathName(p) << ": " << err.Text();
  }
}

// The record uses 10 of the 14 bytes. Success therefore does not show that the input was consumed
// to its end; a caller that cares has to check that itself.
TEST(SecshDecode, ExtraBytesAfterTheLastFieldAreIgnored) {
  for (Path p : kPaths) {
    Pair v;
    ASSERT_FALSE(DecodeVia(p, Hex("00 00 00 01 00 00 00 02 61 62 FF FF FF 00"), v)) << PathName(p);
    EXPECT_EQ(v, (Pair{1, "ab"}));
  }
}

TEST(SecshDecode, FailureKeepsEarlierFieldsAndTheFailedFieldsContents) {
  for (Path p : kPaths) {
    SCOPED_TRACE(PathName(p));
    NumAndSeq v{0, {7, 8}};
    // The count 3 needs 12 bytes and 8 are left. Two elements can be read before the failure, yet
    // they must not show up in the target.
    Error err = DecodeVia(p, Hex("00 00 00 05 00 00 00 03 00 00 00 01 00 00 00 02"), v);
    EXPECT_TRUE(err == ErrUnexpectedEOF()) << err.Text();
    EXPECT_EQ(v.A, 5u);                             // read before the failure
    EXPECT_EQ(v.V, (std::vector<uint32_t>{7, 8}));  // the failed sequence is not replaced

    StrFirst s{"old", 1};
    // Length 5 is below the input size of 6, so the failure comes while reading the contents, with
    // 2 bytes left, and not from the length check.
    err = DecodeVia(p, Hex("00 00 00 05 61 62"), s);
    EXPECT_TRUE(err == ErrUnexpectedEOF()) << err.Text();
    EXPECT_EQ(s.S, "old");
  }
}

TEST(SecshDecode, StreamErrorsAreReturnedUnchanged) {
  struct Failing final : Reader {
    Error err = Errorf("disk on fire");
    int reads = 0;
    Result<size_t> Read(std::span<uint8_t> dst) override {
      // The first read delivers one byte, so the error arrives in the middle of a number. It must
      // still come back as it is and not be turned into an unexpected EOF.
      if (reads++ == 0) {
        dst[0] = 0;
        return size_t{1};
      }
      return err;
    }
  } r;
  Pair v;
  // The size of 100 is a bound for length fields; the reader fails long before that many bytes are
  // delivered.
  Error err = UnmarshalReaderWithCondition(r, 100, v, {});
  EXPECT_TRUE(err == r.err) << err.Text();

  struct Idle final : Reader {
    // Reports success without delivering a byte. The decoder has to give up with an error instead
    // of asking forever, and that error must not look like a regular end of input.
    Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  } idle;
  err = UnmarshalReaderWithCondition(idle, 100, v, {});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err == ErrEOF());
}

// ---------------------------------------------------------------------------
// Field options

TEST(SecshOptions, HasTagValue) {
  struct Case {
    std::string_view list, word;
    bool want;
  };
  // Words are separated by commas alone and trimmed of spaces, tabs and newlines, then compared
  // whole and with case. Two words joined by a space are thus one unknown word, and an empty word
  // matches the empty piece in "a,,b".
  const Case cases[] = {
      {"ignore", "ignore", true},
      {" ignore , omitempty", "omitempty", true},
      {"omitempty,\tignore\n", "ignore", true},
      {"ignored", "ignore", false},
      {"Ignore", "ignore", false},
      {"omitempty", "ignore", false},
      {"", "ignore", false},
      {"a,,b", "", true},
      {"optionalUnmarshall,ignoreUnmarshall", "ignoreUnmarshall", true},
      {"optionalUnmarshall ignoreUnmarshall", "ignoreUnmarshall", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasTagValue(c.list, c.word), c.want) << '"' << c.list << "\" / " << c.word;
  }
  // Option texts can be parsed in a constant expression, so these checks fail the build rather
  // than the test run.
  static_assert(Tag(" ignore , omitempty").Has(Tag::kIgnore | Tag::kOmitEmpty));
  static_assert(!Tag("ignored").Has(Tag::kIgnore));
}

// Has "omitempty" on each kind of field that can be empty. Last carries no option and is written
// even when the others are left out, which marks where the output ends.
struct Opts {
  uint32_t Ign = 0;
  uint32_t Omit = 0;
  std::string OmitS;
  Inner OmitR;
  std::vector<uint32_t> OmitV;
  std::unique_ptr<Inner> OmitP;
  bool OmitB = false;
  uint32_t Last = 0;
  static void Fields(auto& s, auto& v) {
    v(s.Ign, {"ignore"});
    v(s.Omit, {"omitempty"});
    v(s.OmitS, {"omitempty"});
    v(s.OmitR, {"omitempty"});
    v(s.OmitV, {"omitempty"});
    v(s.OmitP, {"omitempty"});
    v(s.OmitB, {"omitempty"});
    v(s.Last);
  }
};

TEST(SecshOptions, IgnoreAndOmitEmptyOnEncode) {
  Opts zero;
  // Non-zero on purpose: its absence from the output then comes from "ignore" and not from being
  // empty.
  zero.Ign = 0xAAAAAAAA;
  zero.Last = 9;
  // Omitted fields leave no placeholder. A decoder with the same field list cannot tell that they
  // are missing and would read Last's bytes as Omit.
  EXPECT_EQ(ToHex(MustMarshal(zero)), "00 00 00 09");

  Opts full;
  full.Ign = 0xAAAAAAAA;
  full.Omit = 1;
  full.OmitS = "s";
  full.OmitR = Inner{0, 2};  // one non-zero field makes the record non-zero
  full.OmitV = {3};
  full.OmitP = std::make_unique<Inner>(Inner{0, 0});  // a reference is non-zero even to a zero value
  full.OmitB = true;
  full.Last = 9;
  // The double spaces group the bytes by field. OmitR is written whole, including its zero X, and
  // OmitP appears as eight zero bytes because the reference is set.
  EXPECT_EQ(ToHex(MustMarshal(full)), ToHex(Hex("00 00 00 01  00 00 00 01 73  00 00 00 00 00 00 00 02"
                                                "  00 00 00 01 00 00 00 03  00 00 00 00 00 00 00 00  01"
                                                "  00 00 00 09")));
}

// Shows how the options differ by direction: "ignore" drops a field both ways, "ignoreUnmarshall"
// just when decoding, and "omitempty" just when encoding.
struct DecodeOpts {
  uint32_t Ign = 0;
  uint32_t IgnU = 0;
  uint32_t Omit = 0;
  uint32_t Last = 0;
  static void Fields(auto& s, auto& v) {
    v(s.Ign, {"ignore"});
    v(s.IgnU, {"ignoreUnmarshall"});
    v(s.Omit, {"omitempty"});
    v(s.Last);
  }
};

TEST(SecshOptions, IgnoreUnmarshallIsWrittenButNotRead) {
  DecodeOpts v{1, 2, 3, 4};
  // This output does not decode back into the same record. IgnU is written but not read, so its 2
  // would land in Omit and the 3 in Last, with the 4 left over.
  EXPECT_EQ(ToHex(MustMarshal(v)), "00 00 00 02 00 00 00 03 00 00 00 04");
  for (Path p : kPaths) {
    DecodeOpts d{11, 22, 33, 44};
    // Ign and IgnU are not read; Omit and Last take the first eight bytes.
    ASSERT_FALSE(DecodeVia(p, Hex("00 00 00 05 00 00 00 06"), d)) << PathName(p);
    EXPECT_EQ(d.Ign, 11u);
    EXPECT_EQ(d.IgnU, 22u);
    EXPECT_EQ(d.Omit, 5u);
    EXPECT_EQ(d.Last, 6u);
  }
}

TEST(SecshOptions, OptionalUnmarshall) {
  // Exactly the first three fields: F1 = 1, F2 = "a" and F3 = true, 10 bytes in all, so the input
  // ends where F4 begins.
  const Bytes three = Hex("00 00 00 01 00 00 00 01 61 01");
  for (Path p : kPaths) {
    SCOPED_TRACE(PathName(p));
    // The values 44 and "keep" show that a skipped optional field keeps what it held and is not
    // reset.
    FiveOptional v{0, "", false, 44, "keep"};
    ASSERT_FALSE(DecodeVia(p, three, v));
    EXPECT_EQ(v.F1, 1u);
    EXPECT_EQ(v.F2, "a");
    EXPECT_TRUE(v.F3);
    EXPECT_EQ(v.F4, 44u);
    EXPECT_EQ(v.F5, "keep");

    // Field 4 present, field 5 absent.
    FiveOptional w{0, "", false, 44, "keep"};
    ASSERT_FALSE(DecodeVia(p, Cat({three, Hex("00 00 00 07")}), w));
    EXPECT_EQ(w.F4, 7u);
    EXPECT_EQ(w.F5, "keep");

    // Input that ends inside an optional field is still an error.
    FiveOptional x;
    // Two bytes of F4 are present, so the field has begun and the option no longer excuses the
    // missing rest.
    Error err = DecodeVia(p, Cat({three, Hex("00 00")}), x);
    EXPECT_TRUE(err == ErrUnexpectedEOF()) << err.Text();
    // F4 is complete, and F5 announces 3 bytes with one left. Optional covers a field that is
    // absent, not one that is cut short.
    err = DecodeVia(p, Cat({three, Hex("00 00 00 07 00 00 00 03 61")}), x);
    EXPECT_TRUE(err == ErrUnexpectedEOF()) << err.Text();

    // A nested record marked optional: missing entirely is skipped; cut
    // between its own fields it is not (the error is its inner field's EOF).
    OuterOptional o{0, Inner{8, 9}};
    ASSERT_FALSE(DecodeVia(p, Hex("00 00 00 01"), o));
    EXPECT_EQ(o.I, (Inner{8, 9}));
    // A takes 1 and X takes 2, then the input ends where Y begins. The error equals the one for a
    // missing field, yet it came from inside the record and must not be swallowed.
    err = DecodeVia(p, Hex("00 00 00 01 00 00 00 02"), o);
    EXPECT_TRUE(err == ErrEOF()) << err.Text();
  }
}

// Conditions at two nesting levels.
struct CondInner {
  uint32_t P = 0;
  uint32_t Q = 0;
  static void Fields(auto& s, auto& v) {
    // Gives a condition text without any options. The callback gets this text together with the
    // record that holds the field.
    v(s.P, Cond("p"));
    v(s.Q);
  }
  bool operator==(const CondInner&) const = default;
};

struct CondOuter {
  uint32_t Kind = 0;
  uint32_t Extra = 0;
  CondInner In;
  std::vector<CondInner> List;
  static void Fields(auto& s, auto& v) {
    v(s.Kind);
    // The first text is the option list, empty here, and the second is the condition. Kind is
    // visited earlier, so a decoder already knows it when the condition is asked.
    v(s.Extra, {"", "kind-one"});
    v(s.In);
    v(s.List);
  }
};

TEST(SecshOptions, ConditionCallbackAtEveryLevel) {
  CondOuter v{2, 0xEE, CondInner{0xAA, 0xBB}, {CondInner{0xA1, 0xB1}}};

  // Without a callback the condition texts are ignored.
  EXPECT_EQ(ToHex(MustMarshal(v)), ToHex(Hex("00 00 00 02 00 00 00 EE 00 00 00 AA 00 00 00 BB"
                                             " 00 00 00 01 00 00 00 A1 00 00 00 B1")));

  // "kind-one" asks the outer record, "p" the inner record the field is in.
  std::vector<std::string> asked;
  Condition cond = [&](AnyRecord rec, std::string_view text) {
    asked.emplace_back(text);
    if (text == "kind-one") {
      const CondOuter* o = rec.As<CondOuter>();
      EXPECT_NE(o, nullptr);
      // As gives a null pointer for any type other than the record's own, so one callback can
      // serve several record types by trying them in turn.
      EXPECT_EQ(rec.As<CondInner>(), nullptr);
      return o != nullptr && o->Kind == 1;
    }
    const CondInner* in = rec.As<CondInner>();
    EXPECT_NE(in, nullptr);
    return in != nullptr && in->Q == 0xB1;  // only the list element has Q 0xB1
  };
  // Kind is 2, so Extra is dropped; the nested Q is 0xBB, so its P is dropped as well; the list
  // element has Q 0xB1 and keeps both fields. The element count stays 1, since conditions remove
  // fields and not elements.
  EXPECT_EQ(ToHex(MustMarshal(v, cond)), ToHex(Hex("00 00 00 02 00 00 00 BB 00 00 00 01 00 00 00 A1 00 00 00 B1")));
  // One question per conditional field, in wire order: Extra, then P of the nested record, then P
  // of the list element. A condition asked twice during one encode would fail here.
  EXPECT_EQ(asked, (std::vector<std::string>{"kind-one", "p", "p"}));

  // Decoding: the callback sees the record being decoded, with the fields
  // before the conditional one already filled.
  Condition decodeCond = [](AnyRecord rec, std::string_view text) {
    // Works when decoding because Kind comes before Extra in the field list. A condition that
    // looks at a later field would see the value from before the decode.
    if (const CondOuter* o = rec.As<CondOuter>()) return o->Kind == 1;
    return text == "p";
  };
  for (Path p : kPaths) {
    SCOPED_TRACE(PathName(p));
    CondOuter one{0, 0x55, {}, {}};
    ASSERT_FALSE(DecodeVia(p,
                           Hex("00 00 00 01 00 00 00 0E 00 00 00 0A 00 00 00 0B 00 00 00 01 00 00 00 0C 00 00 00 0D"),
                           one, decodeCond));
    EXPECT_EQ(one.Extra, 0x0Eu);
    EXPECT_EQ(one.In, (CondInner{0x0A, 0x0B}));
    EXPECT_EQ(one.List, (std::vector<CondInner>{{0x0C, 0x0D}}));

    CondOuter two{0, 0x55, {}, {}};
    // With Kind 2 the callback declines Extra, so the next four bytes, 0x0A, go to the nested P.
    // Encoder and decoder must agree on the condition, or each later field shifts.
    ASSERT_FALSE(DecodeVia(p, Hex("00 00 00 02 00 00 00 0A 00 00 00 0B 00 00 00 00"), two, decodeCond));
    EXPECT_EQ(two.Extra, 0x55u);  // not read: it keeps its value
    EXPECT_EQ(two.In, (CondInner{0x0A, 0x0B}));
  }
}

// ---------------------------------------------------------------------------
// References

struct Refs {
  std::unique_ptr<Inner> P;
  // Points at storage owned by someone else; the record does not free it.
  uint32_t* Raw = nullptr;
  std::shared_ptr<std::string> S;
  uint32_t Tail = 0;
  static void Fields(auto& s, auto& v) {
    v(s.P);
    v(s.Raw);
    v(s.S);
    v(s.Tail);
  }
};

TEST(SecshReferences, EncodedAsTheValueWithoutMarker) {
  uint32_t raw = 0x0102;
  Refs r;
  r.P = std::make_unique<Inner>(Inner{1, 2});
  r.Raw = &raw;
  r.S = std::make_shared<std::string>("hi");
  r.Tail = 3;
  const Bytes wire = MustMarshal(r);
  EXPECT_EQ(ToHex(wire), ToHex(Hex("00 00 00 01 00 00 00 02 00 00 01 02 00 00 00 02 68 69 00 00 00 03")));

  for (Path p : kPaths) {
    SCOPED_TRACE(PathName(p));
    uint32_t target = 0;
    Refs d;
    // Each reference needs a target before decoding, because the decoder fills the object that is
    // there and does not create one.
    d.P = std::make_unique<Inner>();
    d.Raw = &target;
    d.S = std::make_shared<std::string>();
    ASSERT_FALSE(DecodeVia(p, wire, d));
    EXPECT_EQ(*d.P, (Inner{1, 2}));
    EXPECT_EQ(target, 0x0102u);
    EXPECT_EQ(*d.S, "hi");
    EXPECT_EQ(d.Tail, 3u);

    // Empty references read nothing: Tail takes the first four bytes.
    Refs empty;
    // With the three references empty, Tail reads 00 00 00 01, the bytes that were written for P's
    // first field. The rest of the input is ignored as extra bytes.
    ASSERT_FALSE(DecodeVia(p, wire, empty));
    EXPECT_EQ(empty.P, nullptr);
    EXPECT_EQ(empty.Tail, 1u);
  }
}

// The two directions treat an empty reference differently: decoding skips it, while encoding has
// no value to write and reports an error.
TEST(SecshReferences, EncodingAnEmptyReferenceFails) {
  Refs r;
  Result<Bytes> got = Marshal(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Marshal: nil reference");

  // A failed append leaves the buffer as it was.
  Bytes out = Hex("AB");
  EXPECT_TRUE(MarshalAppend(out, r));
  EXPECT_EQ(ToHex(out), "AB");
}

// ---------------------------------------------------------------------------
// Arbitrary-precision integers

TEST(SecshBigInt, FormsAndWriters) {
  struct Case {
    BigInt n;
    const char* want;
  };
  BIGNUM* neg = BN_new();
  // Builds -128, which cannot be made from the unsigned magnitudes that FromBytes takes.
  ASSERT_TRUE(BN_set_word(neg, 0x80));
  BN_set_negative(neg, 1);
  const Case cases[] = {
      {BigInt(128), "00 00 00 02 00 80"},
      {BigInt(), "00 00 00 00"},
      {BigInt::FromBytes(Hex("00 00 00")), "00 00 00 00"},
      {BigInt::FromBytes(Hex("7F FF")), "00 00 00 02 7F FF"},
      {BigInt::FromBN(neg), "00 00 00 02 00 80"},  // the sign is not kept
  };
  // The cases are used after this point, which relies on FromBN having made its own copy of the
  // number.
  BN_free(neg);
  for (const auto& c : cases) {
    // Each number is written through a Writer and through Marshal, and both must give the same
    // bytes. The two entry points have to be kept in step.
    Bytes viaWriter;
    BytesWriter w(viaWriter);
    ASSERT_FALSE(EncodeBigInt(w, c.n));
    EXPECT_EQ(ToHex(viaWriter), ToHex(Hex(c.want)));
    EXPECT_EQ(ToHex(MustMarshal(c.n)), ToHex(Hex(c.want)));
  }
  // Equality goes by value, so leading zeros in the magnitude make no difference.
  EXPECT_TRUE(BigInt(5) == BigInt::FromBytes(Hex("00 05")));
  EXPECT_FALSE(BigInt(5) == BigInt(6));
  EXPECT_TRUE(BigInt() == BigInt(0));
  BigInt copy = BigInt(1234567);
  BigInt other = copy;
  EXPECT_TRUE(other == copy);
  EXPECT_EQ(other.String(), "1234567");
  // Returns a separate BIGNUM that belongs to the caller, hence the BN_free below.
  BIGNUM* bn = other.NewBN();
  ASSERT_NE(bn, nullptr);
  EXPECT_EQ(BN_get_word(bn), 1234567u);
  BN_free(bn);
}

TEST(SecshWriters, EncodeDataAndWriteErrors) {
  Bytes out;
  BytesWriter w(out);
  ASSERT_FALSE(EncodeData(w, Hex("01 02 03")));
  // Empty data still writes its length, the four zero bytes at the end of the expected output.
  ASSERT_FALSE(EncodeData(w, Bytes()));
  EXPECT_EQ(ToHex(out), "00 00 00 03 01 02 03 00 00 00 00");

  struct Broken final : Writer {
    Error err = Errorf("broken pipe");
    int writes = 0;
    Error Write(std::span<const uint8_t>) override {
      ++writes;
      return err;
    }
  } broken;
  Error err = EncodeData(broken, Hex("01"));
  EXPECT_TRUE(err == broken.err);
  // The first failed write ends the call; nothing more is sent to a writer that has reported an
  // error.
  EXPECT_EQ(broken.writes, 1);
  err = EncodeBigInt(broken, BigInt(9));
  EXPECT_TRUE(err == broken.err);
}

// ---------------------------------------------------------------------------
// Number readers

TEST(SecshReadNumbers, ReadUintAndReadInt) {
  // The number of bytes read is set by the size of the buffer passed in, not by the input: the
  // third case leaves its last byte unread.
  struct Case {
    const char* input;
    size_t width;
    uint64_t want;
  };
  const Case cases[] = {
      {"7F", 1, 0x7F},
      {"FF FE", 2, 0xFFFE},
      {"DE AD BE EF 00", 4, 0xDEADBEEF},
      {"01 02 03 04 05 06 07 08", 8, 0x0102030405060708ULL},
  };
  for (const auto& c : cases) {
    Bytes in = Hex(c.input);
    uint8_t buf[8];
    // One byte a read makes ReadUint collect the number from several reads, while the reader over
    // memory below can deliver it in one.
    ChunkReader r(in, 1);
    Result<uint64_t> u = ReadUint(r, std::span<uint8_t>(buf, c.width));
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(*u, c.want);
    BytesReader r2(in);
    Result<int64_t> i = ReadInt(r2, std::span<uint8_t>(buf, c.width));
    ASSERT_TRUE(i.ok());
    // ReadInt does not extend the sign: FF FE comes back as 65534 and not as -2. At width 8 there
    // are no spare high bits, so the value is simply the full pattern.
    EXPECT_EQ(static_cast<uint64_t>(*i), c.want);
  }
  // The low bits restore a negative value of the buffer's width.
  Bytes neg = Hex("FF FE");
  BytesReader rn(neg);
  uint8_t two[2];
  Result<int64_t> n = ReadInt(rn, two);
  ASSERT_TRUE(n.ok());
  // Narrowing to the width that was read turns 65534 back into -2; a caller expecting signed
  // values has to do this itself.
  EXPECT_EQ(static_cast<int16_t>(*n), -2);

  uint8_t four[4];
  Bytes none;
  BytesReader empty(none);
  // No byte at all is EOF; two bytes of the four wanted, as below, are an unexpected EOF.
  EXPECT_TRUE(ReadUint(empty, four).error() == ErrEOF());
  Bytes two_bytes = Hex("01 02");
  BytesReader shortR(two_bytes);
  EXPECT_TRUE(ReadUint(shortR, four).error() == ErrUnexpectedEOF());
  uint8_t three[3];
  BytesReader any(two_bytes);
  EXPECT_FALSE(ReadUint(any, three).ok());
}

// ---------------------------------------------------------------------------
// Unsupported kinds

static_assert(Encodable<uint32_t> && Encodable<Word> && Encodable<std::string> && Encodable<Bytes> &&
              Encodable<std::vector<Inner>> && Encodable<std::unique_ptr<Inner>> && Encodable<BigInt> &&
              Encodable<Color> && Encodable<Inner>);
// These kinds are rejected at compile time. A container or reference is as encodable as what it
// holds, so a vector of double fails along with double itself.
static_assert(!Encodable<double> && !Encodable<float> && !Encodable<int[4]> && !Encodable<std::pair<int, int>> &&
              !Encodable<std::vector<double>> && !Encodable<std::unique_ptr<float>> && !Encodable<std::string_view>);

// Unlike double, std::any is accepted by the compiler as a field, and the error comes when the
// codec reaches it at run time.
struct Dynamic {
  uint32_t A = 0;
  std::any X;
  static void Fields(auto& s, auto& v) {
    v(s.A);
    v(s.X);
  }
};

struct Alternatives {
  std::variant<uint32_t, std::string> X;
  static void Fields(auto& s, auto& v) { v(s.X); }
};

TEST(SecshUnsupported, DynamicValuesFailAtRunTime) {
  // The value inside is a uint32_t, which could be encoded on its own; the codec refuses because
  // of the std::any around it.
  Dynamic d{1, std::any(uint32_t{5})};
  Result<Bytes> got = Marshal(d);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Marshal: value any not implemented yet");
  Error err = Unmarshal(Hex("00 00 00 01 00 00 00 05"), d);
  EXPECT_EQ(err.Text(), "Unmarshal: value any not implemented yet");
  EXPECT_EQ(d.A, 1u);

  Alternatives a;
  // The message begins with the name of the operation and names the kind, so encoding and decoding
  // give different texts for the same field.
  EXPECT_EQ(Marshal(a).error().Text(), "Marshal: value variant not implemented yet");
  EXPECT_EQ(Unmarshal(Hex("00 00 00 01"), a).Text(), "Unmarshal: value variant not implemented yet");
}

// Appending starts after the 5 bytes already present and adds 4 + 4 + 2 = 10 for the record, so a
// caller can put a header in the buffer first.
TEST(SecshEncode, AppendKeepsWhatIsThere) {
  Bytes out = Hex("05 00 00 00 0A");
  ASSERT_FALSE(MarshalAppend(out, Pair{1, "ab"}));
  EXPECT_EQ(ToHex(out), ToHex(Hex("05 00 00 00 0A 00 00 00 01 00 00 00 02 61 62")));
}

}  // namespace
}  // namespace orv::secsh
