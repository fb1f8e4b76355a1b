/*
 * Enrols and validates an agent's X.509 certificate. RequestCertificate makes an RSA key and a CSR
 * and keeps both in memory, GetCSR gives the CSR to one caller and lets later ones wait, and
 * WriteCertificate puts key and certificate on disk and wakes them. CheckCertificateValidity reads
 * the files back and tests key, subject OU, dates, issuer and revocation, stopping at the first
 * failure. The enrolment state of a CertContext is guarded by its m_. The HTTP getter factory is
 * shared by the whole process and has to be set before a validation can reach the network.
 */
#include "extenderutil/cert.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "extenderutil/localnames.hpp"
#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/strings.hpp"
#include "netx/url.hpp"
#include "misc/mutex.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "secsh/asymmetric_rsa.hpp"
#include "secsh/pkcs8.hpp"

namespace orv::extenderutil {
namespace {

// The cast drops the fraction: 1.9 s after the epoch gives 1.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

constexpr int kKeyBits = 2048;
// A host name goes into the subject's CN; one longer than this counts as unknown, and the agent
// name takes its place.
constexpr size_t kMaxHostnameLen = 64;
constexpr size_t kMaxOULen = 64;
// Passed to the getter factory, so it applies to the CA list and the CRL requests alike.
constexpr std::chrono::seconds kFetchTimeout{10};

// ---- the HTTP getter factory ----

struct GetterFactory {
  misc::Mutex m;
  // Empty until SetHttpGetterFactory is called; validation then stops with "no HTTP client".
  HttpGetterFactory f GUARDED_BY(m);
};
GetterFactory& factory() {
  // A function-local static is built on first use, under the language's thread-safe
  // initialisation, so no other static object can see it before it exists.
  static GetterFactory g;
  return g;
}

// ---- the CA list and CRLs ----

struct CA {
  // Identifies the CA within the list and becomes a path segment of the fallback CRL URL.
  std::string id;
  secsh::X509Ptr cert;
};

struct CrlDeleter {
  void operator()(X509_CRL* c) const noexcept { X509_CRL_free(c); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlDeleter>;

// The DER encoding of a name as it appears in the certificate.
std::string_view rawName(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  // The view points into memory owned by the name, so it must not outlive the certificate. A null
  // name or a failed encoding gives an empty view.
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return {};
  return {reinterpret_cast<const char*>(der), len};
}

// Whether `cert` carries a valid signature by the key of `signer`.
bool signedBy(X509* cert, X509* signer) {
  EVP_PKEY* key = X509_get0_pubkey(signer);
  const bool ok = key != nullptr && X509_verify(cert, key) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue; they are dropped so that a
  // later error text does not pick them up.
  ERR_clear_error();
  return ok;
}

bool sameRawName(const X509_NAME* a, const X509_NAME* b) {
  const std::string_view ra = rawName(a);
  // Compares encoded bytes, not text: the same words in two different ASN.1 string types do not
  // match. Empty or unreadable names match nothing, not even each other.
  return !ra.empty() && ra == rawName(b);
}

awaitable<Result<std::vector<CA>>> fetchCAList(const HttpGetter& get, const std::string& url) {
  auto res = co_await get(url);
  if (!res) co_return Errorf("failed to get ca certs: %v", res.error());
  // The body error is tested before the status, so a broken transfer is reported as such whatever
  // the status was.
  if (res->bodyError) co_return Errorf("failed to read ca certs body: %v", res->bodyError);
  if (res->status != 200) co_return Errorf("failed to get ca cert: %s", res->statusLine);
  std::vector<CA> out;
  // An empty body is an empty list, not a decoding error; the caller then reports that no CA
  // certificate is available.
  if (res->body.empty()) co_return out;
  auto list = DecodeApiCAs(res->body);
  if (!list) co_return Errorf("failed to decode ca certs: %v", list.error());
  for (const ApiCA& a : *list) {
    // One bad entry fails the whole list, even if another entry is the issuer being looked for.
    auto der = misc::Base64Decode(a.X509Certificate);
    if (!der) co_return Errorf("failed to decode ca certs: %v", der.error());
    auto cert = secsh::ParseX509DERCertificate(*der);
    if (!cert) co_return Errorf("failed to decode ca certs: %v", cert.error());
    // The list is keyed by id: a later entry replaces an earlier one.
    auto it = std::find_if(out.begin(), out.end(), [&](const CA& c) { return c.id == a.ID; });
    if (it != out.end()) {
      // The replaced entry keeps its place: ids a, b, a give a, b, with a holding the third
      // certificate.
      it->cert = std::move(*cert);
    } else {
      out.push_back({a.ID, std::move(*cert)});
    }
  }
  co_return out;
}

awaitable<Result<CrlPtr>> fetchCRL(const HttpGetter& get, const std::string& url) {
  auto res = co_await get(url);
  if (!res) co_return Errorf("failed to fetch CRL: %v", res.error());
  if (res->bodyError) co_return Errorf("failed to read body: %v", res->bodyError);
  if (res->status != 200) co_return Errorf("failed to fetch CRL: %s", res->statusLine);
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(res->body.data());
  const auto* end = p + res->body.size();
  // d2i_X509_CRL moves p past the bytes it consumed, which is why end is computed first and the
  // two are compared below.
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(res->body.size())));
  if (!crl) co_return Errorf("failed to decode CRL: %v", secsh::OpenSSLErrorText("malformed CRL"));
  if (p != end) co_return Errorf("failed to decode CRL: %v", "trailing data after CRL");
  co_return crl;
}

// The URIs of the certificate's CRL distribution points, in order.
std::vector<std::string> crlDistributionPoints(X509* cert) {
  std::vector<std::string> out;
  // Null covers both a missing extension and one that cannot be decoded; either way the list is
  // empty and the caller goes on to its fallback URL.
  auto* dps = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  ERR_clear_error();
  if (dps == nullptr) return out;
  for (int i = 0; i < sk_DIST_POINT_num(dps); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
    // Type 0 is a full name, a list of general names. The other form is a name relative to the CRL
    // issuer and holds no URI; reading fullname from it would misread the union.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, k);
      if (g->type != GEN_URI) continue;
      const ASN1_IA5STRING* s = g->d.uniformResourceIdentifier;
      // The length is passed explicitly because an ASN.1 string may contain NUL bytes.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  CRL_DIST_POINTS_free(dps);
  return out;
}

Error checkFailed(std::string_view text) { return Errorf("cannot validate certificate: %v", text); }

// ---- key files ----

// Replaces `path` with `data` atomically: a temporary file in the same
// directory, created with mode 0600 and then given `mode`, written, flushed to
// disk and renamed over `path`; then the directory is flushed. A crash leaves
// the old file or the new one (and at worst a stray temporary file), never a
// part-written one. Failures are fatal.
void replaceFileOrDie(const std::string& path, std::string_view data, mode_t mode, const char* createFatal,
                      const char* writeFatal) {
  // mkostemp overwrites the six X's in place, so tmp afterwards holds the real file name. Staying
  // in the target's directory keeps the rename within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) logging::Fatalf(createFatal, path, misc::PathError("open", path, errno));
  auto fail = [&](const char* fatal, const char* op) {
    // close and unlink may change errno, so it is saved before the clean-up.
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    logging::Fatalf(fatal, path, misc::PathError(op, path, e));
  };
  // fchmod is not subject to the umask, so a mode of 0644 comes out exactly, which a mode given at
  // creation would not guarantee.
  if (::fchmod(fd, mode) != 0) fail(createFatal, "chmod");
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(writeFatal, "write");
    }
    // write may take only part of the data: if 1000 of 1700 bytes are taken, the next round writes
    // the other 700.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Must come before the rename; otherwise a crash could leave the final name pointing at contents
  // that never reached the disk.
  if (::fsync(fd) != 0) fail(writeFatal, "sync");
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    logging::Fatalf(writeFatal, path, misc::PathError("rename", path, e));
  }
  const size_t slash = path.rfind('/');
  // "a.pem" gives ".", "/a.pem" gives "/", and "/etc/x/a.pem" gives "/etc/x".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a directory that cannot be opened or flushed is not
  // treated as fatal.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

// Returns an empty Error when the key file holds the private half of the certificate's public key.
// An unreadable file, an unparsable key and a mismatch each give their own error.
Error CheckKeyMatches(X509* cert, const std::string& certFile, const std::string& keyFile) {
  auto pem = misc::ReadFile(keyFile);
  if (!pem) return pem.error();
  // The BIO reads straight from pem without copying it, so pem may be wiped only after BIO_free.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(pem->data(), pem->size());
  Error err;
  if (key == nullptr) {
    err = Errorf("cannot read private key '%s'", keyFile);
  } else if (X509_check_private_key(cert, key) != 1) {
    err = Errorf("certificate '%s' does not match private key '%s'", certFile, keyFile);
  }
  EVP_PKEY_free(key);
  // The outcome is already in err; clearing the queue keeps a failed parse or comparison from
  // showing up in a later OpenSSL error text.
  ERR_clear_error();
  return err;
}

// ---- CA list JSON ----

Result<std::vector<ApiCA>> DecodeApiCAs(std::string_view text) {
  nlohmann::json doc;
  // The parser reports bad input by throwing; the exception is turned into an Error here so that
  // callers deal with one kind of failure.
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Errorf("%s", e.what());
  }
  std::vector<ApiCA> out;
  // A JSON null counts as an empty list; any other value that is not an array is an error.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Errorf("cannot decode JSON %s as a list of CAs", doc.type_name());
  for (const auto& el : doc) {
    ApiCA ca;
    // A null element still takes a place in the result, as an ApiCA with default fields.
    if (el.is_null()) {
      out.push_back(std::move(ca));
      continue;
    }
    if (!el.is_object()) return Errorf("cannot decode JSON %s as a CA", el.type_name());
    auto str = [&el](const char* key, std::string& dst) -> Error {
      auto it = el.find(key);
      // An absent or null member leaves the field at its default; only a value of the wrong type
      // is an error. Members not named below are ignored.
      if (it == el.end() || it->is_null()) return {};
      if (!it->is_string()) return Errorf("cannot decode JSON %s as CA field %q of type string", it->type_name(), key);
      dst = it->get<std::string>();
      return {};
    };
    // The pointers refer to ca's own fields, so they must be used before ca is moved into out.
    for (auto [key, dst] : {std::pair<const char*, std::string*>{"id", &ca.ID},
                            {"group_id", &ca.GroupID},
                            {"type", &ca.Type},
                            {"public_key", &ca.PublicKey},
                            {"comment", &ca.Comment},
                            {"public_key_string", &ca.PublicKeyString},
                            {"x509_certificate", &ca.X509Certificate}}) {
      if (Error e = str(key, *dst)) return e;
    }
    if (auto it = el.find("size"); it != el.end() && !it->is_null()) {
      // A number written with a fraction is refused even when it is whole: 2048 passes, 2048.0
      // does not.
      if (!it->is_number_integer()) {
        return Errorf("cannot decode JSON %s as CA field %q of type integer", it->type_name(), "size");
      }
      ca.Size = it->get<int64_t>();
    }
    out.push_back(std::move(ca));
  }
  return out;
}

// ---- subject rule ----

namespace {
// The host name when it is known and at most 64 bytes long.
std::optional<std::string> usableHostname() {
  auto h = Hostname();
  if (!h || h->size() > kMaxHostnameLen) return std::nullopt;
  return *h;
}
}  // namespace

// Must build the OU by the same rule as NewCertificateSubject. Label "ssh" and agent "node1" give
// "ssh node1" when the host name is usable and "ssh" when it is not. If that changes between
// enrolment and validation, the OU no longer matches.
std::string ExpectedCertificateOU(std::string_view label, std::string_view agentName) {
  std::string ou(label);
  if (usableHostname()) ou.append(" ").append(agentName);
  // A 70-byte OU becomes its first 61 bytes plus "...", 64 in all. NewCertificateSubject passes
  // the OU on in full; the shortening is applied to the expected value only.
  if (ou.size() > kMaxOULen) ou = ou.substr(0, kMaxOULen - 3) + "...";
  return ou;
}

// The agent name is always in the subject: after the label in the OU when the CN holds the host
// name, otherwise as the CN itself.
Result<secsh::PKIXName> NewCertificateSubject(std::string_view label, std::string_view agentName) {
  std::string ou(label);
  std::string cn(agentName);
  if (auto host = usableHostname()) {
    ou.append(" ").append(agentName);
    cn = *host;
  }
  return secsh::ParsePKIXName(Sprintf("OU=%s/CN=%s", ou, cn), "/", "\\");
}

// ---- CertContext ----

struct CertContext::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : released(ex, 1) {}
  // Room for one signal lets WriteCertificate send before the waiter has started to receive, so a
  // wake-up between GetCSR's unlock and its await is kept. The concurrent kind is needed because
  // the sender may run on another thread.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> released;
};

CertContext::CertContext(std::string certFileName, std::string keyFileName)
    : CertFileName(std::move(certFileName)), KeyFileName(std::move(keyFileName)) {}

// key_ still holds the private key in PEM form if no certificate was ever written.
CertContext::~CertContext() { OPENSSL_cleanse(key_.data(), key_.size()); }

void CertContext::SetHttpGetterFactory(HttpGetterFactory f) {
  GetterFactory& g = factory();
  misc::MutexLock lk(g.m);
  g.f = std::move(f);
}

// Comes first in an enrolment: GetCSR and WriteCertificate use the csr_ and key_ stored here. On
// failure the stored pair stays as it was.
Error CertContext::RequestCertificate(const secsh::PKIXName* subject, const std::vector<std::string>& altNames) {
  if (subject == nullptr) return Errorf("invalid certificate subject name");
  auto key = secsh::GenerateRsaKey(kKeyBits);
  if (!key) return key.error();
  auto keyPEM = secsh::MarshalPKCS8PrivateKey(key->get());
  if (!keyPEM) return Errorf("Failed to pem encode asymmetric key");
  auto csr = secsh::CreateCertificateRequestPEM(*subject, altNames, key->get());
  if (!csr) {
    OPENSSL_cleanse(keyPEM->data(), keyPEM->size());
    return csr.error();
  }
  // Taken only now, so that the slow key generation does not block other users of the context. CSR
  // and key are replaced under one lock because they belong together.
  misc::MutexLock lk(m_);
  OPENSSL_cleanse(key_.data(), key_.size());
  csr_ = std::move(*csr);
  key_ = std::move(*keyPEM);
  return {};
}

// The first caller after RequestCertificate gets the CSR and is expected to have it signed. Later
// callers get an empty string: at once if the certificate exists, otherwise after WriteCertificate
// has released them. With no CSR stored, the result is empty and certRequested_ stays unset.
awaitable<std::string> CertContext::GetCSR() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  std::string csr;
  {
    misc::MutexLock lk(m_);
    if (certRequested_) {
      if (!certCreated_) {
        // Registered under the same lock that saw certCreated_ unset, so WriteCertificate cannot
        // finish in between and miss this waiter.
        waiter = std::make_shared<Waiter>(ex);
        waiters_.push_back(waiter);
      }
    } else if (!csr_.empty()) {
      certRequested_ = true;
      csr = csr_;
    }
  }
  if (!csr.empty()) co_return csr;
  if (waiter) {
    // Runs with m_ released; holding a mutex across a suspension would block WriteCertificate,
    // which needs it to send the signal.
    auto [ec] = co_await waiter->released.async_receive(use_nothrow);
    if (ec) {
      // Cancelled while waiting: forget the waiter.
      misc::MutexLock lk(m_);
      // Does nothing if WriteCertificate has already taken the waiter off the list.
      std::erase(waiters_, waiter);
    }
  }
  co_return std::string();
}

// Called with m_ held. It hands the waiters to the caller, who signals them after unlocking.
void CertContext::releaseWaitersLocked(std::vector<std::shared_ptr<Waiter>>& out) {
  out.insert(out.end(), waiters_.begin(), waiters_.end());
  waiters_.clear();
}

// Needs the key_ that RequestCertificate stored. The first call writes both files; later calls
// leave them alone and only release waiters. m_ is held during the disk writes, so the other
// methods block until they are done.
void CertContext::WriteCertificate(std::string_view cert, std::string_view /*ca*/) {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    misc::MutexLock lk(m_);
    if (certCreated_) {
      logging::HalcorTrace(5, "Certificate already created");
    } else {
      // The key first: a crash between the two leaves a new key with the old
      // certificate (or none), which start-up finds not to match and enrols
      // again, rather than a certificate whose key is gone.
      replaceFileOrDie(KeyFileName, key_, 0600, "Failed to create private key file '%s': %v",
                       "Failed to write private key to file '%s': %v");
      replaceFileOrDie(CertFileName, cert, 0644, "Failed to create certificate file '%s': %v",
                       "Failed to write certificate to file '%s': %v");
      if (auto parsed = secsh::ParseX509PEMCertificate(cert)) {
        if (auto end = secsh::ASN1TimeToTimePoint(X509_get0_notAfter(parsed->get()))) {
          metrics::CertificateExpiry().With({CertFileName}).Set(unixSeconds(*end));
          notAfter_ = *end;
        }
      }
      certCreated_ = true;
      // The key is on disk now; its copy in memory is no longer needed.
      OPENSSL_cleanse(key_.data(), key_.size());
      key_.clear();
    }
    releaseWaitersLocked(wake);
  }
  // Sent after the unlock, so a woken coroutine does not run straight into a held m_. The shared
  // pointers in wake keep each channel alive even if its waiter has since been cancelled.
  for (const auto& w : wake) w->released.try_send(boost::system::error_code());
}

std::optional<platform::TimePoint> CertContext::NotAfter() const {
  misc::MutexLock lk(m_);
  return notAfter_;
}

bool CertContext::HasPendingCSR() const {
  misc::MutexLock lk(m_);
  // Turns false as soon as GetCSR has handed the CSR out, even though the certificate may not have
  // arrived yet.
  return !certRequested_ && !csr_.empty();
}

size_t CertContext::WaitingForTesting() const {
  misc::MutexLock lk(m_);
  return waiters_.size();
}

awaitable<Error> CertContext::CheckCertificateValidity(std::string caListURL, std::string trustAnchorPEM,
                                                       std::string agentName, std::string label, bool insecure) {
  logging::Debugf("Validating %s", CertFileName);
  auto pem = misc::ReadFile(CertFileName);
  if (!pem) co_return pem.error();
  auto parsed = secsh::ParseX509PEMCertificate(*pem);
  if (!parsed) co_return parsed.error();
  // Owned by parsed, which has to stay alive until the coroutine ends.
  X509* cert = parsed->get();

  // The key pair: a certificate without its key is of no use.
  if (Error e = CheckKeyMatches(cert, CertFileName, KeyFileName)) co_return e;

  // Subject OU.
  const std::vector<std::string> ous = secsh::FromX509Name(X509_get_subject_name(cert)).OrganizationalUnit();
  if (ous.empty()) co_return Errorf("cannot validate certificate : %v", "subject OU is not provided");
  const std::string expected = ExpectedCertificateOU(label, agentName);
  // Only the first OU is compared; any further ones are ignored.
  if (ous.front() != expected) {
    co_return Errorf("cannot validate certificate : %v",
                     Sprintf("OU mismatch. Expected: %q, Got: %q", expected, ous.front()));
  }

  // Validity period.
  const platform::TimePoint now = platform::Now();
  auto notBefore = secsh::ASN1TimeToTimePoint(X509_get0_notBefore(cert));
  if (!notBefore) co_return notBefore.error();
  auto notAfter = secsh::ASN1TimeToTimePoint(X509_get0_notAfter(cert));
  if (!notAfter) co_return notAfter.error();
  if (now < *notBefore) co_return Errorf("certificate is not yet valid");
  // Published before the expiry test, so an expired certificate still shows its end date in the
  // metric and in NotAfter.
  metrics::CertificateExpiry().With({CertFileName}).Set(unixSeconds(*notAfter));
  {
    misc::MutexLock lk(m_);
    notAfter_ = *notAfter;
  }
  if (now > *notAfter) co_return Errorf("certificate has expired");

  // Self-signed.
  if (sameRawName(X509_get_subject_name(cert), X509_get_issuer_name(cert)) && signedBy(cert, cert)) {
    co_return Errorf("certificate is self signed");
  }

  // The server's CA list, fetched trusting the anchor only.
  if (secsh::ParseX509PEMCertificates(trustAnchorPEM).empty()) {
    co_return Errorf("cannot validate certificate: no trust anchors");
  }
  HttpGetterFactory makeGetter;
  {
    GetterFactory& g = factory();
    misc::MutexLock lk(g.m);
    // Copied so that the factory is called without the lock; a concurrent SetHttpGetterFactory
    // then affects later validations only.
    makeGetter = g.f;
  }
  HttpGetter get = makeGetter ? makeGetter(trustAnchorPEM, insecure, kFetchTimeout) : HttpGetter();
  if (!get) co_return checkFailed("no HTTP client");

  auto cas = co_await fetchCAList(get, caListURL);
  if (!cas) co_return Errorf("cannot validate certificate: %v", cas.error());

  // Points into cas, which must stay unchanged for as long as issuer is used.
  const CA* issuer = nullptr;
  for (const CA& ca : *cas) {
    // Several CAs can carry the same name, for instance after a key change, so the signature
    // decides between them.
    if (sameRawName(X509_get_subject_name(ca.cert.get()), X509_get_issuer_name(cert)) &&
        signedBy(cert, ca.cert.get())) {
      issuer = &ca;
      break;
    }
  }
  if (issuer == nullptr) co_return checkFailed("no CA certificate available");

  // CRL: the last distribution point fetched, unless one fails.
  CrlPtr crl;
  for (const std::string& point : crlDistributionPoints(cert)) {
    auto u = boost::urls::parse_uri(point);
    // Points that do not parse or use another scheme, such as ldap, are skipped and do not count
    // as failures.
    if (!u) continue;
    const std::string scheme = misc::ToLowerASCII(u->scheme());
    if (scheme != "http" && scheme != "https") continue;
    auto fetched = co_await fetchCRL(get, point);
    if (!fetched && scheme == "http") {
      // u is only a view of point; the scheme can be changed only in a url that owns its text.
      boost::urls::url secure(*u);
      secure.set_scheme("https");
      const std::string secureURL(secure.buffer());
      fetched = co_await fetchCRL(get, secureURL);
    }
    if (!fetched) {
      logging::Errorf("%s", fetched.error().Text());
      // Drops a CRL from an earlier point as well: if the first succeeds and the second fails, the
      // CA's own URL below is tried instead.
      crl.reset();
      break;
    }
    crl = std::move(*fetched);
  }
  if (!crl) {
    // Escaping keeps the id within one path segment: a list at /cas and the id "7" give
    // /cas/7/crl.
    auto fallback = netx::JoinPath(caListURL, {netx::PathEscape(issuer->id), "crl"});
    if (fallback) {
      auto fetched = co_await fetchCRL(get, *fallback);
      if (fetched) crl = std::move(*fetched);
    }
    // Without a CRL the certificate is rejected; the revocation check is not skipped.
    if (!crl) co_return Errorf("certificate validation failed: no CRL available");
  }

  // The error queue belongs to the thread, and there is no suspension from here until the text is
  // read, so the message describes this verification.
  ERR_clear_error();
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer->cert.get());
  if (issuerKey == nullptr || X509_CRL_verify(crl.get(), issuerKey) != 1) {
    const std::string why = secsh::OpenSSLErrorText("signature verification failed");
    co_return Errorf("certificate validation failed: %v", Errorf("failed to check CRL: %v", why));
  }
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  // A CRL without entries may give a null stack, whose count is -1, so the loop does not run.
  // Serial numbers are unique only per issuer, so the comparison relies on the CRL having been
  // verified with the issuer's key.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), serial) == 0) {
      co_return Errorf("certificate validation failed: %v", "certificate has been revoked");
    }
  }
  co_return Error();
}

}  // namespace orv::extenderutil
