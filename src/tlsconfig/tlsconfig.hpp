// The agent's client TLS settings, from "tls.trust_anchors_file",
// "tls.append_to_system_trust_anchors" and "tls.insecure".
#pragma once

#include <cstdint>
#include <string>

#include "misc/error.hpp"
#include "netx/tls.hpp"

namespace orv::tlsconfig {

// A client TLS configuration: TLS 1.2 at least, key-exchange groups in the
// order of `Groups`, `Roots` as trust anchors, server-certificate
// verification off exactly when `InsecureSkipVerify`.
struct ClientConfig {
  netx::X509StorePtr Roots;
  bool InsecureSkipVerify = false;
  int MinVersion = 0x0303;  // TLS 1.2
  std::string Groups = "P-521:X25519:P-384:P-256";
};

Result<ClientConfig> Get();
// "tls.max_conns_per_host", default 64.
int64_t GetMaxConnsPerHost();

}  // namespace orv::tlsconfig
