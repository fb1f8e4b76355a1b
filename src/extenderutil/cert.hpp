// Certificate enrolment: the agent's certificate and key files, the check of
// the stored certificate at start-up, and the one pending certificate signing
// request that exactly one server connection sends in its registration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "misc/error.hpp"
#include "platform/asio.hpp"
#include "misc/mutex.hpp"
#include "platform/clock.hpp"
#include "secsh/x509.hpp"

namespace orv::extenderutil {

// Labels of the agent's certificates (first part of the subject's OU).
inline constexpr std::string_view kCertLabelExtender = "Orvane Extender";
inline constexpr std::string_view kCertLabelCarrier = "Orvane Carrier";

// One element of the server's CA list (JSON).
struct ApiCA {
  std::string ID;               // "id"
  std::string GroupID;          // "group_id"
  std::string Type;             // "type"
  int64_t Size = 0;             // "size"
  std::string PublicKey;        // "public_key"
  std::string Comment;          // "comment" (omitted when empty)
  std::string PublicKeyString;  // "public_key_string"
  std::string X509Certificate;  // "x509_certificate": standard base64 of the DER certificate (omitted when empty)
};

// Decodes the CA list body: a JSON array of ApiCA (null reads as empty).
Result<std::vector<ApiCA>> DecodeApiCAs(std::string_view json);

// The response to one GET. A transport failure (no response) is the error of
// the Result instead; a failure while reading the body of a response that did
// arrive is `bodyError`.
struct HttpGetResult {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;
  Error bodyError;
};
// One GET of an absolute URL.
using HttpGetter = std::function<awaitable<Result<HttpGetResult>>(const std::string& url)>;
// Makes the getter used by CheckCertificateValidity: no proxy, TLS 1.2 at
// least, the certificates of `trustAnchorPEM` (only those) as roots,
// verification off when `insecure`, `timeout` for the whole request.
using HttpGetterFactory =
    std::function<HttpGetter(const std::string& trustAnchorPEM, bool insecure, std::chrono::seconds timeout)>;

// Whether the private key of the PEM file `keyFile` belongs to `cert` (read
// from `certFile`, named in the error): "cannot read private key '<file>'",
// "certificate '<file>' does not match private key '<file>'", or the read
// error.
Error CheckKeyMatches(X509* cert, const std::string& certFile, const std::string& keyFile);

// The OU the agent's certificate must carry: label + " " + agent name when
// the host name is known and at most 64 bytes long, else the label alone;
// longer than 64 bytes, it is cut to its first 61 bytes followed by "...".
std::string ExpectedCertificateOU(std::string_view label, std::string_view agentName);

// The subject of a new certificate: "OU=<label> <agent name>/CN=<host name>"
// when the host name is known and at most 64 bytes long, else
// "OU=<label>/CN=<agent name>", parsed with separator "/" and escape "\".
Result<secsh::PKIXName> NewCertificateSubject(std::string_view label, std::string_view agentName);

// Paths of the agent's certificate and key and the pending CSR. One per
// start-up attempt; it must outlive every call and coroutine using it.
class CertContext {
 public:
  CertContext(std::string certFileName, std::string keyFileName);
  ~CertContext();
  CertContext(const CertContext&) = delete;
  CertContext& operator=(const CertContext&) = delete;

  // Set at construction, never changed.
  const std::string CertFileName;
  const std::string KeyFileName;

  // Makes a 2048-bit RSA key and a CSR for `subject` (nullptr: "invalid
  // certificate subject name") with `altNames` as subject alternative names,
  // and keeps both in memory as the pending CSR. Blocks for the key
  // generation: call it at start-up, not on an I/O thread.
  Error RequestCertificate(const secsh::PKIXName* subject, const std::vector<std::string>& altNames);

  // The CSR to send, or "". The first caller after RequestCertificate gets the
  // CSR; a caller that comes later, while the certificate has not been
  // written, is suspended (no thread blocks) until WriteCertificate has run
  // and then gets "". Resumes on the caller's own executor.
  awaitable<std::string> GetCSR();

  // Stores the pending key (mode 0600, before any byte is written) and then
  // the issued certificate (mode 0644), each replacing its file atomically,
  // then releases every waiting GetCSR. `ca` is accepted and not stored. File
  // errors are fatal.
  void WriteCertificate(std::string_view cert, std::string_view ca);

  // Checks the stored certificate: that the key file's key belongs to it,
  // subject OU, validity period, not
  // self-signed, issued by a CA of the server's CA list (fetched from
  // `caListURL` trusting only `trustAnchorPEM`, the server's certificate not
  // verified when `insecure`), not revoked by its CRL. Returns no error when
  // it is good, else why not.
  awaitable<Error> CheckCertificateValidity(std::string caListURL, std::string trustAnchorPEM, std::string agentName,
                                            std::string label, bool insecure);

  // Process-wide source of the HTTP getter for CheckCertificateValidity.
  static void SetHttpGetterFactory(HttpGetterFactory factory);

  // The end of validity of the certificate last checked or written, once
  // one has been.
  std::optional<platform::TimePoint> NotAfter() const;

  // For tests: whether a CSR is pending (not yet handed out) and how many
  // GetCSR callers are suspended.
  bool HasPendingCSR() const;
  size_t WaitingForTesting() const;

 private:
  struct Waiter;
  void releaseWaitersLocked(std::vector<std::shared_ptr<Waiter>>& out) REQUIRES(m_);

  mutable misc::Mutex m_;
  bool certCreated_ GUARDED_BY(m_) = false;
  bool certRequested_ GUARDED_BY(m_) = false;
  std::string csr_ GUARDED_BY(m_);
  std::string key_ GUARDED_BY(m_);
  std::vector<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(m_);
  std::optional<platform::TimePoint> notAfter_ GUARDED_BY(m_);
};

}  // namespace orv::extenderutil
