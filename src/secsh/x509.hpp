// Distinguished names in their text form ("OU=Orvane Extender x/CN=host"),
// X.509 certificate parsing and certificate signing requests.
//
// Text form: attributes written type=value, joined by a separator ("/"); a
// separator inside a value is preceded by an escape (a backslash). The type
// is a short name of the fixed table below or a dotted object identifier.
//
//   CN 2.5.4.3               GN 2.5.4.42
//   SN 2.5.4.4               initials 2.5.4.43
//   serialNumber 2.5.4.5     generationQualifier 2.5.4.44
//   C 2.5.4.6                dnQualifier 2.5.4.46
//   L 2.5.4.7                pseudonym 2.5.4.65
//   ST 2.5.4.8               DC 0.9.2342.19200300.100.1.25
//   streetAddress 2.5.4.9    emailAddress 1.2.840.113549.1.9.1
//   O 2.5.4.10               userid 0.9.2342.19200300.100.1.1
//   OU 2.5.4.11              title 2.5.4.12
//   postalCode 2.5.4.17
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "misc/error.hpp"

namespace orv::secsh {

// Object identifiers of the well-known name attributes.
inline constexpr std::string_view kOIDCommonName = "2.5.4.3";
inline constexpr std::string_view kOIDSerialNumber = "2.5.4.5";
inline constexpr std::string_view kOIDCountry = "2.5.4.6";
inline constexpr std::string_view kOIDLocality = "2.5.4.7";
inline constexpr std::string_view kOIDProvince = "2.5.4.8";
inline constexpr std::string_view kOIDStreetAddress = "2.5.4.9";
inline constexpr std::string_view kOIDOrganization = "2.5.4.10";
inline constexpr std::string_view kOIDOrganizationalUnit = "2.5.4.11";
inline constexpr std::string_view kOIDPostalCode = "2.5.4.17";

// One attribute of a name.
struct AttributeTypeAndValue {
  std::string Type;  // dotted object identifier, e.g. "2.5.4.3"
  std::string Value;

  friend bool operator==(const AttributeTypeAndValue&, const AttributeTypeAndValue&) = default;
};

// A distinguished name: its attributes in order, with accessors for the
// well-known fields.
struct PKIXName {
  std::vector<AttributeTypeAndValue> Names;

  bool empty() const noexcept { return Names.empty(); }

  // Single-valued fields: the last value of the attribute, "" when absent.
  std::string CommonName() const;
  std::string SerialNumber() const;
  // Multi-valued fields: every value of the attribute, in order.
  std::vector<std::string> Country() const;
  std::vector<std::string> Organization() const;
  std::vector<std::string> OrganizationalUnit() const;
  std::vector<std::string> Locality() const;
  std::vector<std::string> Province() const;
  std::vector<std::string> StreetAddress() const;
  std::vector<std::string> PostalCode() const;

  // Every value of the attribute with object identifier `oid`, in order.
  std::vector<std::string> Values(std::string_view oid) const;

  friend bool operator==(const PKIXName&, const PKIXName&) = default;
};

// Parses the text form. Every attribute must be type=value with a known
// short name or a dotted object identifier (decimal components that fit 32
// bits); anything else, and a text that ends inside an escaped separator,
// fails with "Invalid x509 dn string".
Result<PKIXName> ParsePKIXName(std::string_view text, std::string_view separator, std::string_view escape);

// The text form of `name`: its attributes in order as type=value (short name
// when the table has one, else the dotted identifier), each separator inside a
// value preceded by `escape`, joined by `separator`.
std::string PKIXNameToString(std::string_view separator, std::string_view escape, const PKIXName& name);

// The short name of the table for `oid`, or "" when it has none.
std::string_view ShortNameForOID(std::string_view oid);

struct X509NameDeleter {
  void operator()(X509_NAME* n) const noexcept;
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameDeleter>;

struct X509Deleter {
  void operator()(X509* c) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// `name` as an OpenSSL name: the well-known fields first, in the standard
// order (country, province, locality, street address, postal code,
// organization, organizational unit, common name, serial number), then the
// other attributes in their order; one attribute per relative name. Values
// are PrintableStrings when they fit that set, else UTF8Strings (invalid
// UTF-8 is an error).
Result<X509NamePtr> ToX509Name(const PKIXName& name);

// The attributes of an OpenSSL name (for example a certificate's subject), in
// order, with values converted to UTF-8.
PKIXName FromX509Name(const X509_NAME* name);

// Parses the first PEM block of `data`, which must be of type "CERTIFICATE"
// ("not in pem format" otherwise), as a DER certificate; a parse error is
// returned as the parser's text.
Result<X509Ptr> ParseX509PEMCertificate(std::string_view data);

// Parses one DER certificate; trailing bytes are an error.
Result<X509Ptr> ParseX509DERCertificate(std::string_view der);

// Every certificate in the "CERTIFICATE" PEM blocks of `pem`, in order;
// other blocks and blocks that do not parse are skipped.
std::vector<X509Ptr> ParseX509PEMCertificates(std::string_view pem);

// A certificate time (for example X509_get0_notAfter) on the system clock;
// "invalid time in certificate" when it is null or does not parse. Times
// beyond the clock's range give its largest (smallest) time point.
Result<std::chrono::system_clock::time_point> ASN1TimeToTimePoint(const ASN1_TIME* t);

// A PEM certificate signing request for `subject` (encoded by ToX509Name),
// with one subject alternative name per entry of `altNames`, in order: an IP
// address for an entry that is an IPv4 or IPv6 address, a DNS name
// otherwise. Signed with SHA-256 by `key`, which also gives the public key.
Result<std::string> CreateCertificateRequestPEM(const PKIXName& subject, const std::vector<std::string>& altNames,
                                                EVP_PKEY* key);

// The text of the oldest error on this thread's OpenSSL error queue, or
// `fallback` when it is empty; clears the queue.
std::string OpenSSLErrorText(std::string_view fallback = "unknown error");

}  // namespace orv::secsh
