// Test helpers for TLS tests: certificates with chosen validity periods,
// reading a certificate's not-after time, running command-line clients, and
// waiting for a port to listen.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "misc/process.hpp"

namespace orv::testing {

// Makes, reads and waits on what a TLS test needs. `IssueWithValidity` signs a leaf with an
// existing CA and returns the paths of the two files it wrote, and `NotAfterOf` reads back the end
// of such a certificate's validity. `RunClient` starts a client and hands back its result, while
// `Eventually` polls a condition such as `Listening` until it holds or time runs out. The
// functions share no state beyond the files they are given.
inline std::chrono::system_clock::time_point NotAfterOf(const std::string& certFile) {
  FILE* f = std::fopen(certFile.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + certFile);
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!c) throw std::runtime_error("cannot parse " + certFile);
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(c), &tm);
  X509_free(c);
  // The certificate's time is in UTC, so `timegm` converts it; `mktime` would shift the result by
  // the host's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Writes <dir>/<name>.crt and <dir>/<name>.key: a certificate for
// 127.0.0.1 and localhost valid from `notBefore` to `notAfter`, signed by the
// CA of `caCert`/`caKey`, with a P-256 key in PKCS #8.
inline std::pair<std::string, std::string> IssueWithValidity(const std::string& dir, const std::string& name,
                                                             const std::string& caCert, const std::string& caKey,
                                                             std::time_t notBefore, std::time_t notAfter) {
  FILE* f = std::fopen(caCert.c_str(), "r");
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(caKey.c_str(), "r");
  EVP_PKEY* caPriv = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!ca || !caPriv) throw std::runtime_error("cannot load the test CA");

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that may carry the extension
  // added below.
  X509_set_version(c, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial number stays positive in eight DER bytes, without a leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_NAME* subj = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer has to equal the CA's subject, or a client cannot build the chain.
  X509_set_issuer_name(c, X509_get_subject_name(ca));
  ASN1_TIME_set(X509_getm_notBefore(c), notBefore);
  ASN1_TIME_set(X509_getm_notAfter(c), notAfter);
  X509_set_pubkey(c, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca, c, nullptr, nullptr, 0);
  // A client that connects by address matches the IP entry and one that uses the name matches the
  // DNS entry, so both are needed.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(c, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(c, caPriv, EVP_sha256());

  const std::string crt = dir + "/" + name + ".crt", keyFile = dir + "/" + name + ".key";
  f = std::fopen(crt.c_str(), "w");
  PEM_write_X509(f, c);
  std::fclose(f);
  f = std::fopen(keyFile.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_PKCS8PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(c);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(caPriv);
  return {crt, keyFile};
}

// Runs a command-line client (bounded to 20 s).
inline misc::ProcessResult RunClient(const std::vector<std::string>& argv, const std::string& input = "") {
  misc::ProcessOptions o;
  o.timeout = std::chrono::seconds(20);
  o.input = input;
  return misc::RunProcess(argv, o);
}

// Whether something listens on TCP port `port` (any address), from
// /proc/net/tcp and /proc/net/tcp6.
inline bool Listening(int port) {
  char want[8];
  // The kernel prints ports as four upper-case hex digits: 443 becomes "01BB".
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string sl, local, remote, st;
      s >> sl >> local >> remote >> st;
      const size_t colon = local.rfind(':');
      // State 0A is TCP_LISTEN; connections that merely use the same local port have other states.
      if (colon != std::string::npos && local.substr(colon + 1) == want && st == "0A") return true;
    }
  }
  return false;
}

// Waits (real time, bounded) until `pred` holds.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The deadline is looked at only after `pred` has failed, so `pred` runs at least once, even
    // with a zero timeout.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orv::testing
