/*
 * Builds a small PKI on disk by running the openssl program through the shell, and answers HTTP
 * requests from a table of canned responses. The first PKI() call runs build(), which makes the CA
 * directories, signs certificates over one shared leaf key and reads the results back into
 * strings. Each CA directory's index.txt is the state that issue(), revoke() and crl() share, so
 * the order of those calls decides what a CRL lists. A failing command throws out of PKI().
 */
#include "pki.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace orv::extenderutil::testing {

namespace {

std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void must(const std::string& cmd) {
  const auto r = Shell(cmd);
  if (r.status != 0) throw std::runtime_error("command failed: " + cmd + "\n" + r.out);
}

// A CA directory usable by "openssl ca", with a self-signed CA certificate.
TestCA makeCA(const std::filesystem::path& dir, const std::string& subject) {
  std::filesystem::create_directories(dir / "new");
  WriteFile(dir / "index.txt", "");
  WriteFile(dir / "serial", "1000\n");
  WriteFile(dir / "crlnumber", "01\n");
  // openssl, not the shell, expands $dir in this file. With unique_subject = no, one CA can sign
  // several certificates for the same subject, as build() asks; with both policy fields optional,
  // a subject without an OU is accepted. The last three sections are picked through issue()'s ext
  // argument.
  WriteFile(dir / "ca.cnf",
            "[ ca ]\n"
            "default_ca = test_ca\n"
            "[ test_ca ]\n"
            "dir = " +
                dir.string() +
                "\n"
                "database = $dir/index.txt\n"
                "new_certs_dir = $dir/new\n"
                "serial = $dir/serial\n"
                "crlnumber = $dir/crlnumber\n"
                "certificate = $dir/ca.crt\n"
                "private_key = $dir/ca.key\n"
                "default_md = sha256\n"
                "default_days = 30\n"
                "default_crl_days = 30\n"
                "policy = any_policy\n"
                "unique_subject = no\n"
                "[ any_policy ]\n"
                "organizationalUnitName = optional\n"
                "commonName = optional\n"
                "[ plain ]\n"
                "basicConstraints = CA:FALSE\n"
                "[ httpdp ]\n"
                "basicConstraints = CA:FALSE\n"
                "crlDistributionPoints = URI:http://crl.test/ca.crl\n"
                "[ multidp ]\n"
                "basicConstraints = CA:FALSE\n"
                "crlDistributionPoints = URI:ldap://ldap.test/crl, URI:http://[bad, URI:https://crl.test/first.crl, "
                "URI:https://crl.test/second.crl\n");
  TestCA ca;
  ca.dir = dir;
  ca.certPath = (dir / "ca.crt").string();
  ca.keyPath = (dir / "ca.key").string();
  must("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q(ca.keyPath) + " -out " + q(ca.certPath) +
       " -days 30 -subj '" + subject + "'");
  must("openssl x509 -in " + q(ca.certPath) + " -outform DER -out " + q(dir / "ca.der"));
  ca.pem = ReadFileOrEmpty(ca.certPath);
  ca.der = ReadFileOrEmpty(dir / "ca.der");
  return ca;
}

std::string cnf(const TestCA& ca) { return q(ca.dir / "ca.cnf"); }

// The name becomes the file name that revoke() looks up later, and ext names a section of ca.cnf.
// The dates go into the command as they are; when empty, the 30 days of default_days apply.
std::string issue(const TestPKI& pki, const TestCA& ca, const std::string& name, const std::string& subject,
                  const std::string& ext, const std::string& dates = "") {
  const std::filesystem::path csr = pki.dir / (name + ".csr");
  const std::filesystem::path crt = pki.dir / (name + ".crt");
  must("openssl req -new -key " + q(pki.leafKeyPath) + " -subj '" + subject + "' -out " + q(csr));
  must("openssl ca -batch -notext -preserveDN -config " + cnf(ca) + " -extensions " + ext + " " + dates + " -in " +
       q(csr) + " -out " + q(crt));
  return ReadFileOrEmpty(crt);
}

// The CRL lists what index.txt marks as revoked at this moment; a later revoke() does not alter
// it. openssl ca writes PEM, hence the conversion.
std::string crl(const TestPKI& pki, const TestCA& ca, const std::string& name) {
  const std::filesystem::path pem = pki.dir / (name + ".crl.pem");
  const std::filesystem::path der = pki.dir / (name + ".crl");
  must("openssl ca -batch -gencrl -config " + cnf(ca) + " -out " + q(pem));
  must("openssl crl -in " + q(pem) + " -outform DER -out " + q(der));
  return ReadFileOrEmpty(der);
}

void revoke(const TestPKI& pki, const TestCA& ca, const std::string& name) {
  must("openssl ca -batch -config " + cnf(ca) + " -revoke " + q(pki.dir / (name + ".crt")));
}

TestPKI* build() {
  auto* pki = new TestPKI();
  char tmpl[] = "/tmp/orv-pki-XXXXXX";
  pki->dir = ::mkdtemp(tmpl);
  // A static, because atexit takes a plain function pointer and the lambda can capture nothing. It
  // is initialised before the handler is registered, so it is destroyed only after the handler has
  // run.
  static const std::filesystem::path removeAtExit = pki->dir;
  std::atexit([] { std::filesystem::remove_all(removeAtExit); });

  pki->ca = makeCA(pki->dir / "ca", "/CN=Test CA");
  pki->impostor = makeCA(pki->dir / "impostor", "/CN=Test CA");
  pki->other = makeCA(pki->dir / "other", "/CN=Other CA");
  pki->leafKeyPath = (pki->dir / "leaf.key").string();
  must("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + q(pki->leafKeyPath));

  const std::string subject = "/OU=Orvane Extender agent1/CN=testhost";
  auto& c = pki->certs;
  c["good"] = issue(*pki, pki->ca, "good", subject, "plain");
  c["revoked"] = issue(*pki, pki->ca, "revoked", subject, "plain");
  c["expired"] = issue(*pki, pki->ca, "expired", subject, "plain",
                       "-startdate 20200101000000Z -enddate 20200102000000Z");
  c["notyet"] = issue(*pki, pki->ca, "notyet", subject, "plain", "-startdate 20990101000000Z -enddate 20991231000000Z");
  c["noou"] = issue(*pki, pki->ca, "noou", "/CN=testhost", "plain");
  c["wrongou"] = issue(*pki, pki->ca, "wrongou", "/OU=Orvane Extender other/CN=testhost", "plain");
  c["labelonly"] = issue(*pki, pki->ca, "labelonly", "/OU=Orvane Extender/CN=agent1", "plain");
  // The 16 characters of the label plus the first 45 of the agent name make 61, and the dots bring
  // it to 64, the X.509 upper bound for an OU.
  const std::string longOU = (std::string("Orvane Extender ") + kLongAgentName).substr(0, 61) + "...";
  c["longou"] = issue(*pki, pki->ca, "longou", "/OU=" + longOU + "/CN=testhost", "plain");
  c["otherissued"] = issue(*pki, pki->other, "otherissued", subject, "plain");
  c["httpdp"] = issue(*pki, pki->ca, "httpdp", subject, "httpdp");
  c["multidp"] = issue(*pki, pki->ca, "multidp", subject, "multidp");
  must("openssl req -x509 -key " + q(pki->leafKeyPath) + " -subj '" + subject + "' -days 30 -out " +
       q(pki->dir / "selfsigned.crt"));
  c["selfsigned"] = ReadFileOrEmpty(pki->dir / "selfsigned.crt");

  // The order matters: crlEmpty is made before the first revocation, crlMain after one and crlAll
  // after both.
  pki->crlEmpty = crl(*pki, pki->ca, "empty");
  revoke(*pki, pki->ca, "revoked");
  pki->crlMain = crl(*pki, pki->ca, "main");
  revoke(*pki, pki->ca, "multidp");
  pki->crlAll = crl(*pki, pki->ca, "all");
  pki->crlImpostor = crl(*pki, pki->impostor, "impostor");
  pki->crlOther = crl(*pki, pki->other, "other");
  return pki;
}

std::string base64(const std::string& der) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL that its
  // return value leaves out: 4 bytes of input need 9 here and are cut back to 8.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

const TestPKI& PKI() {
  static const TestPKI* pki = build();
  return *pki;
}

// Ids are pasted in without JSON escaping, so they must hold no quotes or backslashes. An empty
// list gives [].
std::string CAListJSON(const std::vector<std::pair<std::string, std::string>>& cas) {
  std::string out = "[";
  for (size_t i = 0; i < cas.size(); ++i) {
    if (i) out += ",";
    out += "{\"id\":\"" + cas[i].first +
           "\",\"group_id\":\"grp\",\"type\":\"x509\",\"size\":2048,"
           "\"public_key\":\"\",\"public_key_string\":\"\",\"comment\":\"test\",\"extra_key\":[1,2],"
           "\"x509_certificate\":\"" +
           base64(cas[i].second) + "\"}";
  }
  return out + "]";
}

void FakeServer::Route(const std::string& url, Response r) {
  std::lock_guard lk(m_);
  routes_[url] = std::move(r);
}

std::vector<std::string> FakeServer::Calls() const {
  std::lock_guard lk(m_);
  return calls_;
}

// The returned function points at this server, and the coroutine body starts only when awaited, so
// the server, the function object and the URL string must live until it finishes.
HttpGetter FakeServer::Getter() {
  return [this](const std::string& url) -> awaitable<Result<HttpGetResult>> {
    Response r = Status(404, "404 Not Found");
    {
      std::lock_guard lk(m_);
      // Recorded before the route is looked up, so URLs answered with 404 are in Calls() too.
      calls_.push_back(url);
      if (auto it = routes_.find(url); it != routes_.end()) r = it->second;
    }
    // A transport error replaces the whole result, while a body error travels inside a successful
    // one next to its status.
    if (r.transport) co_return r.transport;
    co_return HttpGetResult{r.status, r.statusLine, r.body, r.bodyError};
  };
}

}  // namespace orv::extenderutil::testing
