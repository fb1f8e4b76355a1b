// Distinguished names, certificate parsing, RSA keys, PKCS #8 and CSRs. The
// encodings are checked with the openssl command-line program, not only with
// our own parsers.
#include "secsh/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "secsh/asymmetric_rsa.hpp"
#include "secsh/pkcs8.hpp"
#include "testsupport.hpp"

namespace orv::secsh {
namespace {

using ::testing::HasSubstr;

using testsupport::ReadFileOrEmpty;
using testsupport::Shell;
using testsupport::TempDir;
using testsupport::WriteFile;

using Attrs = std::vector<AttributeTypeAndValue>;

}  // namespace
void PrintTo(const AttributeTypeAndValue& a, std::ostream* os) { *os << a.Type << "=" << a.Value; }
namespace {

// ---- ParsePKIXName / PKIXNameToString ----

struct ParseCase {
  std::string text;
  Attrs want;
};

TEST(ParsePKIXName, ValidTexts) {
  const std::vector<ParseCase> cases = {
      {"OU=Orvane Extender agent1/CN=host", {{"2.5.4.11", "Orvane Extender agent1"}, {"2.5.4.3", "host"}}},
      {"CN=a=b", {{"2.5.4.3", "a=b"}}},
      {"CN=", {{"2.5.4.3", ""}}},
      {"2.5.4.3=x/1.2.3.4=y", {{"2.5.4.3", "x"}, {"1.2.3.4", "y"}}},
      {"2.5.04.3=x", {{"2.5.4.3", "x"}}},
      {"1.4294967295=max", {{"1.4294967295", "max"}}},
      {"OU=a\\/b/CN=c", {{"2.5.4.11", "a/b"}, {"2.5.4.3", "c"}}},
      {"OU=a\\/b\\/c/CN=d\\/", {{"2.5.4.11", "a/b/c"}, {"2.5.4.3", "d/"}}},
      {"CN=a\\b", {{"2.5.4.3", "a\\b"}}},  // an escape not before a separator stays
      {"OU=x/OU=y/CN=z", {{"2.5.4.11", "x"}, {"2.5.4.11", "y"}, {"2.5.4.3", "z"}}},
  };
  for (const auto& c : cases) {
    auto n = ParsePKIXName(c.text, "/", "\\");
    ASSERT_TRUE(n) << c.text << ": " << n.error().Text();
    EXPECT_EQ(n->Names, c.want) << c.text;
  }
}

TEST(ParsePKIXName, EveryShortNameOfTheTable) {
  const std::vector<std::pair<std::string, std::string>> table = {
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
  };
  for (const auto& [shortName, oid] : table) {
    auto byName = ParsePKIXName(shortName + "=v", "/", "\\");
    ASSERT_TRUE(byName) << shortName;
    EXPECT_EQ(byName->Names, (Attrs{{oid, "v"}})) << shortName;
    // The dotted form prints with its short name.
    auto byOID = ParsePKIXName(oid + "=v", "/", "\\");
    ASSERT_TRUE(byOID) << oid;
    EXPECT_EQ(PKIXNameToString("/", "\\", *byOID), shortName + "=v");
  }
}

TEST(ParsePKIXName, InvalidTexts) {
  const std::vector<std::string> cases = {
      "",                // no attribute at all
      "CN",              // no "="
      "CN=a/OU",         // second attribute without "="
      "cn=x",            // short names are case-sensitive
      "Foo=x",           // unknown short name
      "=x",              // empty type
      " CN=x",           // blank in the type
      "2..5=x",          // empty OID component
      "2.5.=x",          //
      ".2.5=x",          //
      "2.5.x=x",         // not decimal
      "+1.2=x",          //
      "-1.2=x",          //
      "1.4294967296=x",  // component does not fit 32 bits
      "1.99999999999999999999=x",
      "OU=x/CN=a\\",  // ends with the escape: the last attribute would be lost
  };
  for (const auto& text : cases) {
    auto n = ParsePKIXName(text, "/", "\\");
    ASSERT_FALSE(n) << "accepted: " << text;
    EXPECT_EQ(n.error().Text(), "Invalid x509 dn string") << text;
  }
}

TEST(PKIXNameToString, RoundTripWithEscapedSeparator) {
  const std::string text = "OU=Orvane Extender a\\/b/CN=host.example/1.2.3.4=x\\/y\\/z";
  auto n = ParsePKIXName(text, "/", "\\");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->OrganizationalUnit(), std::vector<std::string>{"Orvane Extender a/b"});
  EXPECT_EQ(n->CommonName(), "host.example");
  EXPECT_EQ(n->Values("1.2.3.4"), std::vector<std::string>{"x/y/z"});
  EXPECT_EQ(PKIXNameToString("/", "\\", *n), text);
}

TEST(PKIXNameToString, OtherSeparatorAndUnknownIdentifiers) {
  PKIXName n;
  n.Names = {{"2.5.4.3", "a,b"}, {"1.3.6.1.4.1.99999.1", "c"}, {"2.5.4.11", "d"}};
  EXPECT_EQ(PKIXNameToString(",", "\\", n), "CN=a\\,b,1.3.6.1.4.1.99999.1=c,OU=d");
  auto back = ParsePKIXName("CN=a\\,b,1.3.6.1.4.1.99999.1=c,OU=d", ",", "\\");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
}

TEST(PKIXName, WellKnownFieldAccessors) {
  auto n = ParsePKIXName(
      "C=DE/C=AT/ST=Bavaria/L=Munich/streetAddress=Main St 1/postalCode=80331/O=Org/O=Org2/OU=u1/OU=u2/CN=first/"
      "CN=last/serialNumber=s1/serialNumber=s2",
      "/", "\\");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Country(), (std::vector<std::string>{"DE", "AT"}));
  EXPECT_EQ(n->Province(), std::vector<std::string>{"Bavaria"});
  EXPECT_EQ(n->Locality(), std::vector<std::string>{"Munich"});
  EXPECT_EQ(n->StreetAddress(), std::vector<std::string>{"Main St 1"});
  EXPECT_EQ(n->PostalCode(), std::vector<std::string>{"80331"});
  EXPECT_EQ(n->Organization(), (std::vector<std::string>{"Org", "Org2"}));
  EXPECT_EQ(n->OrganizationalUnit(), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(n->CommonName(), "last");
  EXPECT_EQ(n->SerialNumber(), "s2");
  PKIXName empty;
  EXPECT_EQ(empty.CommonName(), "");
  EXPECT_TRUE(empty.OrganizationalUnit().empty());
}

// ---- OpenSSL names ----

std::string Oneline(const X509_NAME* n) {
  char buf[1024];
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

TEST(ToX509Name, StandardOrderThenOthers) {
  auto n = ParsePKIXName(
      "GN=given/CN=c/OU=u1/serialNumber=s/O=o/C=US/ST=st/L=l/streetAddress=sa/postalCode=pc/OU=u2/title=t", "/", "\\");
  ASSERT_TRUE(n);
  auto x = ToX509Name(*n);
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(Oneline(x->get()),
            "/C=US/ST=st/L=l/street=sa/postalCode=pc/O=o/OU=u1/OU=u2/CN=c/serialNumber=s/GN=given/title=t");
  // One attribute per relative name.
  EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(x->get(), 7)), 7);
}

TEST(ToX509Name, StringTypesAndLimits) {
  const std::string longOU(100, 'o');  // beyond the usual 64-character bound
  PKIXName n;
  n.Names = {{"2.5.4.11", longOU}, {"2.5.4.3", "Grüße"}, {"2.5.4.10", "a@b"}};
  auto x = ToX509Name(n);
  ASSERT_TRUE(x) << x.error().Text();
  ASSERT_EQ(X509_NAME_entry_count(x->get()), 3);
  // Standard order: O, OU, CN.
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(x->get(), 0))), V_ASN1_UTF8STRING);  // '@'
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(x->get(), 1))), V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(x->get(), 2))), V_ASN1_UTF8STRING);
  const PKIXName back = FromX509Name(x->get());
  EXPECT_EQ(back.OrganizationalUnit(), std::vector<std::string>{longOU});
  EXPECT_EQ(back.CommonName(), "Grüße");
  EXPECT_EQ(back.Organization(), std::vector<std::string>{"a@b"});

  PKIXName bad;
  bad.Names = {{"2.5.4.3", "\xff\xfe"}};
  EXPECT_FALSE(ToX509Name(bad));
  PKIXName badOID;
  badOID.Names = {{"7", "x"}};  // parses as an identifier, but cannot be encoded
  EXPECT_FALSE(ToX509Name(badOID));
}

class CertFiles : public ::testing::Test {
 protected:
  TempDir dir;
  // A self-signed certificate made by openssl with the given subject.
  std::string MakeCert(const std::string& subj) {
    const auto r = Shell("openssl req -x509 -newkey rsa:2048 -nodes -utf8 -keyout '" + dir.file("k.pem") + "' -out '" +
                         dir.file("c.pem") + "' -days 2 -subj '" + subj + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    return ReadFileOrEmpty(dir.file("c.pem"));
  }
};

TEST_F(CertFiles, FromX509NameReadsSubjectsInOrder) {
  const std::string pem = MakeCert("/C=DE/O=Örg/OU=b/OU=a/CN=host 1/businessCategory=extra");
  auto cert = ParseX509PEMCertificate(pem);
  ASSERT_TRUE(cert) << cert.error().Text();
  const PKIXName n = FromX509Name(X509_get_subject_name(cert->get()));
  EXPECT_EQ(n.Names, (Attrs{{"2.5.4.6", "DE"},
                            {"2.5.4.10", "Örg"},
                            {"2.5.4.11", "b"},
                            {"2.5.4.11", "a"},
                            {"2.5.4.3", "host 1"},
                            {"2.5.4.15", "extra"}}));
  EXPECT_EQ(PKIXNameToString("/", "\\", n), "C=DE/O=Örg/OU=b/OU=a/CN=host 1/2.5.4.15=extra");
}

TEST_F(CertFiles, ParseX509PEMCertificate) {
  const std::string pem = MakeCert("/CN=pem test");
  const std::string key = ReadFileOrEmpty(dir.file("k.pem"));

  auto ok = ParseX509PEMCertificate("leading text\n" + pem + key);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(FromX509Name(X509_get_subject_name(ok->get())).CommonName(), "pem test");

  for (const std::string& notPem : {std::string(), std::string("just text"), key + pem}) {
    auto r = ParseX509PEMCertificate(notPem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "not in pem format");
  }

  // A CERTIFICATE block whose contents are not a certificate: the parser's error.
  const std::string junk = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  auto bad = ParseX509PEMCertificate(junk);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text(), "not in pem format");
  EXPECT_FALSE(bad.error().Text().empty());

  // Every certificate block of a bundle, other blocks skipped.
  const std::string second = MakeCert("/CN=second");
  EXPECT_EQ(ParseX509PEMCertificates(pem + key + junk + second).size(), 2u);
  EXPECT_TRUE(ParseX509PEMCertificates(key).empty());
}

// ---- keys ----

TEST(RsaKey, GeneratedKeyAsPKCS8) {
  TempDir dir;
  auto key = GenerateRsaKey(2048);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);

  auto pem = MarshalPKCS8PrivateKey(key->get());
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
  EXPECT_THAT(*pem, HasSubstr("-----END PRIVATE KEY-----"));
  WriteFile(dir.file("key.pem"), *pem);
  const auto check = Shell("openssl pkey -in '" + dir.file("key.pem") + "' -check -noout");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_THAT(check.out, HasSubstr("Key is valid"));

  auto back = ParsePKCS8PrivateKeyPEM(*pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back->get(), key->get()), 1);

  // A PKCS #1 block is not PKCS #8.
  const auto pkcs1 = Shell("openssl pkey -in '" + dir.file("key.pem") + "' -traditional");
  ASSERT_THAT(pkcs1.out, HasSubstr("BEGIN RSA PRIVATE KEY"));
  EXPECT_FALSE(ParsePKCS8PrivateKeyPEM(pkcs1.out));

  EXPECT_FALSE(GenerateRsaKey(0));
  EXPECT_FALSE(MarshalPKCS8PrivateKey(nullptr));
}

// ---- certificate signing requests ----

TEST(CertificateRequest, SubjectOrderSANsAndSignature) {
  TempDir dir;
  auto key = GenerateRsaKey(2048);
  ASSERT_TRUE(key);
  auto subject = ParsePKIXName("CN=host.example/OU=Orvane Extender agent\\/1", "/", "\\");
  ASSERT_TRUE(subject);
  const std::vector<std::string> sans = {"10.1.2.3",         "host.example", "fe80::1",
                                         "::ffff:192.0.2.7", "other",        "10.1.2.3"};
  auto csr = CreateCertificateRequestPEM(*subject, sans, key->get());
  ASSERT_TRUE(csr) << csr.error().Text();
  EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  WriteFile(dir.file("req.pem"), *csr);

  const auto r = Shell("openssl req -in '" + dir.file("req.pem") + "' -verify -noout -text");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("verify OK"));
  // OU is encoded first, whatever the order of the text.
  EXPECT_THAT(r.out, HasSubstr("Subject: OU = Orvane Extender agent/1, CN = host.example\n"));
  EXPECT_THAT(r.out, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(r.out, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(r.out, HasSubstr("X509v3 Subject Alternative Name: \n"
                               "                    IP Address:10.1.2.3, DNS:host.example, "
                               "IP Address:FE80:0:0:0:0:0:0:1, IP Address:192.0.2.7, DNS:other, "
                               "IP Address:10.1.2.3\n"));

  // Without alternative names there is no extension at all.
  auto bare = CreateCertificateRequestPEM(*subject, {}, key->get());
  ASSERT_TRUE(bare);
  WriteFile(dir.file("bare.pem"), *bare);
  const auto rb = Shell("openssl req -in '" + dir.file("bare.pem") + "' -verify -noout -text");
  ASSERT_EQ(rb.status, 0) << rb.out;
  EXPECT_THAT(rb.out, ::testing::Not(HasSubstr("Subject Alternative Name")));

  // A DNS name outside ASCII cannot be encoded.
  EXPECT_FALSE(CreateCertificateRequestPEM(*subject, {"bücher.example"}, key->get()));
}

}  // namespace
}  // namespace orv::secsh
