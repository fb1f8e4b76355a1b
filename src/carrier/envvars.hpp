// The environment file of a browser container: the login data, kiosk
// password, proxy, browser switches, allowed domains, host IDs, the
// Carrier's TLS files, time zone and display settings, one line each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "carrier/engine.hpp"
#include "misc/error.hpp"

namespace orv::extender_protocol {
struct CarrierDialRequest;
}

namespace orv::carrier {

// One element of the profile's login items (JSON keys in the comments).
struct WebServiceObject {
  std::string SessionID;                     // "SessionID"
  std::string RandomKey;                     // "RandomKey"
  std::string Address;                       // "address"
  std::string Hostname;                      // "Hostname"
  std::string LoginPageURL;                  // "login_page_url"
  std::string Username;                      // "username"
  std::string Password;                      // "password"
  std::string UsernameFieldName;             // "username_field_name"
  std::string PasswordFieldName;             // "password_field_name"
  std::string LoginRequestUrl;               // "login_request_url"
  std::string LoginRequestPasswordProperty;  // "login_request_password_property"
  std::string AuthType;                      // "auth_type"
  std::string RoleName;                      // "role_name"
  std::vector<std::string> AllowedDomains;   // "allowed_domains"
  bool UseSSO = false;                       // "use_sso"
  std::string SSOCookie;                     // "sso_cookie"
  std::string SSOCookieExpires;              // "sso_cookie_expires"
};

// The profile a carrier dial carries as JSON (keys are the field names,
// matched without regard to case).
struct ProfileData {
  std::vector<WebServiceObject> Items;
  std::string WebProxyCert;
  std::string WebProxyAddr;
  int64_t WebProxyHTTPPort = 0;
  int64_t WebProxyHTTPSPort = 0;
  std::string RoleName;
  std::vector<std::string> AllowedDomains;
  bool DisableFileTransfers = false;
  std::string Timezone;
};

// Decodes a profile. Fields that decode are kept even when others do not;
// the first problem is returned in `error`. Invalid JSON decodes nothing.
struct ProfileDecode {
  ProfileData profile;
  Error error;
};
ProfileDecode DecodeProfileData(std::string_view json);

// One login entry handed to the container.
struct Param {
  std::string HostName, FormSubmitUrl, Username, Password, UsernameField, PasswordField;
};

// The login entries of a profile and the basic-authentication credentials
// chosen from it ("user:password@", both percent-encoded; empty when none).
struct LoginInput {
  std::vector<Param> input;
  std::string credentials;
};
LoginInput BuildLoginInput(const ProfileData& profile, const std::string& webServiceURL);
// {"input":[...]} compactly, with <, > and & escaped as \u003c, \u003e, \u0026.
std::string EncodeParams(const std::vector<Param>& input);

// Scheme, "://", host and (a non-default) port of a URL.
Result<std::string> Origin(std::string_view url);
// The URL with `credentials` ("user:password@") put in front of its host.
std::string FillBasicAuthCreds(const std::string& url, const std::string& credentials);
// &, ', <, > and " as &amp; &#39; &lt; &gt; &#34;.
std::string HTMLEscape(std::string_view s);
// The host's time zone name: /etc/timezone, else the target of /etc/localtime
// relative to the zone directory.
Result<std::string> ResolveLocalTimezone(const std::string& timezoneFile = "/etc/timezone",
                                         const std::string& localtime = "/etc/localtime",
                                         const std::string& zoneDir = "/usr/share/zoneinfo");

// The file's text for `req` (whose WebServiceURL may get credentials) with
// the kiosk `password` already known. Fails on user/group, certificate or key
// problems, and on a value that holds a line break (it would add variables).
Result<std::string> BuildEnvFile(extender_protocol::CarrierDialRequest& req, const ProfileData& profile,
                                 const std::string& password, const EngineSettings& engine);

}  // namespace orv::carrier
