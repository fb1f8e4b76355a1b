/*
 * Serves HTTPS until the server ends or its certificate runs out. ListenAndServeTLS checks the
 * certificate, then the key, then the TLS and client settings, and only after that binds the
 * address and starts watchExpiry alongside Serve. The two coroutines share a Watch: the watcher
 * marks the expiry and shuts the server down, and the serving side wakes the watcher when serving
 * ends and reads the mark to choose the error it returns. File reads and the bind go through
 * RunBlocking because they can block.
 */
#include "https/https.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <ctime>
#include <mutex>

#include "config/config.hpp"
#include "https/subject.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "misc/stdlog.hpp"
#include "netx/tls.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "secsh/pem.hpp"
#include "secsh/x509.hpp"

namespace orv::https {
namespace {
using namespace asio::experimental::awaitable_operators;

// Longer waits are cut to this (a not-after time in the year 9999 would not
// fit the clock's duration type); the watcher is simply never due before.
constexpr auto kMaxValidityWait = std::chrono::hours(24 * 365 * 100);

// Checks that the key file's key belongs to `cert`, the certificate file's
// first certificate. The cause texts are those of the TLS library of the
// agent.
Error checkKeyPair(X509* cert, const std::string& keyPEM) {
  secsh::BioPtr kb = secsh::NewMemoryBIO(keyPEM);
  // With no passphrase callback, OpenSSL's default would prompt for an encrypted key. The caller
  // has therefore already required the first block to be of type "PRIVATE KEY".
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr;
  Error err;
  if (key == nullptr) {
    err = Error::New("tls: failed to parse private key");
  } else if (X509_check_private_key(cert, key) != 1) {
    err = Error::New("tls: private key does not match public key");
  }
  // Freeing a null key does nothing, so the success and failure paths can share this cleanup.
  EVP_PKEY_free(key);
  // OpenSSL keeps its errors in a per-thread queue; entries left here could be taken for the cause
  // of a later, unrelated failure.
  ERR_clear_error();
  return err;
}

// The client trust anchors of "restapi.client_trust_anchors_file".
Result<netx::X509StorePtr> getClientTrustAnchorPool(const std::string& file) {
  if (file.empty()) return Error::New("trust anchors file unspecified");
  auto pem = misc::ReadFile(file);
  if (!pem) return pem.error();
  int added = 0;
  netx::X509StorePtr pool = netx::StoreFromPEM(*pem, &added);
  // A readable file without a usable certificate is refused at startup, rather than giving a pool
  // that no client certificate could chain to.
  if (added == 0) return Error::New("failed to parse cert");
  return pool;
}

// What the expiry watcher and the serving task share.
struct Watch {
  // The timer starts at the far end of time, so a wait on it stays pending until serving ends and
  // moves its expiry.
  explicit Watch(asio::any_io_executor ex) : strand(ex), served(strand, asio::steady_timer::time_point::max()) {}
  // Declared before served, which is constructed from it: members are initialised in declaration
  // order. The watcher runs on this strand too, so its use of the timer never overlaps with the
  // wake-up posted there.
  asio::strand<asio::any_io_executor> strand;
  // Expires (is moved to the distant past) when serving has ended.
  asio::steady_timer served;
  // Needed besides the strand because the serving coroutine reads expired from outside it.
  misc::Mutex m;
  bool expired GUARDED_BY(m) = false;
};

awaitable<void> watchExpiry(std::shared_ptr<Watch> w, std::shared_ptr<netx::HttpServer> srv,
                            platform::Duration validity) {
  // Whichever ends first cancels the other. Only a sleep that finished with true counts as expiry;
  // a wake-up through served or a sleep that returned false ends the watcher quietly.
  auto r = co_await (platform::Sleep(validity) || w->served.async_wait(use_nothrow));
  if (r.index() != 0 || !std::get<0>(r)) co_return;
  {
    misc::MutexLock lk(w->m);
    // Set before Shutdown, because Serve may return as soon as the shutdown starts and the serving
    // side must then already see the mark.
    w->expired = true;
  }
  srv->Shutdown();
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // The time is cut to whole seconds and broken down in UTC whatever the local time zone, which is
  // what lets the format carry a fixed "+0000 UTC".
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

awaitable<Error> ListenAndServeTLS(std::string listenAddress, std::string certFile, std::string keyFile,
                                   ListenerSettings settings, netx::HttpHandler handler, netx::HttpServerLimits limits,
                                   std::function<void()> listening) {
  if (listenAddress.empty()) co_return Errorf("missing https listen address");
  if (certFile.empty()) co_return Errorf("missing certificate file");
  if (keyFile.empty()) co_return Errorf("missing private key file");

  // The certificate.
  auto certPEM = co_await platform::RunBlocking([&certFile] { return misc::ReadFile(certFile); });
  if (!certPEM) co_return Errorf("failed to read certificate from '%s': %v", certFile, certPEM.error());
  auto block = secsh::DecodePEMBlock(*certPEM);
  if (!block) co_return Errorf("failed to decode certificate from '%s'", certFile);
  if (block->Type != "CERTIFICATE") co_return Errorf("invalid certificate '%s'", certFile);
  auto cert = secsh::ParseX509DERCertificate(block->Bytes);
  if (!cert) co_return Errorf("failed to parse certificate from '%s'", certFile);
  auto expiry = secsh::ASN1TimeToTimePoint(X509_get0_notAfter(cert->get()));
  if (!expiry) co_return Errorf("failed to parse certificate from '%s'", certFile);
  const std::string expiryText = FormatTime(*expiry);
  const auto validity = *expiry - platform::Now();
  // A certificate that ends at exactly this moment still passes; the wait is then zero and the
  // watcher closes the server right away.
  if (validity < platform::TimePoint::duration::zero()) {
    co_return Errorf("certificate '%s' has expired %v", certFile, expiryText);
  }

  // The key: an unencrypted PKCS #8 block.
  auto keyPEM = co_await platform::RunBlocking([&keyFile] { return misc::ReadFile(keyFile); });
  if (!keyPEM) co_return Errorf("failed to read private key from '%s': %v", keyFile, keyPEM.error());
  auto keyBlock = secsh::DecodePEMBlock(*keyPEM);
  if (!keyBlock) co_return Errorf("failed to decode key from '%s'", keyFile);
  if (keyBlock->Type != "PRIVATE KEY") co_return Errorf("invalid private key '%s'", keyFile);
  if (Error e = checkKeyPair(cert->get(), *keyPEM)) {
    co_return Errorf("failed to decode certificate '%s' or private key '%s': %v", certFile, keyFile, e);
  }

  // TLS settings.
  netx::TlsServerOptions tlsOpts;
  // The whole file is handed on, not just the first block checked above, so further certificates
  // in it reach the TLS setup too.
  tlsOpts.certPEM = *certPEM;
  tlsOpts.keyPEM = *keyPEM;
  tlsOpts.minVersion = TLS1_2_VERSION;
  if (settings.minVersion == "1.3") {
    logging::Debugf("Using TLS 1.3");
    tlsOpts.minVersion = TLS1_3_VERSION;
  }
  tlsOpts.cipherSuites = config::CipherSuiteCodes(settings.cipherSuites);

  if (settings.clientCertAuthRequired) {
    const std::string anchorsFile = settings.clientTrustAnchorsFile;
    auto pool = co_await platform::RunBlocking([&anchorsFile] { return getClientTrustAnchorPool(anchorsFile); });
    if (!pool) co_return pool.error();
    // Parsed before listening, so a malformed name stops the start instead of failing handshakes
    // later. The separator and escape are the same pair clientCertValidator prints subjects with.
    auto expected = secsh::ParsePKIXName(settings.clientCertSubjectName, "/", "\\");
    if (!expected) co_return Errorf("invalid restapi.client_cert_subject_name: %w", expected.error());
    tlsOpts.clientRoots = *pool;
    // The subject is captured by value because the callback is used long after this block has
    // ended.
    tlsOpts.verifyClient = [subject = *expected](STACK_OF(X509) * chain) -> Error {
      std::vector<X509*> certs;
      // The pointers are borrowed from the chain and must not be freed here. A null chain leaves
      // the list empty.
      for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) certs.push_back(sk_X509_value(chain, i));
      // The braces make one chain out of certs. An empty list thus arrives as one empty chain,
      // which the validator refuses, and not as "no chains", which it would accept.
      return clientCertValidator({certs}, subject);
    };
  }
  auto ctx = netx::MakeServerContext(tlsOpts);
  if (!ctx) co_return ctx.error();

  netx::HttpServerOptions opts;
  opts.tls = *ctx;
  opts.limits = limits;
  // connection-level errors go to the standard log writer, whatever the
  // console switch says
  opts.logError = [](const std::string& line) { misc::StdLog(line, misc::kPrioErr); };
  // a host name is looked up with a blocking call
  auto srv = co_await platform::RunBlocking(
      [&] { return netx::HttpServer::Listen(listenAddress, std::move(opts), std::move(handler)); });
  if (!srv) co_return srv.error();
  if (listening) listening();

  // Shared ownership, because the detached watcher and the posted wake-up can outlive this call.
  auto watch = std::make_shared<Watch>(co_await asio::this_coro::executor);
  // A certificate valid for another 150 years gives a wait of 100 years; one valid for 90 days
  // gives 90 days.
  const platform::Duration wait = std::min<platform::Duration>(std::chrono::duration_cast<platform::Duration>(validity),
                                                               kMaxValidityWait);
  asio::co_spawn(watch->strand, watchExpiry(watch, *srv, wait), orv::detached);

  Error served = co_await (*srv)->Serve();
  // wake the watcher (the timer is touched only on its strand)
  asio::post(watch->strand, [watch] { watch->served.expires_at(asio::steady_timer::time_point::min()); });

  bool expired;
  {
    misc::MutexLock lk(watch->m);
    expired = watch->expired;
  }
  // The expiry takes precedence over whatever Serve returned, since the shutdown it caused is the
  // real reason for the end.
  if (expired) co_return Errorf("certificate '%s' has expired %v, https server closed", certFile, expiryText);
  if (!served) served = Error::New("http: Server closed");
  co_return served;
}

}  // namespace orv::https
