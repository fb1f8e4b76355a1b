// The printf-style formatter: every verb our message texts use, the default
// forms of %v, wrapping with %w and the markers for missing and extra values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "misc/error.hpp"
#include "misc/format.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Has nothing but String() to offer the formatter, so it stands for the Stringer kind. Its text
// comes out the same under %s and %v.
struct Peer {
  std::string name;
  std::string String() const { return "peer(" + name + ")"; }
};

TEST(Sprintf, TextAndNumberVerbs) {
  // A literal, a std::string and a std::string_view must all pass through %s unchanged.
  EXPECT_EQ(Sprintf("dial %s %s: %s", "tcp", std::string("10.0.0.1:22"), std::string_view("refused")),
            "dial tcp 10.0.0.1:22: refused");
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a detour through
  // floating point would end in 992. In the same way 65535 would turn into -1 if it were narrowed
  // to a signed 16-bit value.
  EXPECT_EQ(Sprintf("%d|%d|%d|%d", 0, -42, int64_t{9007199254740993}, uint16_t{65535}), "0|-42|9007199254740993|65535");
  EXPECT_EQ(Sprintf("%t %t", true, false), "true false");
  EXPECT_EQ(Sprintf("%c%c", 'o', 'k'), "ok");
  // %% prints one percent sign and uses up no argument, so the 3 is still there for %d.
  EXPECT_EQ(Sprintf("100%% of %d", 3), "100% of 3");
  EXPECT_EQ(Sprintf("no verbs at all"), "no verbs at all");
  EXPECT_EQ(Sprintf("%s", Peer{"a"}), "peer(a)");
  EXPECT_EQ(Sprintf("%v", Peer{"b"}), "peer(b)");
}

TEST(Sprintf, DefaultFormV) {
  EXPECT_EQ(Sprintf("%v %v %v %v", 7, -1, true, "txt"), "7 -1 true txt");
  EXPECT_EQ(Sprintf("%v", 1.5), "1.5");
  // 0.1 has no exact binary form. %v prints the short text that reads back as the same value, not
  // a fixed number of decimals as %f does.
  EXPECT_EQ(Sprintf("%v", 0.1), "0.1");
  const std::vector<std::string> two{"a", "b"};
  const std::vector<std::string> one{"only"};
  const std::vector<std::string> none;
  EXPECT_EQ(Sprintf("%v", two), "[a b]");
  EXPECT_EQ(Sprintf("%v", one), "[only]");
  // An empty list keeps its brackets, so it cannot be mistaken for an empty text.
  EXPECT_EQ(Sprintf("%v", none), "[]");
  EXPECT_EQ(Sprintf("subnets %s", two), "subnets [a b]");
  const Error e = Error::New("connection refused");
  EXPECT_EQ(Sprintf("err: %v", e), "err: connection refused");
  EXPECT_EQ(Sprintf("err: %s", e), "err: connection refused");
  // A default-made Error means "no error" and prints as <nil>, not as nothing.
  EXPECT_EQ(Sprintf("err: %v", Error()), "err: <nil>");
}

TEST(Sprintf, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Smaller units are kept once a larger one is printed, down to the seconds: 60 s is 1m0s and 1 h
  // is 1h0m0s. Hours are not folded into days, so 30 h stays 30h0m0s. Below one second the unit
  // drops to ms, µs or ns, and a fraction loses its trailing zeros: 1500 us is 1.5ms. The bytes C2
  // B5 are the micro sign in UTF-8.
  const Case cases[] = {
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {300ms, "300ms"},
      {1h, "1h0m0s"},
      {3723s, "1h2m3s"},
      {1500ms, "1.5s"},
      {0s, "0s"},
      {1500us, "1.5ms"},
      {2us, "2\xC2\xB5s"},
      {15ns, "15ns"},
      {-5s, "-5s"},
      {std::chrono::hours(30), "30h0m0s"},
  };
  for (const auto& c : cases) {
    // %v and a direct FormatDuration call must agree. The count in nanoseconds names the failing
    // row.
    EXPECT_EQ(Sprintf("%v", c.d), c.want) << c.d.count() << "ns";
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
  // any duration type converts, not only nanoseconds
  EXPECT_EQ(Sprintf("pause %v", std::chrono::seconds(32)), "pause 32s");
  EXPECT_EQ(Sprintf("%s", std::chrono::minutes(2)), "2m0s");
}

TEST(Sprintf, QuotedText) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The row with a NUL gives its length of 5, because building the string from a plain literal
  // would stop after "nul". Control bytes without a short escape come out as two hex digits, such
  // as \x00 and \x7f.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\a\b\f\v", "\"bell\\a\\b\\f\\v\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // valid UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},         // a stray byte is escaped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf("%q", c.in), c.want) << c.in;
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
  const std::vector<std::string> list{"a b", "c"};
  // Each element is quoted on its own, which shows that "a b" is one item and not two.
  EXPECT_EQ(Sprintf("%q", list), "[\"a b\" \"c\"]");
  EXPECT_EQ(Sprintf("name %q not found", Error::New("x\"y")), "name \"x\\\"y\" not found");
}

TEST(Sprintf, WidthPrecisionAndFlags) {
  EXPECT_EQ(Sprintf("%-16s|", "name"), "name            |");
  EXPECT_EQ(Sprintf("%16s|", "name"), "            name|");
  // The width is a minimum: this text has 19 characters and is printed whole, without padding.
  EXPECT_EQ(Sprintf("%-16s|", "longer than sixteen"), "longer than sixteen|");
  EXPECT_EQ(Sprintf("%-16s%s", "Disk", "/var"), "Disk            /var");
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d|%+d", 42, 42, 42, 42), "   42|42   |00042|+42");
  // The sign counts towards the width and the zeros go after it, so -42 in five places is -0042.
  EXPECT_EQ(Sprintf("%05d", -42), "-0042");
  EXPECT_EQ(Sprintf("%.1f", 12.34), "12.3");
  // The last digit is rounded, not cut off: 0.06 gives 0.1. In the next line the rounding carries
  // through every digit, so 99.95 becomes 100.0.
  EXPECT_EQ(Sprintf("%.1f", 0.06), "0.1");
  EXPECT_EQ(Sprintf("%.1f%%", 99.95), "100.0%");
  EXPECT_EQ(Sprintf("%.2f", 2.0), "2.00");
  EXPECT_EQ(Sprintf("%f", 1.0), "1.000000");
  // For text the precision is a maximum length, not a number of decimals.
  EXPECT_EQ(Sprintf("%.3s", "abcdef"), "abc");
  // widths and precisions count characters, not bytes
  EXPECT_EQ(Sprintf("%-8s|", "h\xC3\xA9llo"), "h\xC3\xA9llo   |");
  // Two characters of three bytes each. Counted in bytes the text would already fill the width of
  // 6; the four blanks show that characters are counted.
  EXPECT_EQ(Sprintf("%6s|", "\xE6\x97\xA5\xE6\x9C\xAC"), "    \xE6\x97\xA5\xE6\x9C\xAC|");
  // Two characters are kept, which is six bytes. A cut after two bytes would split the first
  // character.
  EXPECT_EQ(Sprintf("%.2s", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), "\xE6\x97\xA5\xE6\x9C\xAC");
  // The quotes count towards the width: quote, one character, quote makes three, which leaves two
  // blanks.
  EXPECT_EQ(Sprintf("%-5q|", "\xC3\xA9"), "\"\xC3\xA9\"  |");
}

TEST(Sprintf, Hexadecimal) {
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  EXPECT_EQ(Sprintf("%X", 255), "FF");
  // A negative number prints as a sign and its magnitude, not as its two's complement bits.
  EXPECT_EQ(Sprintf("%x", -255), "-ff");
  EXPECT_EQ(Sprintf("%x", uint16_t{0xC02F}), "c02f");
  EXPECT_EQ(Sprintf("%04x", 0x2f), "002f");
  EXPECT_EQ(Sprintf("%#x", 16), "0x10");
  // Text under %x prints its bytes, two digits each: 'h' is 68 and 'i' is 69.
  EXPECT_EQ(Sprintf("%x", "hi"), "6869");
  // The explicit length keeps the NUL byte in the string. Each byte is padded to two digits here,
  // while the integer 0 below is a single digit.
  EXPECT_EQ(Sprintf("%x", std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(Sprintf("%x", 0), "0");
}

// UncheckedFormat gets these texts past the compile-time check, so the markers printed at run time
// can be seen.
TEST(Sprintf, MissingExtraAndWrongValues) {
  // (literals like these are refused when compiled: see format_refused)
  EXPECT_EQ(Sprintf(UncheckedFormat("%s and %d"), "a"), "a and %!d(MISSING)");
  EXPECT_EQ(Sprintf(UncheckedFormat("%s")), "%!s(MISSING)");
  EXPECT_EQ(Sprintf(UncheckedFormat("%s"), "a", 1), "a%!(EXTRA int=1)");
  // Leftover values share one marker, each with its type and value, in argument order.
  EXPECT_EQ(Sprintf(UncheckedFormat("x"), 1, "b"), "x%!(EXTRA int=1, string=b)");
  // A value of the wrong type still counts as used by its verb, so no EXTRA marker follows.
  EXPECT_EQ(Sprintf(UncheckedFormat("%d"), "text"), "%!d(string=text)");
  EXPECT_EQ(Sprintf(UncheckedFormat("%t"), 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf(UncheckedFormat("trailing %")), "trailing %!(NOVERB)");
}

TEST(Errorf, WrapKeepsTheCause) {
  const Error sentinel = Error::New("mismatching appID");
  const Error inner = Errorf("read reply: %w", sentinel);
  // Builds a chain of two links: outer wraps inner, and inner wraps sentinel.
  const Error outer = Errorf("Connection[%s]: %w", "control", inner);
  EXPECT_EQ(outer.Text(), "Connection[control]: read reply: mismatching appID");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_TRUE(outer.Is(inner));
  // Cause() goes back one link only, so outer gives inner and not sentinel. Is() follows the chain
  // to its end.
  EXPECT_EQ(outer.Cause(), inner);
  EXPECT_EQ(inner.Cause(), sentinel);

  // %v prints the same text but keeps no cause
  const Error flat = Errorf("read reply: %v", sentinel);
  EXPECT_EQ(flat.Text(), "read reply: mismatching appID");
  EXPECT_FALSE(flat.Is(sentinel));
  EXPECT_FALSE(flat.Cause());

  // the same text is not the same error
  EXPECT_FALSE(outer.Is(Error::New("mismatching appID")));

  // wrapping the end-of-input sentinel keeps it recognisable
  const Error eof = Errorf("decode DialRequest: %w", ErrEOF());
  EXPECT_EQ(eof.Text(), "decode DialRequest: EOF");
  EXPECT_TRUE(eof.Is(ErrEOF()));
  EXPECT_FALSE(eof.Is(ErrUnexpectedEOF()));

  // %w of "no error" gives a plain error without a cause
  const Error none = Errorf("x: %w", Error());
  // An Error tests true when it holds an error. Errorf gives one even if the value for %w was
  // empty; only the cause is left out.
  EXPECT_TRUE(none);
  EXPECT_EQ(none.Text(), "x: <nil>");
  EXPECT_FALSE(none.Cause());
}

// The compile-time check of literal format texts refuses exactly what the
// formatter would print a "%!" form for.

// The kind the check assumes for a type is the one FmtArg's constructors
// choose for a value of it.
template <class T>
void expectKindAgrees(const T& v) {
  // Since v is taken by reference, an array stays an array and T is its array type, not a pointer.
  EXPECT_EQ(FmtArg(v).kind(), FmtKindOf<T>) << typeid(T).name();
}

TEST(CheckFormat, KindsAgreeWithTheArguments) {
  const Error err = Error::New("e");
  const std::vector<std::string> list{"a"};
  const char text[] = "t";
  expectKindAgrees(7);
  expectKindAgrees('c');
  expectKindAgrees(int64_t{-1});
  expectKindAgrees(7u);
  expectKindAgrees(uint16_t{7});
  expectKindAgrees(size_t{7});
  expectKindAgrees(true);
  expectKindAgrees(1.5);
  expectKindAgrees(1.5f);
  expectKindAgrees(text);
  // The cast makes T a pointer; the line above passes the same text as a char[2]. The two have
  // separate entries in the check.
  expectKindAgrees(static_cast<const char*>(text));
  expectKindAgrees(std::string("t"));
  expectKindAgrees(std::string_view("t"));
  expectKindAgrees(err);
  expectKindAgrees(std::chrono::milliseconds(3));
  expectKindAgrees(list);
  expectKindAgrees(Peer{"p"});
}

TEST(CheckFormat, EveryVerbAgainstEveryKind) {
  using K = FmtArg::Kind;
  const Error err = Error::New("e");
  const std::vector<std::string> list{"a"};
  const Peer peer{"p"};
  const FmtArg args[] = {FmtArg(7),   FmtArg(7u), FmtArg(1.5),  FmtArg(true), FmtArg("t"),
                         FmtArg(err), FmtArg(1s), FmtArg(list), FmtArg(peer)};
  // Matched with args by index. The static_assert holds the lengths together and the ASSERT_EQ in
  // the loop checks each pair, so a new kind must go at the same place in both arrays.
  const K kinds[] = {K::Int, K::Uint, K::Float, K::Bool, K::Str, K::Err, K::Dur, K::StrList, K::Stringer};
  static_assert(std::size(args) == std::size(kinds));
  for (size_t k = 0; k < std::size(args); ++k) {
    ASSERT_EQ(args[k].kind(), kinds[k]);
    // every printable character after the percent sign: verbs, unknown
    // letters, and flags or digits that leave the verb unfinished
    for (char c = ' '; c <= '~'; ++c) {
      // %% is complete without an argument, so it is no verb to try the value on.
      if (c == '%') continue;
      const std::string f = std::string("%") + c;
      const std::string out = VSprintf(f, std::span(&args[k], 1));
      // The markers for missing, extra and wrong values and for an unfinished verb all begin with
      // "%!", and none of the values contains it. Output without it was therefore printed
      // properly.
      const bool printed = out.find("%!") == std::string::npos;
      // Compares two yes-or-no answers. For the int 7, %d prints "7" and the check must find no
      // problem; %t prints %!t(int=7) and the check must find one.
      EXPECT_EQ(CheckFormat(f, std::span(&kinds[k], 1)) == FmtProblem::None, printed) << f << " gives " << out;
    }
  }
}

TEST(CheckFormat, WholeTexts) {
  using K = FmtArg::Kind;
  using P = FmtProblem;
  const Error err = Error::New("e");
  const std::vector<std::string> list{"a"};
  struct Case {
    std::string_view format;
    std::vector<K> kinds;
    P want;
  };
  // An unknown verb such as %z counts as one that cannot take its argument. "%-5" with a value is
  // reported as ending inside the verb, not as having an argument too many.
  const Case cases[] = {
      {"dial %s %s: %v", {K::Str, K::Str, K::Err}, P::None},
      {"%-16s|%.1f%%", {K::Str, K::Float}, P::None},
      {"100%% of %d", {K::Uint}, P::None},
      {"pause %v (%d ns)", {K::Dur, K::Dur}, P::None},
      {"subnets %s, %q", {K::StrList, K::StrList}, P::None},
      {"no verbs", {}, P::None},
      {"%s and %d", {K::Str}, P::VerbWithoutArgument},
      {"%s", {}, P::VerbWithoutArgument},
      {"%s", {K::Str, K::Int}, P::ArgumentWithoutVerb},
      {"", {K::Int}, P::ArgumentWithoutVerb},
      {"%d of %s", {K::Str, K::Str}, P::VerbCannotTakeArgument},
      {"%s", {K::Float}, P::VerbCannotTakeArgument},
      {"%t", {K::Int}, P::VerbCannotTakeArgument},
      {"%z", {K::Int}, P::VerbCannotTakeArgument},
      {"trailing %", {}, P::EndsInsideVerb},
      {"%-5", {K::Int}, P::EndsInsideVerb},
  };
  // a value of each kind, to see what the formatter prints
  auto argOf = [&](K k) {
    switch (k) {
      case K::Int: return FmtArg(7);
      case K::Uint: return FmtArg(7u);
      case K::Float: return FmtArg(1.5);
      case K::Bool: return FmtArg(true);
      case K::Str: return FmtArg("t");
      case K::Err: return FmtArg(err);
      case K::Dur: return FmtArg(1s);
      case K::StrList: return FmtArg(list);
      // The table has no Stringer row. One added to it would get the int from the return below
      // unless a value is supplied here.
      case K::Stringer: break;
    }
    return FmtArg(0);
  };
  for (const Case& c : cases) {
    std::vector<FmtArg> args;
    for (K k : c.kinds) args.push_back(argOf(k));
    const std::string out = VSprintf(c.format, args);
    // The check must name the exact problem. The formatter's output is only asked whether it holds
    // a marker, so the next line compares no more than that.
    EXPECT_EQ(CheckFormat(c.format, c.kinds), c.want) << c.format;
    EXPECT_EQ(c.want == P::None, out.find("%!") == std::string::npos) << c.format << " gives " << out;
  }
}

}  // namespace
}  // namespace orv
