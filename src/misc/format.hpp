// Printf-style formatting with the verbs our message texts are written in.
//
// Texts of log lines and errors keep their placeholders as written:
//   %s text, %d decimal, %v default form, %q quoted text, %t true/false,
//   %x / %X hexadecimal, %f / %.1f fixed point, %w a wrapped error's text,
//   %c a character, %% a percent sign; flags '-', '0', '+', a width and a
//   precision may come between the percent sign and the verb ("%-16s").
// Default forms (%v): an error prints its text (an empty error "<nil>"), a
// list of texts "[a b]", a duration "1m30s", "300ms", "0s".
//
// A format text written as a literal is checked against the arguments when
// the call is compiled: a verb without an argument, an argument without a
// verb, a verb that cannot print its argument's type (%d of a text, %t of a
// number, an unknown verb) or a text that ends inside a verb does not
// compile. A text that is not a literal (built, read, or picked from several
// at run time) is not checked; neither is one wrapped in UncheckedFormat (for
// tests of the "%!" forms). Mistakes in those show in the output, as
// "%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=1)", "%!(NOVERB)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "misc/error.hpp"

namespace orv {

// One argument of Sprintf. It refers to the caller's value, so it must not
// outlive the call it is made for.
class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, Str, Err, Dur, StrList, Stringer };

  FmtArg(bool v) : kind_(Kind::Bool), i_(v) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  FmtArg(double v) : kind_(Kind::Float), f_(v) {}
  FmtArg(float v) : kind_(Kind::Float), f_(v) {}
  FmtArg(const char* v) : kind_(Kind::Str), s_(v ? v : "") {}
  FmtArg(std::string_view v) : kind_(Kind::Str), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::Str), s_(v) {}
  FmtArg(const Error& v) : kind_(Kind::Err), err_(&v) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Dur), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::StrList), list_(&v) {}
  // Any value with a String() member prints as that text.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& v)
      : kind_(Kind::Stringer),
        obj_(&v),
        str_([](const void* p) -> std::string { return static_cast<const T*>(p)->String(); }) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }
  const Error& err() const { return *err_; }
  const std::vector<std::string>& list() const { return *list_; }
  std::string stringer() const { return str_(obj_); }

 private:
  Kind kind_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
  };
  std::string_view s_;
  const Error* err_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
  const void* obj_ = nullptr;
  std::string (*str_)(const void*) = nullptr;
};

namespace fmt_detail {
// One declaration for each constructor of FmtArg, in the same overloads: the
// kind a value of type T becomes, known when compiling.
template <FmtArg::Kind K>
using Tag = std::integral_constant<FmtArg::Kind, K>;
Tag<FmtArg::Kind::Bool> kindTag(bool);
template <std::signed_integral T>
Tag<FmtArg::Kind::Int> kindTag(T);
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Tag<FmtArg::Kind::Uint> kindTag(T);
Tag<FmtArg::Kind::Float> kindTag(double);
Tag<FmtArg::Kind::Float> kindTag(float);
Tag<FmtArg::Kind::Str> kindTag(const char*);
Tag<FmtArg::Kind::Str> kindTag(std::string_view);
Tag<FmtArg::Kind::Str> kindTag(const std::string&);
Tag<FmtArg::Kind::Err> kindTag(const Error&);
template <class Rep, class Period>
Tag<FmtArg::Kind::Dur> kindTag(std::chrono::duration<Rep, Period>);
Tag<FmtArg::Kind::StrList> kindTag(const std::vector<std::string>&);
template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
Tag<FmtArg::Kind::Stringer> kindTag(const T&);
}  // namespace fmt_detail

template <class T>
inline constexpr FmtArg::Kind FmtKindOf = decltype(fmt_detail::kindTag(std::declval<const T&>()))::value;

// Flags, width and precision of one verb ("%-16s", "%.1f"); -1: not given.
struct FmtOptions {
  bool minus = false, zero = false, plus = false, sharp = false, space = false;
  int width = -1, prec = -1;
};

// A format text in pieces: a run of plain text, "%%", a verb with its options,
// or a text that ends inside a verb (always the last piece).
struct FmtPiece {
  enum class Type { Text, Percent, Verb, NoVerb };
  Type type = Type::Text;
  std::string_view text;  // Text
  FmtOptions opts;        // Verb
  char verb = 0;          // Verb
};

// The piece of `f` that starts at `i`, moving `i` past it; false at the end.
constexpr bool NextFmtPiece(std::string_view f, size_t& i, FmtPiece& p) {
  if (i >= f.size()) return false;
  p = FmtPiece{};
  if (f[i] != '%') {
    size_t j = f.find('%', i);
    if (j == std::string_view::npos) j = f.size();
    p.text = f.substr(i, j - i);
    i = j;
    return true;
  }
  ++i;
  if (i >= f.size()) {
    p.type = FmtPiece::Type::NoVerb;
    return true;
  }
  if (f[i] == '%') {
    p.type = FmtPiece::Type::Percent;
    ++i;
    return true;
  }
  FmtOptions& sp = p.opts;
  for (; i < f.size(); ++i) {
    const char fl = f[i];
    if (fl == '-') sp.minus = true;
    else if (fl == '0') sp.zero = !sp.minus;
    else if (fl == '+') sp.plus = true;
    else if (fl == '#') sp.sharp = true;
    else if (fl == ' ') sp.space = true;
    else break;
  }
  if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    sp.width = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = sp.width * 10 + (f[i++] - '0');
  }
  if (i < f.size() && f[i] == '.') {
    ++i;
    sp.prec = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.prec = sp.prec * 10 + (f[i++] - '0');
  }
  if (i >= f.size()) {
    p.type = FmtPiece::Type::NoVerb;
    return true;
  }
  p.type = FmtPiece::Type::Verb;
  p.verb = f[i++];
  return true;
}

// Whether `verb` prints a value of kind `k` (otherwise the output shows
// "%!verb(type=value)").
constexpr bool FmtVerbTakes(char verb, FmtArg::Kind k) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'v':
    case 'w': return true;
    case 's': return k != K::Float;
    case 'd': return k == K::Int || k == K::Uint || k == K::Dur;
    case 'x':
    case 'X': return k == K::Int || k == K::Uint || k == K::Str || k == K::Err;
    case 'q': return k == K::Str || k == K::Err || k == K::Stringer || k == K::StrList || k == K::Int;
    case 't': return k == K::Bool;
    case 'c': return k == K::Int || k == K::Uint;
    case 'f':
    case 'F':
    case 'e':
    case 'g': return k == K::Float;
    default: return false;
  }
}

// What is wrong with formatting `f` with arguments of these kinds.
enum class FmtProblem { None, VerbWithoutArgument, ArgumentWithoutVerb, VerbCannotTakeArgument, EndsInsideVerb };
constexpr FmtProblem CheckFormat(std::string_view f, std::span<const FmtArg::Kind> kinds) {
  size_t argi = 0;
  FmtPiece p;
  for (size_t i = 0; NextFmtPiece(f, i, p);) {
    if (p.type == FmtPiece::Type::NoVerb) return FmtProblem::EndsInsideVerb;
    if (p.type != FmtPiece::Type::Verb) continue;
    if (argi >= kinds.size()) return FmtProblem::VerbWithoutArgument;
    if (!FmtVerbTakes(p.verb, kinds[argi++])) return FmtProblem::VerbCannotTakeArgument;
  }
  return argi < kinds.size() ? FmtProblem::ArgumentWithoutVerb : FmtProblem::None;
}

// A compile error in the check below names one of these.
namespace fmt_refused {
inline void verbWithoutArgument() {}
inline void argumentWithoutVerb() {}
inline void verbCannotTakeArgument() {}
inline void endsInsideVerb() {}
}  // namespace fmt_refused

// A format text taken as it is, unchecked (tests of the "%!" forms).
struct UncheckedFormat {
  explicit UncheckedFormat(std::string_view t) : text(t) {}
  operator std::string_view() const { return text; }
  std::string_view text;
};

// The format text of a call with arguments of types Args: a literal is
// checked when compiled, anything else taken as it is.
template <class... Args>
class FormatString {
 public:
  template <size_t N>
  consteval FormatString(const char (&text)[N]) : text_(text) {
    constexpr FmtArg::Kind kinds[sizeof...(Args) + 1] = {FmtKindOf<Args>..., FmtArg::Kind::Int};
    switch (CheckFormat(text_, std::span<const FmtArg::Kind>(kinds, sizeof...(Args)))) {
      case FmtProblem::None: break;
      case FmtProblem::VerbWithoutArgument: fmt_refused::verbWithoutArgument(); break;
      case FmtProblem::ArgumentWithoutVerb: fmt_refused::argumentWithoutVerb(); break;
      case FmtProblem::VerbCannotTakeArgument: fmt_refused::verbCannotTakeArgument(); break;
      case FmtProblem::EndsInsideVerb: fmt_refused::endsInsideVerb(); break;
    }
  }
  template <class S>
    requires(!std::is_array_v<S> && std::convertible_to<const S&, std::string_view>)
  FormatString(const S& text) : text_(text) {}  // NOLINT: implicit by design

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of a function whose arguments follow it: only the
// arguments decide Args.
template <class... Args>
using FormatText = FormatString<std::type_identity_t<Args>...>;

// Formats `format` with `args`. If `wrapped` is given, it receives the index
// of the argument consumed by the first %w verb, or -1.
std::string VSprintf(std::string_view format, std::span<const FmtArg> args, int* wrapped = nullptr);

template <class... Args>
std::string Sprintf(FormatText<Args...> format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VSprintf(format.text(), {});
  } else {
    const FmtArg a[] = {FmtArg(args)...};
    return VSprintf(format.text(), a);
  }
}

// An error with a formatted text. When the format holds %w, the error given
// for it becomes the new error's cause.
template <class... Args>
  requires(sizeof...(Args) > 0)
Error Errorf(FormatText<Args...> format, const Args&... args) {
  const FmtArg a[] = {FmtArg(args)...};
  int w = -1;
  std::string text = VSprintf(format.text(), a, &w);
  if (w >= 0 && a[w].kind() == FmtArg::Kind::Err && a[w].err()) {
    return Error::Wrap(std::move(text), a[w].err());
  }
  return Error::New(std::move(text));
}
// Without arguments the text is the error's text as it is ("100%" stays so).
inline Error Errorf(std::string_view text) { return Error::New(std::string(text)); }

// A duration in its short form: "1h2m3s", "1m0s", "30s", "1.5s", "300ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// A text in double quotes with backslash escapes ("a\"b\n", "\x01").
std::string Quote(std::string_view s);

}  // namespace orv
