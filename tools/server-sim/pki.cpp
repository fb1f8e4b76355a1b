/*
 * Creates, loads and stores the simulated server's keys and certificates, and signs agents'
 * certificates and CRLs with its CA. Data crosses the function borders as PEM or DER strings: each
 * call parses what it needs into OpenSSL objects, held by the unique_ptr aliases below, and
 * renders the result back into a string. Certificates are built in a fixed order: newCert fills
 * the common fields, addExt adds the extensions, and X509_sign comes last because the signature
 * covers everything before it. No parsed key or certificate is kept between calls. OpenSSL
 * failures reach the caller as an Error whose text comes from sslErr.
 */
#include "server-sim/pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "misc/file.hpp"
#include "misc/format.hpp"

namespace orv::serversim {
namespace {

// The free function is a template argument, so the deleter holds no data and a pointer alias stays
// as small as a raw pointer. F must return void, which is why BioPtr uses BIO_free_all and not
// BIO_free, which returns int.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;

// Takes the oldest entry of this thread's OpenSSL error queue, usually the root cause, and clears
// the rest so that a later failure doesn't report a stale reason. With an empty queue the result
// is just `what`.
std::string sslErr(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string out(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// The BIO reads the caller's bytes in place, without a copy, so the text behind `s` must outlive
// it.
BioPtr memBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string bioText(BIO* b) {
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, so the text has to be copied before the BIO is
  // freed.
  const long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Result<X509Ptr> readCert(std::string_view pem) {
  auto b = memBio(pem);
  // The PEM reader skips text ahead of the block it looks for and stops after one block, so a
  // bundle yields its first certificate.
  X509Ptr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return Error::New(sslErr("read certificate"));
  return c;
}

Result<KeyPtr> readKey(std::string_view pem) {
  auto b = memBio(pem);
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return Error::New(sslErr("read private key"));
  return k;
}

std::string certPEM(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return bioText(b.get());
}

std::string keyPEM(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, which lets readKey load it again without a
  // passphrase.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

// A random positive 127-bit serial.
Error setRandomSerial(X509* c) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error::New(sslErr("random serial"));
  // The two masks keep the first byte between 0x01 and 0x7f, so the serial is neither zero nor
  // shorter than 16 bytes: 0x80 becomes 0x00 and then 0x01, 0xfe becomes 0x7e and then 0x7f.
  raw[0] &= 0x7f;
  raw[0] |= 0x01;
  BnPtr bn(BN_bin2bn(raw, sizeof raw, nullptr));
  // X509_get_serialNumber returns the certificate's own integer, so the conversion writes straight
  // into the certificate.
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c))) return Error::New(sslErr("serial"));
  return {};
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies the certificates
// for computed values: "hash" digests the subject's public key and "keyid:always" copies the
// issuer's key identifier. So the subject's key must be set, and the issuer must already carry its
// identifier, before such a call.
Error addExt(X509* subject, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return Error::New(sslErr(Sprintf("extension %s=%s", OBJ_nid2sn(nid), value)));
  // X509_add_ext stores a copy and -1 appends it, so the local extension is freed whether or not
  // this succeeds.
  const int ok = X509_add_ext(subject, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return Error::New(sslErr("add extension"));
  return {};
}

// Returns an unsigned certificate with the fields that CA, server and agent certificates share;
// the caller still has to add extensions and sign it.
Result<X509Ptr> newCert(EVP_PKEY* pub, X509_NAME* subject, X509_NAME* issuer, long days) {
  X509Ptr c(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!c || !X509_set_version(c.get(), 2)) return Error::New(sslErr("new certificate"));
  if (Error e = setRandomSerial(c.get())) return e;
  // Validity starts five minutes in the past, so a peer whose clock runs slightly behind still
  // accepts a fresh certificate. The end is counted from now: 30 days are 30 * 86400 = 2592000
  // seconds.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -300);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 86400L);
  if (!X509_set_subject_name(c.get(), subject) || !X509_set_issuer_name(c.get(), issuer) ||
      !X509_set_pubkey(c.get(), pub)) {
    return Error::New(sslErr("certificate fields"));
  }
  return c;
}

NamePtr makeName(const std::vector<std::pair<std::string, std::string>>& parts) {
  NamePtr n(X509_NAME_new());
  for (const auto& [k, v] : parts) {
    // The first -1 takes the length from the terminating NUL, the second appends the entry, and
    // the 0 gives it a relative name of its own, so the parts keep their order.
    X509_NAME_add_entry_by_txt(n.get(), k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                               -1, 0);
  }
  return n;
}

// "OU=a/CN=b": short names and UTF-8 values in the name's order.
std::string oneLine(const X509_NAME* name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    unsigned char* utf8 = nullptr;
    // The call allocates the UTF-8 buffer. On failure it returns a negative length and the entry
    // comes out as "CN=" with no value.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (!out.empty()) out += '/';
    out += nid != NID_undef ? OBJ_nid2sn(nid) : "?";
    out += '=';
    if (n > 0) out.append(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string serialHex(X509* c) {
  BnPtr bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(c), nullptr));
  // The digits are upper case, in the form that BN_hex2bn reads in MakeCRL, so this string can be
  // handed back unchanged to revoke the certificate.
  char* h = BN_bn2hex(bn.get());
  std::string out = h ? h : "";
  OPENSSL_free(h);
  return out;
}

Error writeFile(const std::string& path, const std::string& data, mode_t mode) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Errorf("create %s: cannot write", path);
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  std::fclose(f);
  ::chmod(path.c_str(), mode);
  if (!ok) return Errorf("write %s failed", path);
  return {};
}

}  // namespace

Result<PKI> GeneratePKI() {
  PKI out;
  KeyPtr caKey(EVP_RSA_gen(2048));
  KeyPtr srvKey(EVP_RSA_gen(2048));
  if (!caKey || !srvKey) return Error::New(sslErr("generate RSA key"));
  auto caName = makeName({{"O", "Orvane server-sim"}, {"CN", "server-sim CA"}});
  // Subject and issuer are the same name and the key signs itself, which makes this a self-signed
  // root.
  auto ca = newCert(caKey.get(), caName.get(), caName.get(), 365);
  if (!ca) return ca.error();
  // The key usage allows what SignCSR and MakeCRL do with this key. The subject key identifier
  // must be in place before the server certificate below refers to it.
  for (auto [nid, v] : std::vector<std::pair<int, std::string>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                                {NID_subject_key_identifier, "hash"}}) {
    if (Error e = addExt(ca->get(), ca->get(), nid, v)) return e;
  }
  if (X509_sign(ca->get(), caKey.get(), EVP_sha256()) <= 0) return Error::New(sslErr("sign CA"));

  auto srvName = makeName({{"O", "Orvane server-sim"}, {"CN", "localhost"}});
  // The issuer is copied from the finished CA certificate, because verifiers link the two by
  // comparing these names.
  auto srv = newCert(srvKey.get(), srvName.get(), X509_get_subject_name(ca->get()), 30);
  if (!srv) return srv.error();
  // Clients match the address they dial against the alternative names, so both loopback addresses
  // and localhost are listed. "IP:::1" is the prefix "IP:" followed by the address "::1".
  for (auto [nid, v] :
       std::vector<std::pair<int, std::string>>{{NID_basic_constraints, "critical,CA:FALSE"},
                                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                                {NID_ext_key_usage, "serverAuth"},
                                                {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                                {NID_authority_key_identifier, "keyid:always"}}) {
    if (Error e = addExt(srv->get(), ca->get(), nid, v)) return e;
  }
  if (X509_sign(srv->get(), caKey.get(), EVP_sha256()) <= 0) return Error::New(sslErr("sign server certificate"));

  out.caCertPEM = certPEM(ca->get());
  out.caKeyPEM = keyPEM(caKey.get());
  out.serverCertPEM = certPEM(srv->get());
  out.serverKeyPEM = keyPEM(srvKey.get());
  return out;
}

// Only reads the files; the PEM text is not parsed here, so a malformed file shows up where it is
// first used. With an empty caKeyPath the CA key stays empty, and SignCSR and MakeCRL then return
// an error.
Result<PKI> LoadPKI(const std::string& certPath, const std::string& keyPath, const std::string& caPath,
                    const std::string& caKeyPath) {
  PKI out;
  auto c = misc::ReadFile(certPath);
  if (!c) return c.error();
  auto k = misc::ReadFile(keyPath);
  if (!k) return k.error();
  auto ca = misc::ReadFile(caPath);
  if (!ca) return ca.error();
  out.serverCertPEM = *c;
  out.serverKeyPEM = *k;
  out.caCertPEM = *ca;
  if (!caKeyPath.empty()) {
    auto ck = misc::ReadFile(caKeyPath);
    if (!ck) return ck.error();
    out.caKeyPEM = *ck;
  }
  return out;
}

// The directory must exist, since opening a file for writing doesn't create it. The first failure
// ends the call and leaves the files written so far. In an empty directory, server.key coming last
// means that a run cut short leaves a set which main treats as missing and generates anew.
Error WritePKI(const PKI& p, const std::string& dir) {
  if (Error e = writeFile(dir + "/ca.crt", p.caCertPEM, 0644)) return e;
  if (!p.caKeyPEM.empty()) {
    if (Error e = writeFile(dir + "/ca.key", p.caKeyPEM, 0600)) return e;
  }
  if (Error e = writeFile(dir + "/server.crt", p.serverCertPEM, 0644)) return e;
  return writeFile(dir + "/server.key", p.serverKeyPEM, 0600);
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xaf gives index 10, 'a', and then index 15, 'f'. The 32 digest
    // bytes become 64 lower-case digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

namespace pki {

Result<Signed> SignCSR(const PKI& p, std::string_view csrPEM, const std::vector<std::string>& crlDPs) {
  if (p.caKeyPEM.empty()) return Error::New("the server has no CA key");
  auto ca = readCert(p.caCertPEM);
  if (!ca) return ca.error();
  auto caKey = readKey(p.caKeyPEM);
  if (!caKey) return caKey.error();
  auto b = memBio(csrPEM);
  ReqPtr req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) return Error::New(sslErr("read certificate request"));
  // The key is borrowed from the request, so `req` must live until newCert has stored it.
  // Verifying the request with its own key proves that the sender holds the private half.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) return Error::New(sslErr("certificate request signature"));

  auto c = newCert(pub, X509_REQ_get_subject_name(req.get()), X509_get_subject_name(ca->get()), 30);
  if (!c) return c.error();
  // the subject alternative names of the request
  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get())) {
    // Only the alternative names are taken over. Other requested extensions, such as CA:TRUE, are
    // dropped, and the server's own list below decides those.
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_subject_alt_name) X509_add_ext(c->get(), ext, -1);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  std::vector<std::pair<int, std::string>> exts{{NID_basic_constraints, "critical,CA:FALSE"},
                                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                                {NID_ext_key_usage, "serverAuth,clientAuth"},
                                                {NID_authority_key_identifier, "keyid:always"}};
  if (!crlDPs.empty()) {
    std::string v;
    // Two points u1 and u2 become "URI:u1,URI:u2". The comma is the separator of this syntax, so a
    // point must not contain one.
    for (const auto& u : crlDPs) v += (v.empty() ? "URI:" : ",URI:") + u;
    exts.emplace_back(NID_crl_distribution_points, v);
  }
  for (const auto& [nid, v] : exts) {
    if (Error e = addExt(c->get(), ca->get(), nid, v)) return e;
  }
  if (X509_sign(c->get(), caKey->get(), EVP_sha256()) <= 0) return Error::New(sslErr("sign certificate"));
  Signed out;
  out.pem = certPEM(c->get());
  out.serialHex = serialHex(c->get());
  out.subject = oneLine(X509_get_subject_name(c->get()));
  return out;
}

Result<std::string> MakeCRL(const PKI& p, const std::vector<std::string>& serials) {
  if (p.caKeyPEM.empty()) return Error::New("the server has no CA key");
  auto ca = readCert(p.caCertPEM);
  if (!ca) return ca.error();
  auto caKey = readKey(p.caKeyPEM);
  if (!caKey) return caKey.error();
  CrlPtr crl(X509_CRL_new());
  // As with certificates, the version counts from zero: 1 is a v2 CRL.
  if (!crl || !X509_CRL_set_version(crl.get(), 1) ||
      !X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca->get()))) {
    return Error::New(sslErr("new CRL"));
  }
  TimePtr now(ASN1_TIME_new());
  TimePtr next(ASN1_TIME_new());
  X509_gmtime_adj(now.get(), 0);
  X509_gmtime_adj(next.get(), 7 * 86400L);
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (const auto& hex : serials) {
    BIGNUM* raw = nullptr;
    // The result is the number of digits read, so text that starts with no hexadecimal digit gives
    // 0 and fails the whole CRL.
    if (!BN_hex2bn(&raw, hex.c_str())) return Errorf("bad serial %q", hex);
    BnPtr bn(raw);
    X509_REVOKED* r = X509_REVOKED_new();
    // The serial is copied into the entry and freed here, while the entry itself passes to the CRL
    // further down and must not be freed.
    ASN1_INTEGER* s = BN_to_ASN1_INTEGER(bn.get(), nullptr);
    X509_REVOKED_set_serialNumber(r, s);
    ASN1_INTEGER_free(s);
    X509_REVOKED_set_revocationDate(r, now.get());
    X509_CRL_add0_revoked(crl.get(), r);
  }
  // Orders the entries by serial; this has to come before signing, which covers the encoded list.
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), caKey->get(), EVP_sha256()) <= 0) return Error::New(sslErr("sign CRL"));
  unsigned char* der = nullptr;
  const int n = i2d_X509_CRL(crl.get(), &der);
  if (n <= 0) return Error::New(sslErr("encode CRL"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> CertDER(std::string_view pem) {
  auto c = readCert(pem);
  if (!c) return c.error();
  unsigned char* der = nullptr;
  // A null `der` makes OpenSSL allocate the output buffer, which is released once its bytes are
  // copied.
  const int n = i2d_X509(c->get(), &der);
  if (n <= 0) return Error::New(sslErr("encode certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<KeyInfo> CertKeyInfo(std::string_view pem) {
  auto c = readCert(pem);
  if (!c) return c.error();
  EVP_PKEY* k = X509_get0_pubkey(c->get());
  if (!k) return Error::New(sslErr("public key"));
  KeyInfo out;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: out.type = "RSA"; break;
    case EVP_PKEY_EC: out.type = "EC"; break;
    case EVP_PKEY_ED25519: out.type = "ED25519"; break;
    default: out.type = "unknown";
  }
  // For the 2048-bit keys of GeneratePKI this gives type "RSA" and 2048 bits.
  out.bits = EVP_PKEY_get_bits(k);
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(k, &der);
  if (n > 0) {
    out.spkiBase64 = Base64(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
  }
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(b.get(), k);
  out.publicPEM = bioText(b.get());
  return out;
}

std::string Base64(std::string_view data) {
  // Every started group of three bytes takes four characters, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * (7 / 3) + 1 = 9; the resize then drops the NUL
  // and leaves 8. Empty input ends as an empty string.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace pki
}  // namespace orv::serversim
