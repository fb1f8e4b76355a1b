// The agent's client TLS settings ("tls.trust_anchors_file",
// "tls.append_to_system_trust_anchors", "tls.insecure",
// "tls.max_conns_per_host") and the client configuration made of them.
#pragma once

#include <cstdint>
#include <string>

#include "misc/error.hpp"
#include "netx/tls.hpp"

namespace orv::tlsconfig {

// The settings as the program read them.
struct ClientSettings {
  std::string trustAnchorsFile;             // PEM bundle; empty: the system's anchors
  bool appendToSystemTrustAnchors = false;  // the bundle is added to the system's anchors
  bool insecure = false;                    // server certificates are not verified
  int64_t maxConnsPerHost = 0;              // requests per host at a time; 0: no limit
};

// A client TLS configuration: TLS 1.2 at least, key-exchange groups in the
// order of `Groups`, `Roots` as trust anchors, server-certificate
// verification off exactly when `InsecureSkipVerify`.
struct ClientConfig {
  netx::X509StorePtr Roots;
  bool InsecureSkipVerify = false;
  int MinVersion = 0x0303;  // TLS 1.2
  std::string Groups = "P-521:X25519:P-384:P-256";
};

Result<ClientConfig> Get(const ClientSettings& s);
// s.maxConnsPerHost, traced.
int64_t GetMaxConnsPerHost(const ClientSettings& s);

}  // namespace orv::tlsconfig
