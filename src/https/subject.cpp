/*
 * Decides whether a client certificate's subject fits the expected one. clientCertValidator looks
 * at the leaf of the first chain, compares common name and serial number exactly, and passes the
 * list fields to stringArrayContainsAll. That relies on EqualFold, which decodes both texts with
 * nextRune and compares the folded code points.
 */
#include "https/subject.hpp"

#include <locale.h>
#include <wctype.h>

#include <openssl/x509.h>

#include "misc/format.hpp"

namespace orv::https {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and advances; a byte that does not start a
// valid, shortest-form sequence is U+FFFD and one byte long.
char32_t nextRune(std::string_view s, size_t& i) {
  // Needs i < s.size(), which the loop in EqualFold ensures.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // C0 and C1 could only start overlong two-byte forms, so the range begins at C2 and the overlong
  // test below can skip length 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    // Only the lead byte is consumed, so the following bytes are decoded afresh: E2 41 42 gives
    // U+FFFD, "A", "B".
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(len);
  return cp;
}

locale_t utf8Locale() {
  // Created once, even under concurrent first calls, and kept for the life of the process. If it
  // fails it stays null and fold uses its Latin-1 rules.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // no simple folding: they must not meet "i" through upper-casing
  if (c == 0x130 || c == 0x131) return c;
  if (locale_t l = utf8Locale()) {
    // Upper-casing first joins letters that lower-casing alone would keep apart: U+03C2 goes to
    // U+03A3 and then U+03C3.
    return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(c), l), l));
  }
  // Latin-1 without the locale tables
  if (c == 0xB5) return 0x3BC;
  // U+00D7 is the multiplication sign, which sits among the capitals but has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;  // Ÿ and ÿ
  return c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = nextRune(a, i);
    const char32_t y = nextRune(b, j);
    if (x != y && fold(x) != fold(y)) return false;
  }
  // Both texts must be used up, or a prefix would match. Byte lengths cannot be compared up front:
  // the Kelvin sign takes three bytes and "k" one.
  return i == a.size() && j == b.size();
}

// Extra values in have do no harm, an empty want is satisfied by anything, and a value repeated in
// want may be met by one entry.
bool stringArrayContainsAll(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  for (const std::string& w : want) {
    bool found = false;
    for (const std::string& h : have) {
      if (EqualFold(h, w)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

Error clientCertValidator(const std::vector<std::vector<X509*>>& verifiedChains, const secsh::PKIXName& expected) {
  if (verifiedChains.empty()) return Error();
  if (verifiedChains.front().empty()) return Errorf("invalid certificate chain");
  X509* leaf = verifiedChains.front().front();
  const secsh::PKIXName subject = secsh::FromX509Name(X509_get_subject_name(leaf));
  const Error notAllowed = Errorf("certificate subject '%s' not allowed", secsh::PKIXNameToString("/", "\\", subject));

  // A single-valued field matches only when the subject has exactly one
  // value of it: of several common names, any one could be what another
  // reader of the certificate takes for its name.
  const auto single = [&subject](std::string_view oid, const std::string& want) {
    const std::vector<std::string> have = subject.Values(oid);
    return have.size() == 1 && have.front() == want;
  };
  const std::string cn = expected.CommonName();
  if (!cn.empty() && !single(secsh::kOIDCommonName, cn)) return Errorf("common name mismatch: %w", notAllowed);
  const std::string serial = expected.SerialNumber();
  if (!serial.empty() && !single(secsh::kOIDSerialNumber, serial)) {
    return Errorf("serial number mismatch: %w", notAllowed);
  }

  // Pairs a getter with its error text, so all list fields go through one loop. The table order
  // decides which mismatch is reported when several fields differ.
  struct ListField {
    std::vector<std::string> (secsh::PKIXName::*get)() const;
    const char* message;
  };
  static const ListField fields[] = {
      {&secsh::PKIXName::OrganizationalUnit, "organizational unit mismatch: %w"},
      {&secsh::PKIXName::Organization, "organization mismatch: %w"},
      {&secsh::PKIXName::StreetAddress, "street address mismatch: %w"},
      {&secsh::PKIXName::PostalCode, "postal code mismatch: %w"},
      {&secsh::PKIXName::Province, "province mismatch: %w"},
      {&secsh::PKIXName::Locality, "locality mismatch: %w"},
      {&secsh::PKIXName::Country, "country mismatch: %w"},
  };
  for (const ListField& f : fields) {
    const std::vector<std::string> want = (expected.*f.get)();
    if (want.empty()) continue;
    if (!stringArrayContainsAll((subject.*f.get)(), want)) return Errorf(f.message, notAllowed);
  }
  return Error();
}

}  // namespace orv::https
