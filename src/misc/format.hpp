// Printf-style formatting with the verbs our message texts are written in.
//
// Texts of log lines and errors keep their placeholders as written:
//   %s text, %d decimal, %v default form, %q quoted text, %t true/false,
//   %x / %X hexadecimal, %f / %.1f fixed point, %w a wrapped error's text,
//   %c a character, %% a percent sign; flags '-', '0', '+', a width and a
//   precision may come between the percent sign and the verb ("%-16s").
// Default forms (%v): an error prints its text (an empty error "<nil>"), a
// list of texts "[a b]", a duration "1m30s", "300ms", "0s".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
  FmtArg(const T& v) : kind_(Kind::Stringer), obj_(&v), str_([](const void* p) -> std::string {
                                                 return static_cast<const T*>(p)->String();
                                               }) {}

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

// Formats `format` with `args`. If `wrapped` is given, it receives the index
// of the argument consumed by the first %w verb, or -1.
std::string VSprintf(std::string_view format, std::span<const FmtArg> args, int* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VSprintf(format, {});
  } else {
    const FmtArg a[] = {FmtArg(args)...};
    return VSprintf(format, a);
  }
}

// An error with a formatted text. When the format holds %w, the error given
// for it becomes the new error's cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error::New(std::string(format));
  } else {
    const FmtArg a[] = {FmtArg(args)...};
    int w = -1;
    std::string text = VSprintf(format, a, &w);
    if (w >= 0 && a[w].kind() == FmtArg::Kind::Err && a[w].err()) {
      return Error::Wrap(std::move(text), a[w].err());
    }
    return Error::New(std::move(text));
  }
}

// A duration in its short form: "1h2m3s", "1m0s", "30s", "1.5s", "300ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// A text in double quotes with backslash escapes ("a\"b\n", "\x01").
std::string Quote(std::string_view s);

}  // namespace orv
