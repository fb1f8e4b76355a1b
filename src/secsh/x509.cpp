/*
 * Converts X.509 names between text, lists of attributes and OpenSSL objects, reads certificates,
 * and builds signing requests. Text goes through ParsePKIXName into a PKIXName keyed by dotted
 * identifiers, which ToX509Name encodes; FromX509Name and PKIXNameToString lead back the other
 * way. PEM certificates are unwrapped first and then share the DER parser, while a signing request
 * takes its subject from ToX509Name. The state shared between these steps is OpenSSL's per-thread
 * error queue: functions that report its text clear it before their OpenSSL calls, so that
 * OpenSSLErrorText does not pick up an older failure.
 */
#include "secsh/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <utility>

#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "secsh/pem.hpp"

namespace orv::secsh {
namespace {

constexpr std::string_view kInvalidDN = "Invalid x509 dn string";

// One row of a table searched in both directions: by name when parsing, by identifier when
// printing. Both views point at string literals, so they stay valid for the life of the program.
struct ShortName {
  std::string_view name;
  std::string_view oid;
};

// The fixed table of attribute short names.
constexpr std::array<ShortName, 19> kShortNames = {{
    {"CN", "2.5.4.3"},
    {"SN", "2.5.4.4"},
    {"serialNumber", "2.5.4.5"},
    {"C", "2.5.4.6"},
    {"L", "2.5.4.7"},
    {"ST", "2.5.4.8"},
    {"streetAddress", "2.5.4.9"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"postalCode", "2.5.4.17"},
    {"GN", "2.5.4.42"},
    {"initials", "2.5.4.43"},
    {"generationQualifier", "2.5.4.44"},
    {"dnQualifier", "2.5.4.46"},
    {"pseudonym", "2.5.4.65"},
    {"DC", "0.9.2342.19200300.100.1.25"},
    {"emailAddress", "1.2.840.113549.1.9.1"},
    {"userid", "0.9.2342.19200300.100.1.1"},
    {"title", "2.5.4.12"},
}};

// The well-known fields in the order they are encoded.
constexpr std::array<std::string_view, 9> kStandardOrder = {
    kOIDCountry,      kOIDProvince,           kOIDLocality,   kOIDStreetAddress, kOIDPostalCode,
    kOIDOrganization, kOIDOrganizationalUnit, kOIDCommonName, kOIDSerialNumber,
};

// A dotted object identifier with decimal components that fit 32 bits, in
// its normal form (no leading zeros); "" when `text` is not one.
std::string normalizeOID(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view comp = text.substr(start,
                                              dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Covers empty text, a doubled dot and a leading or trailing one: after the last dot of "2.5."
    // the start equals the size, and substr gives an empty piece.
    if (comp.empty()) return {};
    for (char c : comp) {
      if (c < '0' || c > '9') return {};
    }
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(comp.data(), comp.data() + comp.size(), v, 10);
    // The digits were checked above, so what fails here is overflow: 4294967295 is accepted,
    // 4294967296 is not.
    if (ec != std::errc() || p != comp.data() + comp.size()) return {};
    if (!out.empty()) out.push_back('.');
    out += std::to_string(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// The match is exact, case included: "CN" is found, "cn" is not. An empty result means the name is
// not in the table.
std::string_view oidForShortName(std::string_view name) {
  for (const auto& e : kShortNames) {
    if (e.name == name) return e.oid;
  }
  return {};
}

// The pieces are views into `s`, which must outlive them. `sep` must not be empty: find would then
// match at `start` without advancing and the loop would not end. There is at least one piece, and
// empty ones are kept: "a,b," gives "a", "b" and "".
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// The PrintableString alphabet of ASN.1. It lacks '@', '*', '&' and '_', so an e-mail address, for
// example, makes ToX509Name choose UTF8String instead.
bool isPrintableStringChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
         c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' ||
         c == '?';
}

// Decodes each sequence rather than only checking its shape, because overlong forms and surrogates
// show up only in the resulting code point.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // `n` counts the continuation bytes still to come, and `cp` starts with the payload bits of
      // the lead byte. E2 82 AC gives n = 2 and cp = 2, then 0x82, then 0x20AC.
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A continuation byte without a lead byte (0x80 to 0xBF), or a lead byte of 0xF8 and above.
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is invalid; the check also keeps the read below
      // in bounds.
      if (i + k >= s.size()) return false;
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

// Takes the oldest queued error, usually the one closest to the cause, and discards the rest.
// `fallback` is used when a call failed without queueing anything. The queue is empty afterwards,
// so a second call for the same failure yields only its fallback.
std::string OpenSSLErrorText(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// ---- PKIXName ----

std::vector<std::string> PKIXName::Values(std::string_view oid) const {
  std::vector<std::string> out;
  for (const auto& a : Names) {
    if (a.Type == oid) out.push_back(a.Value);
  }
  return out;
}

// The last value wins when the attribute is repeated: "CN=a,CN=b" gives "b". Empty when there is
// none.
std::string PKIXName::CommonName() const {
  auto v = Values(kOIDCommonName);
  return v.empty() ? std::string() : v.back();
}
// The serialNumber attribute of the name, which is unrelated to the serial number of a
// certificate. The last one wins, as for the common name.
std::string PKIXName::SerialNumber() const {
  auto v = Values(kOIDSerialNumber);
  return v.empty() ? std::string() : v.back();
}
std::vector<std::string> PKIXName::Country() const { return Values(kOIDCountry); }
std::vector<std::string> PKIXName::Organization() const { return Values(kOIDOrganization); }
std::vector<std::string> PKIXName::OrganizationalUnit() const { return Values(kOIDOrganizationalUnit); }
std::vector<std::string> PKIXName::Locality() const { return Values(kOIDLocality); }
std::vector<std::string> PKIXName::Province() const { return Values(kOIDProvince); }
std::vector<std::string> PKIXName::StreetAddress() const { return Values(kOIDStreetAddress); }
std::vector<std::string> PKIXName::PostalCode() const { return Values(kOIDPostalCode); }

// Compares strings, so `oid` has to be in the normal form of the table. Empty when there is no
// short name, which PKIXNameToString takes as the cue to print the identifier itself.
std::string_view ShortNameForOID(std::string_view oid) {
  for (const auto& e : kShortNames) {
    if (e.oid == oid) return e.name;
  }
  return {};
}

// Splits first and repairs afterwards. With "," and "\" as separator and escape, "O=a\,b,CN=c"
// splits into "O=a\", "b" and "CN=c"; the first piece loses its escape, regains the separator and
// is joined to the second, giving "O=a,b" and "CN=c". Empty text is an error, since its single
// empty piece has no '='.
Result<PKIXName> ParsePKIXName(std::string_view text, std::string_view separator, std::string_view escape) {
  if (separator.empty()) return Errorf(kInvalidDN);
  // Rejoin pieces that were split at an escaped separator.
  std::vector<std::string> attrs;
  std::string acc;
  bool pending = false;
  for (std::string_view piece : splitAll(text, separator)) {
    if (!escape.empty() && piece.ends_with(escape)) {
      acc.append(piece.substr(0, piece.size() - escape.size())).append(separator);
      pending = true;
      continue;
    }
    acc.append(piece);
    // The clear that follows is needed because a moved-from string has unspecified contents, and
    // the next attribute is appended to it.
    attrs.push_back(std::move(acc));
    acc.clear();
    pending = false;
  }
  // A text ending in an escaped separator would otherwise lose its last
  // attribute without notice.
  if (pending) return Errorf(kInvalidDN);

  PKIXName name;
  for (const std::string& a : attrs) {
    // Only the first '=' divides type from value, so a value may itself contain '='.
    const size_t eq = a.find('=');
    if (eq == std::string::npos) return Errorf(kInvalidDN);
    const std::string_view type = std::string_view(a).substr(0, eq);
    std::string oid(oidForShortName(type));
    if (oid.empty()) oid = normalizeOID(type);
    if (oid.empty()) return Errorf(kInvalidDN);
    name.Names.push_back({std::move(oid), a.substr(eq + 1)});
  }
  return name;
}

// Writes attributes in stored order, as short name or dotted identifier, and puts `escape` before
// each separator found inside a value: the value "a,b" of O comes out as "O=a\,b", which
// ParsePKIXName joins again.
std::string PKIXNameToString(std::string_view separator, std::string_view escape, const PKIXName& name) {
  std::string out;
  bool first = true;
  for (const auto& a : name.Names) {
    if (!first) out.append(separator);
    first = false;
    const std::string_view shortName = ShortNameForOID(a.Type);
    out.append(shortName.empty() ? std::string_view(a.Type) : shortName).push_back('=');
    // With an empty separator there is nothing to escape, and the search below would match at
    // `start` forever.
    if (separator.empty()) {
      out.append(a.Value);
      continue;
    }
    size_t start = 0;
    while (true) {
      const size_t at = a.Value.find(separator, start);
      if (at == std::string::npos) {
        out.append(a.Value, start, std::string::npos);
        break;
      }
      out.append(a.Value, start, at - start).append(escape).append(separator);
      start = at + separator.size();
    }
  }
  return out;
}

// ---- OpenSSL names ----

void X509NameDeleter::operator()(X509_NAME* n) const noexcept { X509_NAME_free(n); }
void X509Deleter::operator()(X509* c) const noexcept { X509_free(c); }

// The order of the result is not that of `name`: well-known attributes come first, in
// kStandardOrder, then the others as they stood. CN, O, C is encoded as C, O, CN. Repeated
// attributes keep their relative order. The first attribute that cannot be encoded fails the whole
// name.
Result<X509NamePtr> ToX509Name(const PKIXName& name) {
  ERR_clear_error();
  X509NamePtr out(X509_NAME_new());
  if (!out) return Errorf("%s", OpenSSLErrorText());

  auto add = [&](const AttributeTypeAndValue& a) -> Error {
    // The 1 restricts the lookup to dotted numbers, so an OpenSSL name such as "commonName" in
    // Type is refused.
    ASN1_OBJECT* obj = OBJ_txt2obj(a.Type.c_str(), 1);
    // OpenSSL does not name an identifier longer than it will translate
    // (586 bytes encoded): such an attribute could not be read back.
    if (obj != nullptr && OBJ_obj2txt(nullptr, 0, obj, 1) <= 0) {
      ASN1_OBJECT_free(obj);
      obj = nullptr;
    }
    if (obj == nullptr) {
      ERR_clear_error();
      return Errorf("invalid object identifier %s", a.Type);
    }
    // PrintableString is kept for values that fit its alphabet; a single other character switches
    // the whole value to UTF8String.
    int type = V_ASN1_PRINTABLESTRING;
    for (unsigned char c : a.Value) {
      if (!isPrintableStringChar(c)) {
        type = V_ASN1_UTF8STRING;
        break;
      }
    }
    Error err;
    if (type == V_ASN1_UTF8STRING && !validUTF8(a.Value)) {
      // Position -1 with set 0 appends the entry as a relative distinguished name of its own, so
      // the order of the calls is the order of the encoding.
      err = Errorf("name attribute %s: string not valid UTF-8", a.Type);
    } else if (X509_NAME_add_entry_by_OBJ(out.get(), obj, type, reinterpret_cast<const unsigned char*>(a.Value.data()),
                                          static_cast<int>(a.Value.size()), -1, 0) != 1) {
      err = Errorf("name attribute %s: %s", a.Type, OpenSSLErrorText());
    }
    // The name entry holds its own copy of the object, so this one is released on success and
    // failure alike.
    ASN1_OBJECT_free(obj);
    return err;
  };

  for (std::string_view oid : kStandardOrder) {
    for (const auto& a : name.Names) {
      if (a.Type == oid) {
        if (Error e = add(a)) return e;
      }
    }
  }
  // Second pass: what the first did not add. Without the skip, well-known attributes would be
  // encoded twice.
  for (const auto& a : name.Names) {
    bool wellKnown = false;
    for (std::string_view oid : kStandardOrder) wellKnown = wellKnown || a.Type == oid;
    if (wellKnown) continue;
    if (Error e = add(a)) return e;
  }
  return out;
}

// Flattens the name: entries that share one multi-valued component become separate attributes, and
// the grouping is not kept. A null name gives an empty list.
PKIXName FromX509Name(const X509_NAME* name) {
  PKIXName out;
  if (name == nullptr) return out;
  const int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    char buf[128];
    const int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    std::string oid;
    // OBJ_obj2txt returns the full length without the terminator, even when it had to truncate.
    // From 128 up, the text in `buf` is therefore incomplete and is fetched again with room for
    // the extra byte.
    if (len >= static_cast<int>(sizeof buf)) {
      std::string big(static_cast<size_t>(len) + 1, '\0');
      OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
      oid.assign(big.c_str());
    } else if (len > 0) {
      oid.assign(buf, static_cast<size_t>(len));
    }
    std::string value;
    unsigned char* utf8 = nullptr;
    const int ulen = ASN1_STRING_to_UTF8(&utf8, data);
    if (ulen >= 0) {
      value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(ulen));
      OPENSSL_free(utf8);
    } else {
      // A value that cannot be converted is kept as its raw bytes, so the attribute is not lost;
      // Value is then not necessarily UTF-8.
      ERR_clear_error();
      value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                   static_cast<size_t>(ASN1_STRING_length(data)));
    }
    out.Names.push_back({std::move(oid), std::move(value)});
  }
  return out;
}

// ---- Certificates ----

Result<X509Ptr> ParseX509DERCertificate(std::string_view der) {
  ERR_clear_error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Errorf("%s", OpenSSLErrorText("malformed certificate"));
  // d2i_X509 moves `p` past what it consumed, so any difference from `end` means extra bytes after
  // the certificate.
  if (p != end) return Errorf("trailing data after certificate");
  return cert;
}

// Looks at the first block only: a bundle that starts with a private key is refused even if a
// certificate follows.
Result<X509Ptr> ParseX509PEMCertificate(std::string_view data) {
  auto block = DecodePEMBlock(data);
  if (!block || block->Type != "CERTIFICATE") return Errorf("not in pem format");
  return ParseX509DERCertificate(block->Bytes);
}

// Lenient where the single-certificate parser is strict: blocks of another type and certificates
// that do not decode are skipped without an error. Reading stops at the first malformed block,
// because ReadPEMBlock reports that just like the end of input; certificates found before it are
// still returned.
std::vector<X509Ptr> ParseX509PEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = NewMemoryBIO(pem);
  if (!bio) return out;
  PEMBlock block;
  while (ReadPEMBlock(bio.get(), &block)) {
    if (block.Type != "CERTIFICATE") continue;
    auto cert = ParseX509DERCertificate(block.Bytes);
    if (cert) out.push_back(std::move(*cert));
  }
  ERR_clear_error();
  return out;
}

Result<std::chrono::system_clock::time_point> ASN1TimeToTimePoint(const ASN1_TIME* t) {
  using TimePoint = std::chrono::system_clock::time_point;
  std::tm tm{};
  // a null time would be read as the current time
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Errorf("invalid time in certificate");
  }
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  const std::time_t secs = ::timegm(&tm);
  // The clock counts in nanoseconds, which covers about 292 years either side
  // of 1970; a not-after time of 9999-12-31 is common.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The limits are compared in seconds, before the conversion, since multiplying up to nanoseconds
  // could overflow. The upper limit is 9223372036 s, while 9999-12-31 23:59:59 is 253402300799 s
  // and so becomes the maximum.
  if (secs >= duration_cast<seconds>(TimePoint::max().time_since_epoch()).count()) return TimePoint::max();
  if (secs <= duration_cast<seconds>(TimePoint::min().time_since_epoch()).count()) return TimePoint::min();
  return std::chrono::system_clock::from_time_t(secs);
}

// ---- Certificate signing requests ----

Result<std::string> CreateCertificateRequestPEM(const PKIXName& subject, const std::vector<std::string>& altNames,
                                                EVP_PKEY* key) {
  if (key == nullptr) return Errorf("no private key");
  auto name = ToX509Name(subject);
  if (!name) return name.error();

  ERR_clear_error();
  struct ReqDeleter {
    void operator()(X509_REQ* r) const noexcept { X509_REQ_free(r); }
  };
  std::unique_ptr<X509_REQ, ReqDeleter> req(X509_REQ_new());
  // Version 0 is the encoding of v1. The request takes copies of the name, so `name` keeps its own
  // object.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), name->get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return Errorf("failed to create certificate request: %s", OpenSSLErrorText());
  }

  if (!altNames.empty()) {
    struct NamesDeleter {
      void operator()(GENERAL_NAMES* g) const noexcept { GENERAL_NAMES_free(g); }
    };
    std::unique_ptr<GENERAL_NAMES, NamesDeleter> gens(sk_GENERAL_NAME_new_null());
    if (!gens) return Errorf("failed to create certificate request: %s", OpenSSLErrorText());
    for (const std::string& entry : altNames) {
      // `gen` is a bare pointer until the push hands it to `gens`; an exit before that has to free
      // it.
      GENERAL_NAME* gen = GENERAL_NAME_new();
      if (gen == nullptr) return Errorf("failed to create certificate request: %s", OpenSSLErrorText());
      const misc::IP ip = misc::ParseIP(entry);
      bool ok = false;
      if (ip) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        if (os != nullptr) {
          // IPv4 addresses (mapped form included) are encoded in 4 bytes.
          const auto v4 = ip.As4();
          ok = ip.Is4() ? ASN1_OCTET_STRING_set(os, v4.data(), 4) == 1
                        : ASN1_OCTET_STRING_set(os, ip.As16().data(), 16) == 1;
          if (ok) {
            // From here `gen` owns the string, so only the failure branch frees it separately.
            GENERAL_NAME_set0_value(gen, GEN_IPADD, os);
          } else {
            ASN1_OCTET_STRING_free(os);
          }
        }
      } else {
        // IA5String holds only 7-bit characters, so an internationalised host name has to be
        // passed in its ASCII form ("xn--...").
        for (unsigned char c : entry) {
          if (c >= 0x80) {
            GENERAL_NAME_free(gen);
            return Errorf("subject alternative name %q cannot be encoded as an IA5String", entry);
          }
        }
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        if (ia5 != nullptr) {
          ok = ASN1_STRING_set(ia5, entry.data(), static_cast<int>(entry.size())) == 1;
          if (ok) {
            GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
          } else {
            ASN1_IA5STRING_free(ia5);
          }
        }
      }
      if (!ok || sk_GENERAL_NAME_push(gens.get(), gen) <= 0) {
        GENERAL_NAME_free(gen);
        return Errorf("failed to create certificate request: %s", OpenSSLErrorText());
      }
    }
    // The 0 marks the extension as not critical.
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get());
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    bool ok = ext != nullptr && exts != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (ok) {
      // Clearing the pointer keeps the two frees below from releasing the extension twice. If the
      // push failed, `ext` is still set and the first of them frees it.
      ext = nullptr;  // now owned by the stack
      ok = X509_REQ_add_extensions(req.get(), exts) == 1;
    }
    X509_EXTENSION_free(ext);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return Errorf("failed to create certificate request: %s", OpenSSLErrorText());
  }

  // Signing comes last because the signature covers the subject, the public key and the
  // extensions. Success is the signature's length rather than 1, hence the test for <= 0.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return Errorf("failed to sign certificate request: %s", OpenSSLErrorText());
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    ERR_clear_error();
    return Errorf("Failed to PEM encode certificate signing request data");
  }
  // `p` points into the BIO's own buffer, so the text is copied out before `bio` is destroyed.
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace orv::secsh
