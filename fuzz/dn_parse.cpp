// Fuzz target of the distinguished-name text form (secsh/x509.hpp).
//
// Every input is parsed with three separator/escape pairs: "/" with a
// backslash (what every caller uses), "," with a backslash, and "/" without
// an escape. Checked:
//   - a failure is always "Invalid x509 dn string";
//   - every attribute type of a parsed name is a dotted identifier in normal
//     form (decimal components without leading zeros);
//   - the text of a parsed name parses back to the same attributes, and that
//     text is stable (text -> name -> text gives the same text);
//   - the OpenSSL form of a parsed name either fails with an error or holds
//     the same attributes, the well-known fields first in the standard order.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "secsh/x509.hpp"

namespace {

using namespace orv::secsh;

[[noreturn]] void Fail(const char* what, std::string_view sep, std::string_view esc, const std::string& input) {
  std::fprintf(stderr, "dn parse fuzz: %s (separator %.*s, escape %.*s)\ninput (%zu bytes): ", what,
               static_cast<int>(sep.size()), sep.data(), static_cast<int>(esc.size()), esc.data(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool normalOID(std::string_view oid) {
  size_t start = 0;
  while (true) {
    const size_t dot = oid.find('.', start);
    const std::string_view comp = oid.substr(start,
                                             dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (comp.empty() || comp.size() > 10) return false;
    for (char c : comp) {
      if (c < '0' || c > '9') return false;
    }
    if (comp.size() > 1 && comp[0] == '0') return false;
    if (std::stoull(std::string(comp)) > 0xffffffffull) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

constexpr std::array<std::string_view, 9> kStandardOrder = {
    kOIDCountry,      kOIDProvince,           kOIDLocality,   kOIDStreetAddress, kOIDPostalCode,
    kOIDOrganization, kOIDOrganizationalUnit, kOIDCommonName, kOIDSerialNumber,
};

// `name` in the order its OpenSSL form is built.
PKIXName standardOrder(const PKIXName& name) {
  PKIXName out;
  for (std::string_view oid : kStandardOrder) {
    for (const auto& a : name.Names) {
      if (a.Type == oid) out.Names.push_back(a);
    }
  }
  for (const auto& a : name.Names) {
    bool wellKnown = false;
    for (std::string_view oid : kStandardOrder) wellKnown = wellKnown || a.Type == oid;
    if (!wellKnown) out.Names.push_back(a);
  }
  return out;
}

void check(const std::string& input, std::string_view sep, std::string_view esc) {
  auto parsed = ParsePKIXName(input, sep, esc);
  if (!parsed) {
    if (parsed.error().Text() != "Invalid x509 dn string") Fail("unexpected error text", sep, esc, input);
    return;
  }
  const PKIXName& name = *parsed;
  for (const auto& a : name.Names) {
    if (!normalOID(a.Type)) Fail("attribute type is not a normal dotted identifier", sep, esc, input);
  }
  // The accessors run over every attribute.
  (void)name.CommonName();
  (void)name.SerialNumber();
  (void)name.OrganizationalUnit();

  const std::string text = PKIXNameToString(sep, esc, name);
  auto again = ParsePKIXName(text, sep, esc);
  if (!again) Fail("text of a parsed name does not parse", sep, esc, input);
  if (!(*again == name)) Fail("text of a parsed name parses to other attributes", sep, esc, input);
  if (PKIXNameToString(sep, esc, *again) != text) Fail("text form is not stable", sep, esc, input);

  auto x = ToX509Name(name);
  if (ERR_peek_error() != 0) Fail("OpenSSL error queue left non-empty", sep, esc, input);
  if (!x) {
    if (x.error().Text().empty()) Fail("empty error text", sep, esc, input);
    return;
  }
  if (X509_NAME_entry_count(x->get()) != static_cast<int>(name.Names.size())) {
    Fail("OpenSSL name has another number of entries", sep, esc, input);
  }
  if (!(FromX509Name(x->get()) == standardOrder(name))) Fail("OpenSSL name holds other attributes", sep, esc, input);
  unsigned char* der = nullptr;
  const int len = i2d_X509_NAME(x->get(), &der);
  if (len <= 0) Fail("OpenSSL name does not encode", sep, esc, input);
  OPENSSL_free(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input, "/", "\\");
  check(input, ",", "\\");
  check(input, "/", "");
  return 0;
}
