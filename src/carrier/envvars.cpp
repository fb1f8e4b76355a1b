/*
 * Builds the text of the environment file for a session's browser container. DecodeProfileData
 * turns profile JSON into ProfileData, and BuildEnvFile combines that with the dial request, the
 * Carrier's settings and its TLS files into one NAME=value line per variable. On the way,
 * BuildLoginInput reduces the profile's items to login entries, which EncodeParams writes as JSON,
 * and to basic-authentication credentials, which FillBasicAuthCreds puts into the request's URL.
 * For the browser switches and the time zone, the Carrier's own configuration wins over the
 * request and the profile.
 */
#include "carrier/envvars.hpp"

#include <limits.h>
#include <stdlib.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "carrier/identity.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/strings.hpp"

namespace orv::carrier {

namespace {

using json = nlohmann::json;

// The member of `obj` whose key equals `key` without regard to case; an
// exact match wins over a folded one.
const json* member(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const std::string lower = misc::ToLowerASCII(key);
  // Keys are visited in byte order, capitals first. When several differ only in case and none is
  // exact, the first visited wins: for "username", "USERNAME" is taken before "Username".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (misc::ToLowerASCII(it.key()) == lower) return &*it;
  }
  return nullptr;
}

// Reads fields one by one without stopping at a mismatch: a scalar of the wrong type leaves its
// target as it was, later fields are still read, and only the first mismatch is kept. A missing or
// null member is no error and also leaves the target untouched.
struct Decoder {
  Error first;
  void fail(std::string_view key, const char* want) {
    if (!first) first = Errorf("json: cannot unmarshal into field %s of type %s", std::string(key), want);
  }
  void str(const json& o, std::string_view key, std::string& out) {
    const json* v = member(o, key);
    if (!v || v->is_null()) return;
    if (v->is_string()) out = v->get<std::string>();
    else fail(key, "string");
  }
  void boolean(const json& o, std::string_view key, bool& out) {
    const json* v = member(o, key);
    if (!v || v->is_null()) return;
    if (v->is_boolean()) out = v->get<bool>();
    else fail(key, "bool");
  }
  void integer(const json& o, std::string_view key, int64_t& out) {
    const json* v = member(o, key);
    if (!v || v->is_null()) return;
    // A number written with a fraction, such as 8080.0, is a float to the parser and counts as a
    // mismatch.
    if (v->is_number_integer()) out = v->get<int64_t>();
    else fail(key, "int");
  }
  void strings(const json& o, std::string_view key, std::vector<std::string>& out) {
    const json* v = member(o, key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return fail(key, "[]string");
    // Elements of the wrong type are left out and the rest kept: ["a", 1, "b"] yields a and b,
    // plus an error. A null element is a mismatch too, unlike a null member.
    for (const auto& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
      else fail(key, "string");
    }
  }
};

// Every byte outside the unreserved set percent-encoded.
std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, so that those above 127 still give a table index from 0 to 15
  // after the shift. "p@ss/1" becomes "p%40ss%2F1".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Appends s as a quoted JSON string. Beyond what JSON demands, it escapes <, > and &, which mean
// something in HTML, and U+2028 and U+2029, which older JavaScript takes as line ends. Other bytes
// are copied as they are, with no check that they form valid UTF-8.
void jsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // The two characters are E2 80 A8 and E2 80 A9 in UTF-8. The escape stands for all three
          // bytes, so the two that follow the first are skipped.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

ProfileDecode DecodeProfileData(std::string_view text) {
  ProfileDecode r;
  // Empty text means an empty profile, not an error.
  if (text.empty()) return r;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    r.error = Error::New("invalid character in profile data: not a JSON document");
    return r;
  }
  if (!doc.is_object()) {
    r.error = Error::New("json: cannot unmarshal profile data: not an object");
    return r;
  }
  Decoder d;
  ProfileData& p = r.profile;
  if (const json* items = member(doc, "Items"); items && !items->is_null()) {
    if (!items->is_array()) {
      d.fail("Items", "[]WebServiceObject");
    } else {
      for (const auto& e : *items) {
        if (!e.is_object()) {
          // An entry that is not an object is dropped and noted; the entries around it are kept.
          d.fail("Items", "WebServiceObject");
          continue;
        }
        WebServiceObject w;
        d.str(e, "SessionID", w.SessionID);
        d.str(e, "RandomKey", w.RandomKey);
        d.str(e, "address", w.Address);
        d.str(e, "Hostname", w.Hostname);
        d.str(e, "login_page_url", w.LoginPageURL);
        d.str(e, "username", w.Username);
        d.str(e, "password", w.Password);
        d.str(e, "username_field_name", w.UsernameFieldName);
        d.str(e, "password_field_name", w.PasswordFieldName);
        d.str(e, "login_request_url", w.LoginRequestUrl);
        d.str(e, "login_request_password_property", w.LoginRequestPasswordProperty);
        d.str(e, "auth_type", w.AuthType);
        d.str(e, "role_name", w.RoleName);
        d.strings(e, "allowed_domains", w.AllowedDomains);
        d.boolean(e, "use_sso", w.UseSSO);
        d.str(e, "sso_cookie", w.SSOCookie);
        d.str(e, "sso_cookie_expires", w.SSOCookieExpires);
        p.Items.push_back(std::move(w));
      }
    }
  }
  d.str(doc, "WebProxyCert", p.WebProxyCert);
  d.str(doc, "WebProxyAddr", p.WebProxyAddr);
  d.integer(doc, "WebProxyHTTPPort", p.WebProxyHTTPPort);
  d.integer(doc, "WebProxyHTTPSPort", p.WebProxyHTTPSPort);
  d.str(doc, "RoleName", p.RoleName);
  d.strings(doc, "AllowedDomains", p.AllowedDomains);
  d.boolean(doc, "DisableFileTransfers", p.DisableFileTransfers);
  d.str(doc, "Timezone", p.Timezone);
  // The profile goes back together with the error and holds whatever did decode, so the caller
  // decides whether a partial one will do.
  r.error = d.first;
  return r;
}

Result<std::string> Origin(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return Errorf("parse %q: %s", std::string(text), u.error().message());
  std::string scheme = misc::ToLowerASCII(u->scheme());
  std::string out = scheme + "://" + std::string(u->encoded_host());
  if (u->has_port() && !u->port().empty()) {
    const std::string port(u->port());
    // A port is dropped only when it is the default of its own scheme, so http with port 443 keeps
    // it.
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) {
      logging::Debugf("Using standard port, removing port number");
    } else {
      out += ":" + port;
    }
  }
  return out;
}

// Makes one Param for each item with a user name, passing over items that use SSO and those whose
// page URL cannot be parsed. An item without a login page takes its host from webServiceURL and
// gets an empty form URL.
LoginInput BuildLoginInput(const ProfileData& profile, const std::string& webServiceURL) {
  LoginInput r;
  for (const auto& item : profile.Items) {
    if (item.UseSSO) continue;
    logging::Debugf("webserviceurl: %s", webServiceURL);
    logging::Debugf("loginpageurl: %s", item.LoginPageURL);
    const std::string& page = item.LoginPageURL.empty() ? webServiceURL : item.LoginPageURL;
    auto host = Origin(page);
    if (!host) {
      logging::Errorf("Failed to parse loginPageUrl: %s", host.error());
      continue;
    }
    std::string form = item.LoginPageURL;
    if (!form.empty()) {
      auto o = Origin(form);
      if (o) form = *o;
      else logging::Errorf("Failed to parse loginPageURL: %s", o.error());
    }
    if (item.Username.empty()) continue;
    r.input.push_back(Param{*host, form, item.Username, item.Password, item.UsernameFieldName, item.PasswordFieldName});
    // The first BASIC item supplies the credentials; later ones still get their Param. User "bob"
    // with password "a@b" gives "bob:a%40b@", the last "@" being the separator before the host.
    if (item.AuthType == "BASIC" && r.credentials.empty()) {
      // encoded, so that "@", "/" or "#" in them cannot move the host part
      r.credentials = percentEncode(item.Username) + ":" + percentEncode(item.Password) + "@";
    }
  }
  return r;
}

// Members are written in a fixed order, and an empty list gives {"input":[]}.
std::string EncodeParams(const std::vector<Param>& input) {
  std::string out = "{\"input\":[";
  for (size_t i = 0; i < input.size(); ++i) {
    const Param& p = input[i];
    if (i) out += ',';
    out += "{\"hostname\":";
    jsonString(out, p.HostName);
    out += ",\"url\":";
    jsonString(out, p.FormSubmitUrl);
    out += ",\"username\":";
    jsonString(out, p.Username);
    out += ",\"password\":";
    jsonString(out, p.Password);
    out += ",\"usernameField\":";
    jsonString(out, p.UsernameField);
    out += ",\"passwordField\":";
    jsonString(out, p.PasswordField);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string FillBasicAuthCreds(const std::string& url, const std::string& credentials) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) {
    logging::Errorf("Failed to parse url %s", Errorf("parse %q: %s", url, u.error().message()));
    return url;
  }
  const auto at = url.find("://");
  if (at == std::string::npos) return url;
  return misc::ToLowerASCII(u->scheme()) + "://" + credentials + url.substr(at + 3);
}

// Works in a single pass, so the & of an entity just written is not escaped again: "a&b" gives
// "a&amp;b".
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Prefers the name written in timezoneFile; if that cannot be read, the name is derived from where
// localtime points inside zoneDir. With zoneDir /usr/share/zoneinfo, a link to
// /usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin.
Result<std::string> ResolveLocalTimezone(const std::string& timezoneFile, const std::string& localtime,
                                         const std::string& zoneDir) {
  if (auto t = misc::ReadFile(timezoneFile)) return std::string(misc::TrimSpace(*t));
  char buf[PATH_MAX];
  if (!::realpath(localtime.c_str(), buf)) return misc::PathError("lstat", localtime, errno);
  char zbuf[PATH_MAX];
  // zoneDir is resolved as well, because it may lead through a symbolic link itself and the prefix
  // test would then fail. If it cannot be resolved, it is used as given.
  const std::string dir = ::realpath(zoneDir.c_str(), zbuf) ? std::string(zbuf) : zoneDir;
  const std::string target(buf);
  // The added slash keeps a sibling directory such as zoneinfo-old from matching zoneinfo.
  if (target.rfind(dir + "/", 0) != 0) {
    return Errorf("Rel: can't make %s relative to %s", target, zoneDir);
  }
  return target.substr(dir.size() + 1);
}

// Returns the whole file text or an error, never part of the text. req is changed: with basic
// authentication its WebServiceURL carries the credentials afterwards, even when a later step
// fails. The TLS files are read on each call, so replaced ones show up in the next text built.
Result<std::string> BuildEnvFile(extender_protocol::CarrierDialRequest& req, const ProfileData& profile,
                                 const std::string& password, const EngineSettings& engine) {
  // 2., 3. the login input
  LoginInput login = BuildLoginInput(profile, req.WebServiceURL);
  const std::string input = EncodeParams(login.input);
  const std::string encoded = misc::Base64Encode(input);
  logging::Debugf("ContainerSessionID: %s", req.ContainerSessionID);
  logging::Debugf("WebProxyCert: %s", profile.WebProxyCert);
  logging::Debugf("encoded: %s", encoded);

  // 5. proxy ports
  const EnvSettings& set = engine.Containers.Env;
  const int64_t httpPort = set.HTTPProxyPort;
  const int64_t httpsPort = set.HTTPSProxyPort;
  const int64_t wsPort = set.WebSocketProxyPort;
  logging::Infof("Enabled HTTP proxy via %s:%d", profile.WebProxyAddr, httpPort);
  logging::Infof("Enabled HTTPS proxy via %s:%d", profile.WebProxyAddr, httpsPort);

  // 6., 7. switches, which the settings may override
  if (set.OverridesSession) {
    logging::Warningf(
        "url_bar, navi_bar, kiosk, dev tools, plugins, timezone, web_x11_backend or popup settings configured in "
        "the host UI are overridden by the carrier-config.toml.**** Re-download the carrier-config.toml file to "
        "ensure that host configuration UI settings take effect. ****");
  }
  // Each override is optional: a configured value wins even when it is false, and only an absent
  // one lets the request decide.
  const bool urlBar = set.URLBar.value_or(req.BrowserUrlBar);
  const bool naviBar = set.NaviBar.value_or(req.BrowserNaviBar);
  const bool kiosk = set.KioskMode.value_or(req.BrowserKioskMode);
  const bool devTools = set.DevTools.value_or(req.BrowserDevTools);
  const bool popups = set.Popups.value_or(req.BrowserPopups);
  const bool compat = set.WebCompatibilityMode.value_or(req.BrowserWebCompatibleMode);

  // 8. basic authentication
  if (!login.credentials.empty()) req.WebServiceURL = FillBasicAuthCreds(req.WebServiceURL, login.credentials);

  // 9., 10. trusted CA and allowed domains
  const std::string trusted = misc::Base64Encode(set.TrustedCACert);
  if (profile.AllowedDomains.empty()) logging::Infof("No local proxy traffic restrictions enabled");
  // A comma goes between entries only, and an empty list leaves the variable present but empty.
  std::string domains;
  for (const auto& d : profile.AllowedDomains) {
    const std::string e = HTMLEscape(d);
    logging::Debugf("Adding allowed domain %s", e);
    if (!domains.empty()) domains += ',';
    domains += e;
  }
  logging::Debugf("Role name used: '%s'", profile.RoleName);

  // 12., 13. host IDs and the Carrier's TLS files
  auto ids = ResolveUserAndGroupIDs(engine.Containers.IDs);
  if (!ids) return ids.error();
  auto cert = misc::ReadFile(engine.CertFileName);
  if (!cert) return cert.error();
  if (cert->empty()) return Error::New("container rdp certificate not available");
  auto key = misc::ReadFile(engine.KeyFileName);
  if (!key) return key.error();
  if (key->empty()) return Error::New("container rdp private key not available");

  // 14. time zone
  std::string tz = set.Timezone.value_or(profile.Timezone);
  // Also reached when the configuration sets an empty time zone, since value_or then does not look
  // at the profile's. The chain ends at UTC, so an unknown zone does not stop the session.
  if (tz.empty()) {
    logging::Warningf("user didn't pass a timezone; using carrier timezone instead");
    auto local = ResolveLocalTimezone();
    if (local) {
      tz = *local;
    } else {
      logging::Warningf("couldn't resolve the local timezone: %v, using UTC", local.error());
      tz = "UTC";
    }
  }
  logging::Infof("Connecting with protocol: %v", req.WebX11Backend);

  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // Each value must fit on one line, so certificates and keys, whose PEM text has line breaks, go
  // in as Base64. The file-transfer switch is negated, because the profile says "disable" and the
  // variable "enabled".
  const std::pair<const char*, std::string> lines[] = {
      {"ORVANE_USER", "kiosk"},
      {"ORVANE_PASSWORD", password},
      {"ORVANE_SESSION", req.ContainerSessionID},
      {"ORVANE_WEBURL", req.WebServiceURL},
      {"ORVANE_INPUT", encoded},
      {"ORVANE_CERT", misc::Base64Encode(profile.WebProxyCert)},
      {"PROXY_ADDRESS", profile.WebProxyAddr},
      {"ORVANE_HTTP_PROXY_PORT", std::to_string(httpPort)},
      {"ORVANE_HTTPS_PROXY_PORT", std::to_string(httpsPort)},
      {"ORVANE_WEBSOCKET_PROXY_PORT", std::to_string(wsPort)},
      {"DISPLAY", ":10"},
      {"ORVANE_ENABLE_URLBAR", b(urlBar)},
      {"ORVANE_ENABLE_NAVIBAR", b(naviBar)},
      {"ORVANE_KIOSK_MODE", b(kiosk)},
      {"ORVANE_ENABLE_DEVTOOLS", b(devTools)},
      {"ORVANE_ENABLE_POPUPS", b(popups)},
      {"ORVANE_TRUSTED_CERT", trusted},
      {"ORVANE_ROLE_NAME", profile.RoleName},
      {"ORVANE_PROXY_ALLOWED_DOMAINS", domains},
      {"ORVANE_ENABLE_WEB_COMPATIBILITY_MODE", b(compat)},
      {"ORVANE_FILE_TRANSFER_ENABLED", b(!profile.DisableFileTransfers)},
      {"HOST_OS_ORVANE_USER_ID", std::to_string(ids->first)},
      {"HOST_OS_DOCKER_GROUP_ID", std::to_string(ids->second)},
      {"ORVANE_RDP_CERT", misc::Base64Encode(*cert)},
      {"ORVANE_RDP_KEY", misc::Base64Encode(*key)},
      {"TZ", tz},
      {"IDLE_TIME_LIMIT", std::to_string(static_cast<int64_t>(req.WebIdleTimeLimit))},
      {"WEB_X11_BACKEND", req.WebX11Backend},
      {"WEB_VNC_SCREEN_SIZE", req.WebVNCScreenSize},
      {"WEB_VNC_DPI", req.WebVNCDPI},
      {"WEB_VNC_KEYMAP", req.WebVNCKeyMap},
  };
  std::string text;
  // The refusal names the variable but not its value, which may be a secret such as the password.
  for (const auto& [name, value] : lines) {
    // a line break would start a variable of its own
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Errorf("the value of %s holds a line break; the container cannot be started", name);
    }
    text += name;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

}  // namespace orv::carrier
