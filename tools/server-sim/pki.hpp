// OpenSSL work of the simulated server: its CA and TLS certificate, signing
// the agents' certificate requests, CRLs and the facts the CA list shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server-sim/serversim.hpp"

namespace orv::serversim::pki {

struct Signed {
  std::string pem;
  std::string serialHex;
  std::string subject;  // "OU=.../CN=..."
};

// Signs the PEM certificate request with the CA: the request's subject and
// subject alternative names, a random serial, valid for 30 days. The request's
// own signature must verify.
Result<Signed> SignCSR(const PKI& pki, std::string_view csrPEM, const std::vector<std::string>& crlDistributionPoints);

// A DER CRL signed by the CA that revokes the given serials (hexadecimal).
Result<std::string> MakeCRL(const PKI& pki, const std::vector<std::string>& serialsHex);

// The DER form of the first certificate of `pem`.
Result<std::string> CertDER(std::string_view pem);

struct KeyInfo {
  std::string type;  // "RSA", "EC", ...
  int bits = 0;
  std::string spkiBase64;  // the public key, DER SubjectPublicKeyInfo in base64
  std::string publicPEM;   // the public key in PEM
};
Result<KeyInfo> CertKeyInfo(std::string_view certPEM);

// Standard base64 with padding.
std::string Base64(std::string_view data);

}  // namespace orv::serversim::pki
