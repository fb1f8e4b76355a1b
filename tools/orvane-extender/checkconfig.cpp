#include "checkconfig.hpp"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include <boost/url/parse.hpp>
#include <toml++/toml.h>

#include "config/config.hpp"
#include "config/keys.hpp"
#include "config/schema.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "misc/ipfilter.hpp"
#include "misc/strings.hpp"
#include "metrics/server.hpp"
#include "typedsettings.hpp"

namespace orv::agent {

// Returns a suffix with its own leading space, or an empty string when there is no near key, so
// callers can append it unconditionally.
std::string DidYouMean(const std::string& key) {
  const std::string near = config::NearestKnownKey(key);
  return near.empty() ? std::string() : " (did you mean \"" + near + "\"?)";
}

namespace {

class Checker {
 public:
  Checker(std::string path, bool carrier) : path_(std::move(path)), carrier_(carrier) {}

  std::vector<std::string> Run() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      problem(Sprintf("cannot read the settings file: %s", misc::ErrnoText(errno)));
      return problems_;
    }
    auto text = misc::ReadFile(path_);
    if (!text) {
      problem(Sprintf("cannot read the settings file: %s", text.error().Text()));
      return problems_;
    }
    toml::table tree;
    // the TOML reader reports syntax errors as exceptions
    try {
      tree = toml::parse(*text, path_);
    } catch (const toml::parse_error& e) {
      problem(e.source().begin.line, Sprintf("%s (column %d)", std::string(e.description()), e.source().begin.column));
      return problems_;
    }
    unitCanRead(path_);
    keys(tree, "");
    if (const std::string err = config::internal::LoadSettingsText(*text, path_); !err.empty()) {
      problem(err);
      return problems_;
    }
    valueTypes();
    services();
    if (const std::string pub = config::String("orvane_public_endpoint"); pub.empty()) {
      problem("orvane_public_endpoint is not set: the status, CA-list and deployment URLs are formed from it");
    } else {
      url("orvane_public_endpoint", pub, "https");
    }
    const char* nameKey = carrier_ ? "carrier_name" : "extender_name";
    const std::string name = config::String(nameKey);
    if (name.empty()) problem(Sprintf("%s is not set: the agent's certificate is issued for it", nameKey));
    if (!carrier_ && config::Bool("orvane_deployment_proxy_enabled")) listenAddress("host_deployment_listen_address");
    if (config::HasSetting("metrics.listen_address")) {
      const std::string value = config::String("metrics.listen_address");
      if (auto a = metrics::ListenAddress(value); !a) problem("metrics.listen_address: " + a.error().Text());
    }
    // every bad entry (the agent refuses the whole list for the first)
    for (const Error& e : misc::BlacklistErrors(config::String("target_blacklist"))) {
      problem(Sprintf("target_blacklist: %s", e.Text()));
    }
    trustAnchors();
    certificateFiles();
    return problems_;
  }

 private:
  void problem(const std::string& text) { problems_.push_back(path_ + ": " + text); }
  // A problem of another file than the settings file.
  void problem(const std::string& file, const std::string& text) { problems_.push_back(file + ": " + text); }
  void problem(uint32_t line, const std::string& text) { problems_.push_back(Sprintf("%s:%d: %s", path_, line, text)); }

  // Unknown keys, with the line each is on; the known ones are kept for
  // valueTypes.
  void keys(const toml::table& t, const std::string& prefix) {
    for (const auto& [k, v] : t) {
      const std::string key = prefix + std::string(k.str());
      if (config::IsKnownKey(key)) {
        known_.emplace_back(k.source().begin.line, key);  // a table there is a value of the wrong type
      } else if (const toml::table* sub = v.as_table()) {
        keys(*sub, key + ".");
      } else {
        problem(k.source().begin.line, Sprintf("unknown key \"%s\"%s", key, DidYouMean(key)));
      }
    }
  }

  // Values the agent would misread: a value of another type that does not
  // convert as meant (the getters never fail; they read it as 0, false or
  // empty).
  void valueTypes() {
    for (const auto& [line, key] : known_) {
      for (const std::string& p : config::ValueTypeProblems(key, *config::KnownKeyType(key))) problem(line, p);
    }
  }

  // As root, a file the agent's unit must read: the unit runs as root
  // without CAP_DAC_OVERRIDE (and CAP_DAC_READ_SEARCH), so the mode bits
  // decide, as for any user: a file of another owner with mode 0600 is out
  // of its reach although this check, with those capabilities, reads it.
  // The same holds for the search permission of each directory on the way.
  void unitCanRead(const std::string& file) {
    if (::geteuid() != 0 || file.empty() || file[0] != '/') return;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;  // a missing file is reported elsewhere (or fine)
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
      const std::string dir = file.substr(0, slash);
      struct stat ds {};
      if (::stat(dir.c_str(), &ds) == 0 && !unitMay(ds, S_IXUSR)) {
        problem(dir, Sprintf("not searchable without CAP_DAC_OVERRIDE (owner uid %d, mode %s): the agent's service "
                             "cannot reach %s; make the directory owned by root or searchable by others",
                             ds.st_uid, modeText(ds.st_mode), file));
        return;
      }
    }
    if (!unitMay(st, S_IRUSR)) {
      problem(file, Sprintf("readable only with CAP_DAC_OVERRIDE (owner uid %d, mode %s): the agent's service cannot "
                            "read it; make it owned by root",
                            st.st_uid, modeText(st.st_mode)));
    }
  }

  // Whether uid 0 without the override capabilities has the permission
  // `ownerBit` (S_IRUSR or S_IXUSR) by the owner, group or other bits.
  static bool unitMay(const struct stat& st, mode_t ownerBit) {
    if (st.st_uid == 0) return (st.st_mode & ownerBit) != 0;
    if (unitGroup(st.st_gid)) return (st.st_mode & (ownerBit >> 3)) != 0;
    return (st.st_mode & (ownerBit >> 6)) != 0;
  }

  // The unit's groups: root's, and the orvane group it is given.
  static bool unitGroup(gid_t gid) {
    if (gid == 0) return true;
    const group* g = ::getgrnam("orvane");
    return g != nullptr && g->gr_gid == gid;
  }

  static std::string modeText(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
  }

  // A URL with the given scheme and a host.
  void url(const std::string& key, const std::string& value, const std::string& scheme) {
    // An empty value fails here, so a required but unset endpoint is reported too.
    // "example.com:443" does parse, with "example.com" as its scheme, and is caught by the next
    // branch.
    auto u = boost::urls::parse_uri(value);
    if (!u) {
      problem(Sprintf("%s: \"%s\" is not a URL (%s://host/path expected)", key, value, scheme));
    } else if (misc::ToLowerASCII(u->scheme()) != scheme) {
      problem(Sprintf("%s: \"%s\" is not a %s:// URL", key, value, scheme));
    } else if (u->host().empty()) {
      problem(Sprintf("%s: \"%s\" has no host", key, value));
    }
  }

  // The server's services, in the style the agent will use.
  void services() {
    const auto endpoints = config::List("orvane_instance_endpoints");
    if (!endpoints.empty()) {
      for (const auto& e : endpoints) {
        if (!e.starts_with("ssh://")) url("orvane_instance_endpoints", e, "wss");
      }
      return;
    }
    if (config::Bool("orvane_extender_service_enabled")) {
      url("orvane_instance_extender_service_endpoint", config::String("orvane_instance_extender_service_endpoint"),
          "wss");
      return;
    }
    bool any = false;
    for (const char* svc : {"ssh_proxy", "ssh_mitm", "rdp_proxy", "rdp_mitm"}) {
      if (!config::Bool(Sprintf("orvane_%s_enabled", svc))) continue;
      any = true;
      const std::string key = Sprintf("orvane_instance_%s_endpoint", svc);
      url(key, config::String(key), "wss");
    }
    if (!any) {
      problem(
          "no server service is enabled: set orvane_instance_endpoints, orvane_extender_service_enabled or one of "
          "the orvane_*_enabled switches");
    }
  }

  void listenAddress(const std::string& key) {
    if (!config::HasSetting(key)) return;  // the default
    const std::string value = config::String(key);
    auto hp = misc::SplitHostPort(value);
    if (!hp) {
      problem(Sprintf("%s: \"%s\": %s", key, value, hp.error().Text()));
      return;
    }
    const std::string& port = hp->second;
    const bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!numeric || std::stoi(port) > 65535) problem(Sprintf("%s: \"%s\": invalid port \"%s\"", key, value, port));
  }

  // The certificates of a PEM text; a problem for each that is expired or
  // not valid yet. Returns how many there are.
  int certificates(const std::string& what, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int n = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      ++n;
      if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        problem(Sprintf("%s: certificate %d (%s) expired on %s", what, n, subject(cert),
                        timeText(X509_get0_notAfter(cert))));
      } else if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
        problem(Sprintf("%s: certificate %d (%s) is not valid before %s", what, n, subject(cert),
                        timeText(X509_get0_notBefore(cert))));
      }
      X509_free(cert);
    }
    BIO_free(bio);
    return n;
  }

  static std::string subject(X509* cert) {
    char buf[256];
    // Given a buffer, OpenSSL cuts a long name to fit and ends it with a null byte.
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
  }

  static std::string timeText(const ASN1_TIME* t) {
    std::tm tm{};
    // The conversion yields GMT, which is why the format can carry a literal "UTC".
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
  }

  void trustAnchors() {
    if (const std::string ca = config::String("API_CA_CRT"); !ca.empty()) {
      if (certificates("API_CA_CRT", ca) == 0) problem("API_CA_CRT: no PEM certificate in the value");
    }
    for (const char* key : {"tls.trust_anchors_file", "restapi.client_trust_anchors_file"}) {
      const std::string file = config::String(key);
      if (file.empty()) continue;
      auto text = misc::ReadFile(file);
      if (!text) {
        problem(Sprintf("%s: %s", key, text.error().Text()));
      } else if (certificates(Sprintf("%s %s", key, file), *text) == 0) {
        problem(Sprintf("%s: no PEM certificate in %s", key, file));
      } else {
        unitCanRead(file);
      }
    }
  }

  // The stored certificate and key: absent is fine (the agent requests a
  // new certificate), present must be readable and the certificate valid.
  void certificateFiles() {
    const AgentFiles files = ReadAgentFiles(carrier_);
    const std::string& certFile = files.certFile;
    const std::string& keyFile = files.keyFile;
    struct stat st {};
    if (::stat(certFile.c_str(), &st) == 0) {
      auto text = misc::ReadFile(certFile);
      if (!text) {
        problem(Sprintf("certificate_file: %s", text.error().Text()));
      } else if (certificates(Sprintf("certificate_file %s", certFile), *text) == 0) {
        problem(Sprintf("certificate_file: no PEM certificate in %s", certFile));
      } else {
        unitCanRead(certFile);
      }
    }
    if (::stat(keyFile.c_str(), &st) == 0) {
      if (auto text = misc::ReadFile(keyFile); !text) {
        problem(Sprintf("private_key_file: %s", text.error().Text()));
      } else {
        unitCanRead(keyFile);
      }
    }
  }

  std::string path_;
  bool carrier_;
  std::vector<std::string> problems_;
  std::vector<std::pair<uint32_t, std::string>> known_;  // line and key as written
};

}  // namespace

// Loads the file into the config module as a side effect and does not undo that afterwards.
std::vector<std::string> CheckSettingsFile(const std::string& path, bool carrier) {
  return Checker(path, carrier).Run();
}

}  // namespace orv::agent
