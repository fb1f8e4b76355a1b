// The agent's client TLS settings, from "tls.trust_anchors_file",
// "tls.append_to_system_trust_anchors" and "tls.insecure".
#pragma once

#include <memory>
#include <string>

#include <openssl/x509_vfy.h>

#include "misc/error.hpp"

namespace orv::tlsconfig {

struct X509StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// A client TLS configuration: TLS 1.2 at least, key-exchange groups in the
// order of `Groups`, `Roots` as trust anchors, server-certificate
// verification off exactly when `InsecureSkipVerify`.
struct ClientConfig {
  std::shared_ptr<X509_STORE> Roots;
  bool InsecureSkipVerify = false;
  int MinVersion = 0x0303;  // TLS 1.2
  std::string Groups = "P-521:X25519:P-384:P-256";
};

Result<ClientConfig> Get();
// "tls.max_conns_per_host", default 64.
int64_t GetMaxConnsPerHost();

}  // namespace orv::tlsconfig
