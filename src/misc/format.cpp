/*
 * Renders printf-style formats with typed arguments, after the conventions of Go's fmt package.
 * VSprintf takes the format piece by piece from NextFmtPiece, has formatOne turn each verb and its
 * argument into text, and lets pad bring that text to the requested width. formatOne also reports
 * whether the text counts as a number, which pad needs for zero filling. Wrong verbs and missing
 * or surplus arguments show up as marks in the output instead of failing the call.
 */
#include "misc/format.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "misc/strings.hpp"

namespace orv {
namespace {

// Length of the UTF-8 sequence at s[i]; 1 for a byte that starts none.
// Number of characters (UTF-8 sequences, a stray byte counting as one):
// widths and precisions count characters, not bytes.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += misc::RuneLen(s, i)) ++n;
  return n;
}

// Text already as wide as asked is appended whole, never cut. The minus flag wins over the zero
// flag, and zeros are used only when `numeric` is set; otherwise blanks fill the left side.
void pad(std::string& out, std::string_view body, const FmtOptions& sp, bool numeric) {
  const int n = static_cast<int>(runeCount(body));
  if (sp.width <= n) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // zeros go after a sign
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    // "-5" at width 5 becomes "-0005": the sign, three zeros, then the digit.
    out.append(body.substr(0, signLen));
    out.append(fill, '0');
    out.append(body.substr(signLen));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Two digits per byte, high half first: "Hi" gives "4869".
std::string hexOf(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string r;
  r.reserve(s.size() * 2);
  for (unsigned char c : s) {
    r.push_back(d[c >> 4]);
    r.push_back(d[c & 15]);
  }
  return r;
}

// These names appear in the marks for wrong verbs and extra arguments. The switch has no default,
// so a compiler can warn when a new kind is not handled.
const char* typeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Err: return "error";
    case FmtArg::Kind::Dur: return "time.Duration";
    case FmtArg::Kind::StrList: return "[]string";
    case FmtArg::Kind::Stringer: return "value";
  }
  return "?";
}

// Zero is handled first because -0.0 compares equal to 0 and only signbit tells them apart.
std::string floatDefault(double v) {
  // shortest text that reads back as the same number, exponent form for very
  // large or small magnitudes
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string s = fmt::format("{}", v);
  return s;
}

// The plain form of a value, used for %v and also inside the marks. Booleans and durations are
// both read through i(), durations as nanoseconds.
std::string defaultForm(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Float: return floatDefault(a.f());
    case FmtArg::Kind::Bool: return a.i() ? "true" : "false";
    case FmtArg::Kind::Str: return std::string(a.s());
    case FmtArg::Kind::Err: return a.err() ? a.err().Text() : std::string("<nil>");
    case FmtArg::Kind::Dur: return FormatDuration(std::chrono::nanoseconds(a.i()));
    case FmtArg::Kind::StrList: {
      std::string r = "[";
      bool first = true;
      for (const auto& e : a.list()) {
        if (!first) r.push_back(' ');
        first = false;
        r += e;
      }
      r.push_back(']');
      return r;
    }
    case FmtArg::Kind::Stringer: return a.stringer();
  }
  return {};
}

// The string "abc" under %d gives "%!d(string=abc)".
std::string badVerb(char verb, const FmtArg& a) {
  return std::string("%!") + verb + "(" + typeName(a) + "=" + defaultForm(a) + ")";
}

std::string formatOne(char verb, const FmtOptions& sp, const FmtArg& a, bool& numeric) {
  // Cleared first, so a branch that does not set it gets blanks as padding even when the zero flag
  // is given.
  numeric = false;
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      // A float under %s is the one pairing refused here: 1.5 gives "%!s(float64=1.5)". The other
      // kinds take their default form under all three verbs.
      if (verb != 's' || a.kind() != FmtArg::Kind::Float) {
        std::string r = defaultForm(a);
        if (sp.prec >= 0 && (a.kind() == FmtArg::Kind::Str)) {
          // keep the first `prec` characters
          size_t at = 0;
          // Steps by whole characters so that a multi-byte one is not cut: "%.2s" of "héllo" keeps
          // "hé", which is three bytes.
          for (int k = 0; k < sp.prec && at < r.size(); ++k) at += misc::RuneLen(r, at);
          r.resize(at);
        }
        if (sp.plus && a.kind() == FmtArg::Kind::Int && a.i() >= 0) r = "+" + r;
        numeric = a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint;
        return r;
      }
      return badVerb(verb, a);
    case 'd':
      // A duration under %d prints its raw nanoseconds, so 1.5 s shows as 1500000000.
      if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Dur) {
        numeric = true;
        std::string r = std::to_string(a.i());
        if (sp.plus && a.i() >= 0) r = "+" + r;
        return r;
      }
      if (a.kind() == FmtArg::Kind::Uint) {
        numeric = true;
        return (sp.plus ? "+" : "") + std::to_string(a.u());
      }
      return badVerb(verb, a);
    case 'x':
    case 'X': {
      const bool up = verb == 'X';
      if (a.kind() == FmtArg::Kind::Int) {
        numeric = true;
        int64_t v = a.i();
        std::string r = v < 0 ? "-" : "";
        // Negating as unsigned avoids the overflow that negating the smallest int64_t would cause.
        // The sign is written apart from the digits: -255 gives "-ff".
        uint64_t mag = v < 0 ? (0 - static_cast<uint64_t>(v)) : static_cast<uint64_t>(v);
        if (sp.sharp) r += up ? "0X" : "0x";
        return r + (up ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag));
      }
      if (a.kind() == FmtArg::Kind::Uint) {
        numeric = true;
        return (sp.sharp ? (up ? "0X" : "0x") : "") + (up ? fmt::format("{:X}", a.u()) : fmt::format("{:x}", a.u()));
      }
      if (a.kind() == FmtArg::Kind::Str) return hexOf(a.s(), up);
      if (a.kind() == FmtArg::Kind::Err) return hexOf(a.err().Text(), up);
      return badVerb(verb, a);
    }
    case 'q':
      if (a.kind() == FmtArg::Kind::Str) return Quote(a.s());
      if (a.kind() == FmtArg::Kind::Err) return Quote(a.err() ? a.err().Text() : "<nil>");
      if (a.kind() == FmtArg::Kind::Stringer) return Quote(a.stringer());
      if (a.kind() == FmtArg::Kind::StrList) {
        std::string r = "[";
        bool first = true;
        for (const auto& e : a.list()) {
          if (!first) r.push_back(' ');
          first = false;
          r += Quote(e);
        }
        return r + "]";
      }
      if (a.kind() == FmtArg::Kind::Int) return "'" + std::string(1, static_cast<char>(a.i())) + "'";
      return badVerb(verb, a);
    case 't':
      if (a.kind() == FmtArg::Kind::Bool) return a.i() ? "true" : "false";
      return badVerb(verb, a);
    case 'c':
      if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint) {
        return std::string(1, static_cast<char>(a.kind() == FmtArg::Kind::Int ? a.i() : static_cast<int64_t>(a.u())));
      }
      return badVerb(verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double v;
      if (a.kind() == FmtArg::Kind::Float) {
        v = a.f();
      } else {
        return badVerb(verb, a);
      }
      numeric = true;
      // The default of 6 applies to %e and %f; %g without a precision uses the shortest form
      // instead.
      const int prec = sp.prec >= 0 ? sp.prec : 6;
      std::string r;
      if (verb == 'g') {
        r = sp.prec >= 0 ? fmt::format("{:.{}g}", v, prec) : floatDefault(v);
      } else if (verb == 'e') {
        r = fmt::format("{:.{}e}", v, prec);
      } else {
        r = fmt::format("{:.{}f}", v, prec);
      }
      if (sp.plus && v >= 0) r = "+" + r;
      return r;
    }
    default: return badVerb(verb, a);
  }
}

}  // namespace

// Arguments are consumed strictly in order, one per verb; text pieces and percent signs take none.
// When `wrapped` is given, it receives the index of the first %w argument, or -1 if there is none.
std::string VSprintf(std::string_view f, std::span<const FmtArg> args, int* wrapped) {
  if (wrapped) *wrapped = -1;
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  FmtPiece p;
  // The loop has no step of its own: it relies on NextFmtPiece to advance `i` and to return false
  // at the end.
  for (size_t i = 0; NextFmtPiece(f, i, p);) {
    if (p.type == FmtPiece::Type::Text) {
      out.append(p.text);
      continue;
    }
    if (p.type == FmtPiece::Type::Percent) {
      out.push_back('%');
      continue;
    }
    if (p.type == FmtPiece::Type::NoVerb) {
      out += "%!(NOVERB)";
      // Formatting stops here, but arguments not yet used are still reported below as extra.
      break;
    }
    const FmtOptions& sp = p.opts;
    const char verb = p.verb;
    // "%d %d" with the single argument 7 gives "7 %!d(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // Must come before `argi` is advanced; the test for a negative value keeps a later %w from
    // replacing the first.
    if (verb == 'w' && wrapped && *wrapped < 0) *wrapped = static_cast<int>(argi);
    bool numeric = false;
    std::string body = formatOne(verb, sp, args[argi], numeric);
    ++argi;
    pad(out, body, sp, numeric);
  }
  // "%d" with the arguments 1 and "x" gives "1%!(EXTRA string=x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += typeName(args[k]);
      out += "=";
      out += defaultForm(args[k]);
    }
    out += ")";
  }
  return out;
}

// Below one second a single unit is used, with a decimal fraction; from one second on, hours,
// minutes and seconds are joined, as in "1h1m1.5s" for 3661.5 s. The sign is set aside first and
// put in front at the end.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  uint64_t u = neg ? (0 - static_cast<uint64_t>(ns)) : static_cast<uint64_t>(ns);
  std::string r;
  // Leading zeros keep the place value: 1050 ns leaves 50 of 3 digits, padded to "050" and trimmed
  // to "05", so the result reads 1.05. Zero trims to an empty string, and the callers then leave
  // out the point.
  auto fraction = [](uint64_t v, int digits) {
    // v has `digits` fractional digits; print without trailing zeros
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < digits) s = "0" + s;
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s;
  };
  if (u < 1000000000ULL) {
    // sub-second: ns, µs or ms with fractions
    if (u < 1000ULL) {
      r = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      std::string fr = fraction(u % 1000ULL, 3);
      r = std::to_string(u / 1000ULL) + (fr.empty() ? "" : "." + fr) + "\xC2\xB5s";
    } else {
      std::string fr = fraction(u % 1000000ULL, 6);
      r = std::to_string(u / 1000000ULL) + (fr.empty() ? "" : "." + fr) + "ms";
    }
  } else {
    const uint64_t secsTotal = u / 1000000000ULL;
    std::string fr = fraction(u % 1000000000ULL, 9);
    const uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60, s = secsTotal % 60;
    if (h > 0) r += std::to_string(h) + "h";
    // Once there are hours the minutes are printed even when zero, so 3600 s reads "1h0m0s".
    if (h > 0 || m > 0) r += std::to_string(m) + "m";
    r += std::to_string(s) + (fr.empty() ? "" : "." + fr) + "s";
  }
  return neg ? "-" + r : r;
}

std::string Quote(std::string_view s) {
  std::string r = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // `continue` inside this switch goes on to the next byte of the for loop; `break` falls
    // through to the range checks below.
    switch (c) {
      case '"': r += "\\\""; continue;
      case '\\': r += "\\\\"; continue;
      case '\a': r += "\\a"; continue;
      case '\b': r += "\\b"; continue;
      case '\f': r += "\\f"; continue;
      case '\n': r += "\\n"; continue;
      case '\r': r += "\\r"; continue;
      case '\t': r += "\\t"; continue;
      case '\v': r += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      r += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
      continue;
    }
    // keep a valid UTF-8 sequence as it is, escape stray bytes
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The lead byte's top bits give the length, and 0 marks a byte that cannot start a sequence.
    // The bounds test comes before the loop reads ahead, so a lone 0xC3 at the end of the text is
    // escaped as \xc3.
    bool valid = len > 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0xc0) == 0x80;
    }
    if (valid) {
      r.append(s.substr(i, static_cast<size_t>(len)));
      // One less than the length, because the loop's own ++i adds the last step.
      i += static_cast<size_t>(len) - 1;
    } else {
      r += fmt::format("\\x{:02x}", c);
    }
  }
  r.push_back('"');
  return r;
}

}  // namespace orv
