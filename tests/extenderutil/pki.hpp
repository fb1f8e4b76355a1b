// Test certificates made with the openssl command-line program, once per test
// process: three CAs, a set of agent certificates and CRLs; and a fake HTTP
// getter that serves CA lists and CRLs by URL.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "extenderutil/cert.hpp"
#include "misc/error.hpp"
#include "testsupport.hpp"

namespace orv::extenderutil::testing {

// The shared test helpers, under the names these tests use.
using testsupport::ReadFileOrEmpty;
using testsupport::Shell;
using testsupport::TempDir;
using testsupport::WriteFile;

struct TestCA {
  std::filesystem::path dir;
  std::string certPath, keyPath;
  std::string pem;  // certificate, PEM
  std::string der;  // certificate, DER
};

// The agent certificates (PEM) of the test PKI, all for the subject
// "OU=Orvane Extender agent1/CN=testhost" unless the name says otherwise:
//   good         issued by ca, no CRL distribution point
//   revoked      issued by ca, revoked in crlMain and crlAll
//   expired      valid 2020-01-01 .. 2020-01-02
//   notyet       valid 2099-01-01 .. 2099-12-31
//   selfsigned   self-signed
//   noou         "CN=testhost"
//   wrongou      "OU=Orvane Extender other/CN=testhost"
//   labelonly    "OU=Orvane Extender/CN=agent1"
//   longou       OU = first 61 bytes of "Orvane Extender " + kLongAgentName, then "..."
//   otherissued  issued by the other CA
//   httpdp       CRL distribution point "http://crl.test/ca.crl"
//   multidp      CRL distribution points "ldap://ldap.test/crl", "http://[bad",
//                "https://crl.test/first.crl", "https://crl.test/second.crl";
//                revoked in crlAll only
struct TestPKI {
  std::filesystem::path dir;
  TestCA ca;        // "CN=Test CA"
  TestCA impostor;  // "CN=Test CA" as well, with another key
  TestCA other;     // "CN=Other CA"
  std::string leafKeyPath;
  std::map<std::string, std::string> certs;
  // CRLs in DER.
  std::string crlEmpty;     // by ca, nothing revoked
  std::string crlMain;      // by ca, revokes "revoked"
  std::string crlAll;       // by ca, revokes "revoked" and "multidp"
  std::string crlImpostor;  // by impostor (issuer name of ca, wrong key)
  std::string crlOther;     // by other
};
inline constexpr const char* kLongAgentName = "agent-with-a-rather-long-name-0123456789-0123456789-0123456789";

// The test PKI, made on first use; removed when the process ends.
const TestPKI& PKI();

// A CA list body with the given (id, DER certificate) entries.
std::string CAListJSON(const std::vector<std::pair<std::string, std::string>>& cas);

// Serves fixed responses by URL and records every URL asked for. A URL
// without a route answers "404 Not Found".
class FakeServer {
 public:
  struct Response {
    Error transport;
    int status = 200;
    std::string statusLine = "200 OK";
    std::string body;
    Error bodyError;
  };
  static Response Ok(std::string body) { return Response{Error(), 200, "200 OK", std::move(body), Error()}; }
  static Response Status(int code, std::string line) { return Response{Error(), code, std::move(line), "", Error()}; }
  static Response Fail(std::string text) { return Response{Error::New(std::move(text)), 0, "", "", Error()}; }

  void Route(const std::string& url, Response r);
  std::vector<std::string> Calls() const;
  HttpGetter Getter();

 private:
  mutable std::mutex m_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> calls_;
};

// Runs `a` to completion on a private single-threaded io_context.
template <class T>
T RunCoroutine(awaitable<T> a) {
  asio::io_context io(1);
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace orv::extenderutil::testing
