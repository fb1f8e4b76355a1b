#include "tlsconfig/tlsconfig.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>


#include "config/config.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"

namespace orv::tlsconfig {

Result<ClientConfig> Get() {
  const std::string bundle = config::GetStringWithDefault("tls.trust_anchors_file", "");
  const bool append = config::GetBoolWithDefault("tls.append_to_system_trust_anchors", false);
  const bool insecure = config::GetBoolWithDefault("tls.insecure", false);
  logging::Debugf("TLS: insecure=%v bundle=%s", insecure, bundle);

  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreDeleter());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();
    return Error::New("failed to load system trust store");
  }
  if (!bundle.empty()) {
    auto data = misc::ReadFile(bundle);
    if (!data) {
      logging::Errorf("Cannot open tls.trust_anchors_file: %s", data.error());
    } else {
      if (!append) store.reset(X509_STORE_new(), X509StoreDeleter());
      const std::string& pem = *data;
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      int added = 0;
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
        X509_free(cert);
      }
      BIO_free(bio);
      ERR_clear_error();
      if (added == 0) return Error::New("failed to parse cert");
    }
  }
  ClientConfig c;
  c.Roots = std::move(store);
  c.InsecureSkipVerify = insecure;
  return c;
}

int64_t GetMaxConnsPerHost() {
  const int64_t n = config::GetIntWithDefault("tls.max_conns_per_host", 64);
  logging::HalcorTrace(5, "Max conns per host: %d", n);
  return n;
}

}  // namespace orv::tlsconfig
