// The subject check of client certificates and its case-insensitive
// comparison, on certificates built in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "https/subject.hpp"
#include "secsh/x509.hpp"

namespace orv::https {
namespace {

TEST(EqualFold, SimpleUnicodeCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Folding maps one character to one character, so ß does not equal ss. The lengths in bytes may
  // still differ, as with K and the three-byte Kelvin sign, so unequal sizes must not decide
  // early. Some literals are split because a hex escape takes in all hex digits that follow: the C
  // of COLE would become part of \x89.
  const Case cases[] = {
      {"Example", "eXAMPLE", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole",
       true},                                                          // ÉCOLE / école
      {"\xC3\x9E", "\xC3\xBE", true},                                  // Þ / þ
      {"\xC3\x97", "\xC3\xB7", false},                                 // × / ÷ are not a pair
      {"K", "\xE2\x84\xAA", true},                                     // Kelvin sign
      {"s", "\xC5\xBF", true},                                         // long s
      {"\xCF\x83", "\xCF\x82", true},                                  // σ / final ς
      {"\xCE\xA3", "\xCF\x82", true},                                  // Σ / ς
      {"\xC2\xB5", "\xCE\x9C", true},                                  // micro sign / Greek capital mu
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8", true},  // ПРИ / при
      {"\xC7\x85", "\xC7\x86", true},                                  // ǅ / ǆ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},                          // fullwidth A / a
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},        // no full folding
      {"\xC4\xB0", "i", false},  // dotted capital I
      {"\xC4\xB1", "I", false},  // dotless small i
      {"\xFF", "\xFE", true},    // invalid bytes are all U+FFFD
      {"\xFF"
       "a",
       "\xFF"
       "b",
       false},
  };
  for (const Case& c : cases) {
    // Compared in both orders, since the result must not depend on which side holds the unusual
    // form.
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// The first list holds the certificate's values, the second the wanted ones. Nothing wanted is
// always satisfied, one value can meet two wanted entries that differ only in case, and values are
// compared whole, so ab does not satisfy a.
TEST(StringArrayContainsAll, EveryWantedValueIsPresentIgnoringCase) {
  EXPECT_TRUE(stringArrayContainsAll({"example", "Other"}, {"Example"}));
  EXPECT_TRUE(stringArrayContainsAll({"example", "Other"}, {"OTHER", "EXAMPLE"}));
  EXPECT_TRUE(stringArrayContainsAll({"a"}, {}));
  EXPECT_TRUE(stringArrayContainsAll({"a"}, {"A", "a"}));
  EXPECT_FALSE(stringArrayContainsAll({"a"}, {"a", "b"}));
  EXPECT_FALSE(stringArrayContainsAll({}, {"a"}));
  EXPECT_FALSE(stringArrayContainsAll({"ab"}, {"a"}));
}

struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

// A certificate that only carries a subject.
std::unique_ptr<X509, CertDeleter> WithSubject(const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::unique_ptr<X509, CertDeleter> c(X509_new());
  // The name belongs to the certificate and is changed in place; it must not be freed separately.
  X509_NAME* n = X509_get_subject_name(c.get());
  for (const auto& [type, value] : attrs) {
    // The first -1 lets OpenSSL measure the string, the second appends at the end, and 0 starts a
    // new component. The subject thus keeps the order of attrs, and repeated types stay separate
    // entries.
    X509_NAME_add_entry_by_txt(n, type.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  return c;
}

secsh::PKIXName Expect(const std::string& text) {
  // Slash separates the attributes and backslash escapes a slash inside a value. A text that does
  // not parse throws, so a typing error in a test case cannot pass as an empty expectation.
  auto n = secsh::ParsePKIXName(text, "/", "\\");
  if (!n) throw std::runtime_error(n.error().Text());
  return *n;
}

TEST(ClientCertValidator, ChainsAndFieldRules) {
  auto leaf = WithSubject({{"C", "DE"}, {"O", "Example"}, {"O", "Other"}, {"OU", "a/b"}, {"CN", "host1"}});
  // The OU value a/b is printed with its slash escaped, as a\/b, so it cannot be read as two
  // attributes. The expected names below use the same escape.
  const std::string subject = "C=DE/O=Example/O=Other/OU=a\\/b/CN=host1";
  // Holds plain pointers, so leaf has to stay alive as long as chain is used.
  auto chain = std::vector<std::vector<X509*>>{{leaf.get()}};

  // No chain at all is accepted whatever the expected name, whereas a chain without any
  // certificate, on the next line, is an error.
  EXPECT_FALSE(clientCertValidator({}, Expect("CN=anything")));
  EXPECT_EQ(clientCertValidator({{}}, Expect("CN=host1")).Text(), "invalid certificate chain");

  struct Case {
    std::string expected;
    std::string error;  // empty: accepted
  };
  // Matching ignores case for O, OU and C but not for CN. OU=a is refused because a/b counts as
  // one value, and C=FR/CN=other reports the common name although the country is listed first.
  const std::vector<Case> cases = {
      {"CN=host1", ""},
      {"CN=Host1", "common name mismatch: certificate subject '" + subject + "' not allowed"},
      {"O=example", ""},
      {"O=OTHER/O=example/C=de", ""},
      {"OU=A\\/B", ""},
      {"OU=a", "organizational unit mismatch: certificate subject '" + subject + "' not allowed"},
      {"O=Example/O=Third", "organization mismatch: certificate subject '" + subject + "' not allowed"},
      {"serialNumber=1", "serial number mismatch: certificate subject '" + subject + "' not allowed"},
      {"L=Munich", "locality mismatch: certificate subject '" + subject + "' not allowed"},
      {"C=FR/CN=other", "common name mismatch: certificate subject '" + subject + "' not allowed"},
      {"2.5.4.42=Given", ""},  // attributes outside the checked fields play no part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Error e = clientCertValidator(chain, Expect(c.expected));
    EXPECT_EQ(e.Text(), c.error);
    if (e) {
      // the subject text is kept as the wrapped cause
      EXPECT_EQ(e.Cause().Text(), "certificate subject '" + subject + "' not allowed");
    }
  }
}

TEST(ClientCertValidator, SingleValuedFieldsMustHaveOneValueInTheCertificate) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string expected;
    std::string error;  // empty: accepted
  };
  // With CN=deploy expected, two common names are refused in either order and even when both equal
  // the expected value. The count matters only for a field the policy names, and O may repeat as
  // long as the wanted value is among its values.
  const std::vector<Case> cases = {
      {{{"CN", "evil"}, {"CN", "deploy"}},
       "CN=deploy",
       "common name mismatch: certificate subject 'CN=evil/CN=deploy' not allowed"},
      {{{"CN", "deploy"}, {"CN", "evil"}},
       "CN=deploy",
       "common name mismatch: certificate subject 'CN=deploy/CN=evil' not allowed"},
      {{{"CN", "deploy"}, {"CN", "deploy"}},
       "CN=deploy",
       "common name mismatch: certificate subject 'CN=deploy/CN=deploy' not allowed"},
      {{{"serialNumber", "1"}, {"serialNumber", "2"}, {"CN", "deploy"}},
       "serialNumber=2",
       "serial number mismatch: certificate subject 'serialNumber=1/serialNumber=2/CN=deploy' not allowed"},
      // not named by the policy: not checked
      {{{"CN", "a"}, {"CN", "b"}, {"O", "Example"}}, "O=Example", ""},
      // list fields may have several values
      {{{"O", "a"}, {"O", "b"}, {"CN", "deploy"}}, "CN=deploy/O=b", ""},
  };
  for (const Case& c : cases) {
    // Several rows expect the same CN=deploy, so the error text is added to tell them apart in a
    // failure report.
    SCOPED_TRACE(c.expected + " " + c.error);
    auto leaf = WithSubject(c.attrs);
    EXPECT_EQ(clientCertValidator({{leaf.get()}}, Expect(c.expected)).Text(), c.error);
  }
}

}  // namespace
}  // namespace orv::https
