// The container's environment file: login input, origins, credentials in
// the start URL, allowed domains, overrides, time zone and line breaks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../config/settings_fixture.hpp"
#include "carrier/envvars.hpp"
#include "config/config.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "misc/strings.hpp"
#include "testsupport.hpp"
#include "typedsettings.hpp"

namespace orv::carrier {
namespace {

namespace fs = std::filesystem;

TEST(Origin, SchemeHostAndOnlyNonDefaultPorts) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://portal.example:443/login?x=1", "https://portal.example"},
      {"http://10.0.0.5:8080/a", "http://10.0.0.5:8080"},
      {"http://h.example:80/", "http://h.example"},
      {"https://h.example:80/", "https://h.example:80"},
      {"HTTPS://user:pw@h.example/p#f", "https://h.example"},
      {"https://[::1]:8443/x", "https://[::1]:8443"},
  };
  for (const auto& c : cases) {
    auto o = Origin(c.url);
    ASSERT_TRUE(o) << c.url;
    EXPECT_EQ(*o, c.want) << c.url;
  }
  EXPECT_FALSE(Origin("http://a b/"));
}

TEST(FillBasicAuthCreds, CredentialsBeforeTheHost) {
  EXPECT_EQ(FillBasicAuthCreds("https://app.example/x?next=https://b.example", "anna:pw@"),
            "https://anna:pw@app.example/x?next=https://b.example");
  EXPECT_EQ(FillBasicAuthCreds("app.example/x", "anna:pw@"), "app.example/x");
  EXPECT_EQ(FillBasicAuthCreds("http://a b/", "anna:pw@"), "http://a b/");  // does not parse: unchanged
}

TEST(HTMLEscape, FiveCharacters) {
  EXPECT_EQ(HTMLEscape("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
  EXPECT_EQ(HTMLEscape("plain.example"), "plain.example");
}

TEST(EncodeParams, KeysInOrderAndEscapes) {
  EXPECT_EQ(EncodeParams({}), R"({"input":[]})");
  const std::string one = EncodeParams({Param{"https://h", "", "u", "p&<>\"\\\n", "uf", "pf"}});
  EXPECT_EQ(
      one,
      R"({"input":[{"hostname":"https://h","url":"","username":"u","password":"p\u0026\u003c\u003e\"\\\n","usernameField":"uf","passwordField":"pf"}]})");
}

TEST(ProfileData, DecodesCaseInsensitiveKeysAndKeepsWhatDecodes) {
  auto d = DecodeProfileData(
      R"({"items":[{"login_page_url":"https://p","USERNAME":"anna","use_sso":true}],"webproxyaddr":"proxy:1",
          "AllowedDomains":["a","b"],"disablefiletransfers":true,"Timezone":5,"RoleName":"r","Unknown":1})");
  EXPECT_TRUE(d.error);  // Timezone is not a string
  ASSERT_EQ(d.profile.Items.size(), 1u);
  EXPECT_EQ(d.profile.Items[0].LoginPageURL, "https://p");
  EXPECT_EQ(d.profile.Items[0].Username, "anna");
  EXPECT_TRUE(d.profile.Items[0].UseSSO);
  EXPECT_EQ(d.profile.WebProxyAddr, "proxy:1");
  EXPECT_EQ(d.profile.AllowedDomains, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(d.profile.DisableFileTransfers);
  EXPECT_EQ(d.profile.RoleName, "r");
  EXPECT_EQ(d.profile.Timezone, "");

  EXPECT_FALSE(DecodeProfileData("").error);
  auto bad = DecodeProfileData("{not json");
  EXPECT_TRUE(bad.error);
  EXPECT_TRUE(bad.profile.Items.empty());
}

TEST(LocalTimezone, FileThenLink) {
  testsupport::TempDir td;
  const std::string dir = td.path();
  testsupport::WriteFile(dir + "/timezone", "Europe/Helsinki\n");
  fs::create_directories(dir + "/zoneinfo/America");
  testsupport::WriteFile(dir + "/zoneinfo/America/Lima", "TZif");
  fs::create_symlink(dir + "/zoneinfo/America/Lima", dir + "/localtime");
  auto fromFile = ResolveLocalTimezone(dir + "/timezone", dir + "/localtime", dir + "/zoneinfo");
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(*fromFile, "Europe/Helsinki");
  auto fromLink = ResolveLocalTimezone(dir + "/none", dir + "/localtime", dir + "/zoneinfo");
  ASSERT_TRUE(fromLink) << fromLink.error().Text();
  EXPECT_EQ(*fromLink, "America/Lima");
  EXPECT_FALSE(ResolveLocalTimezone(dir + "/none", dir + "/nolink", dir + "/zoneinfo"));
}

// The environment file for a request and profile under given settings.
class EnvFile : public orv::testing::SettingsTest {
 public:
  void SetUp() override {
    SettingsTest::SetUp();
    tmp_ = std::make_unique<testsupport::TempDir>();
    files_ = tmp_->path();
    testsupport::WriteFile(files_ + "/c.crt", "CERT");
    testsupport::WriteFile(files_ + "/c.key", "KEY");
    engine_.CertFileName = files_ + "/c.crt";
    engine_.KeyFileName = files_ + "/c.key";
    req_.ContainerSessionID = "cs1";
    req_.WebServiceURL = "https://app.example/start";
    req_.BrowserKioskMode = true;
    req_.WebIdleTimeLimit = 900;
    req_.WebX11Backend = "VNC";
  }
  void TearDown() override {
    tmp_.reset();
    SettingsTest::TearDown();
  }
  void Use(const std::string& extra) {
    WriteSettings("carrier-config",
                  "[shared]\nsend_regular_events_to_stdout = true\n[web_filetransfer]\norvane_user_id = "
                  "1234\ndocker_group_id = 99\n" +
                      extra);
    config::ReadSettings({"carrier-config"});
  }
  // The file's variables by name, in order.
  std::vector<std::pair<std::string, std::string>> Build(const std::string& profileJSON, std::string* err = nullptr) {
    auto p = DecodeProfileData(profileJSON);
    engine_.Containers = agent::ReadContainerSettings();
    auto text = BuildEnvFile(req_, p.profile, "kpw", engine_);
    if (!text) {
      if (err) *err = text.error().Text();
      return {};
    }
    std::vector<std::pair<std::string, std::string>> vars;
    for (const auto& line : misc::Split(*text, '\n')) {
      if (line.empty()) continue;
      const auto eq = line.find('=');
      vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return vars;
  }
  static std::string Get(const std::vector<std::pair<std::string, std::string>>& vars, const std::string& name) {
    for (const auto& [n, v] : vars) {
      if (n == name) return v;
    }
    return "<missing>";
  }
  static std::string Input(const std::vector<std::pair<std::string, std::string>>& vars) {
    return *misc::Base64Decode(Get(vars, "ORVANE_INPUT"));
  }

  std::unique_ptr<testsupport::TempDir> tmp_;
  std::string files_;
  EngineSettings engine_;
  extender_protocol::CarrierDialRequest req_;
};

TEST_F(EnvFile, ThirtyOneLinesInOrderWithDefaults) {
  Use("[web_container]\ntimezone = \"Europe/Paris\"\n");
  const auto vars = Build(R"({"WebProxyAddr":"10.1.1.1","WebProxyHTTPPort":1,"WebProxyHTTPSPort":2,
                              "RoleName":"ops","WebProxyCert":"PC"})");
  const std::vector<std::string> names = {"ORVANE_USER",
                                          "ORVANE_PASSWORD",
                                          "ORVANE_SESSION",
                                          "ORVANE_WEBURL",
                                          "ORVANE_INPUT",
                                          "ORVANE_CERT",
                                          "PROXY_ADDRESS",
                                          "ORVANE_HTTP_PROXY_PORT",
                                          "ORVANE_HTTPS_PROXY_PORT",
                                          "ORVANE_WEBSOCKET_PROXY_PORT",
                                          "DISPLAY",
                                          "ORVANE_ENABLE_URLBAR",
                                          "ORVANE_ENABLE_NAVIBAR",
                                          "ORVANE_KIOSK_MODE",
                                          "ORVANE_ENABLE_DEVTOOLS",
                                          "ORVANE_ENABLE_POPUPS",
                                          "ORVANE_TRUSTED_CERT",
                                          "ORVANE_ROLE_NAME",
                                          "ORVANE_PROXY_ALLOWED_DOMAINS",
                                          "ORVANE_ENABLE_WEB_COMPATIBILITY_MODE",
                                          "ORVANE_FILE_TRANSFER_ENABLED",
                                          "HOST_OS_ORVANE_USER_ID",
                                          "HOST_OS_DOCKER_GROUP_ID",
                                          "ORVANE_RDP_CERT",
                                          "ORVANE_RDP_KEY",
                                          "TZ",
                                          "IDLE_TIME_LIMIT",
                                          "WEB_X11_BACKEND",
                                          "WEB_VNC_SCREEN_SIZE",
                                          "WEB_VNC_DPI",
                                          "WEB_VNC_KEYMAP"};
  ASSERT_EQ(vars.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(vars[i].first, names[i]);
  const std::map<std::string, std::string> want = {{"ORVANE_USER", "kiosk"},
                                                   {"ORVANE_PASSWORD", "kpw"},
                                                   {"ORVANE_SESSION", "cs1"},
                                                   {"ORVANE_WEBURL", "https://app.example/start"},
                                                   {"ORVANE_CERT", misc::Base64Encode("PC")},
                                                   {"PROXY_ADDRESS", "10.1.1.1"},
                                                   {"ORVANE_HTTP_PROXY_PORT", "18080"},
                                                   {"ORVANE_HTTPS_PROXY_PORT", "18443"},
                                                   {"ORVANE_WEBSOCKET_PROXY_PORT", "18444"},
                                                   {"DISPLAY", ":10"},
                                                   {"ORVANE_KIOSK_MODE", "true"},
                                                   {"ORVANE_ENABLE_URLBAR", "false"},
                                                   {"ORVANE_TRUSTED_CERT", ""},
                                                   {"ORVANE_ROLE_NAME", "ops"},
                                                   {"ORVANE_FILE_TRANSFER_ENABLED", "true"},
                                                   {"HOST_OS_ORVANE_USER_ID", "1234"},
                                                   {"HOST_OS_DOCKER_GROUP_ID", "99"},
                                                   {"ORVANE_RDP_CERT", misc::Base64Encode("CERT")},
                                                   {"ORVANE_RDP_KEY", misc::Base64Encode("KEY")},
                                                   {"TZ", "Europe/Paris"},
                                                   {"IDLE_TIME_LIMIT", "900"},
                                                   {"WEB_X11_BACKEND", "VNC"}};
  for (const auto& [n, v] : want) EXPECT_EQ(Get(vars, n), v) << n;
  EXPECT_EQ(Input(vars), R"({"input":[]})");
}

TEST_F(EnvFile, LoginInputCases) {
  Use("");
  struct Case {
    const char* what;
    std::string profile;
    std::string input;
    std::string weburl;
  };
  const Case cases[] = {
      {"origin of the login page", R"({"Items":[{"login_page_url":"https://portal.example:443/login","username":"anna",
         "password":"pw","username_field_name":"user","password_field_name":"pass"}]})",
       R"({"input":[{"hostname":"https://portal.example","url":"https://portal.example","username":"anna","password":"pw","usernameField":"user","passwordField":"pass"}]})",
       "https://app.example/start"},
      {"no login page: web service URL, empty url", R"({"Items":[{"username":"bob","password":"x"}]})",
       R"({"input":[{"hostname":"https://app.example","url":"","username":"bob","password":"x","usernameField":"","passwordField":""}]})",
       "https://app.example/start"},
      {"SSO contributes nothing", R"({"Items":[{"username":"c","auth_type":"BASIC","use_sso":true}]})",
       R"({"input":[]})", "https://app.example/start"},
      {"no user name: no entry", R"({"Items":[{"login_page_url":"https://x"}]})", R"({"input":[]})",
       "https://app.example/start"},
      {"first BASIC wins", R"({"Items":[{"username":"u1","password":"p1","auth_type":"BASIC"},
         {"username":"u2","password":"p2","auth_type":"BASIC"}]})",
       R"({"input":[{"hostname":"https://app.example","url":"","username":"u1","password":"p1","usernameField":"","passwordField":""},{"hostname":"https://app.example","url":"","username":"u2","password":"p2","usernameField":"","passwordField":""}]})",
       "https://u1:p1@app.example/start"},
      {"ampersand escaped", R"({"Items":[{"username":"u","password":"a&b"}]})",
       R"({"input":[{"hostname":"https://app.example","url":"","username":"u","password":"a\u0026b","usernameField":"","passwordField":""}]})",
       "https://app.example/start"},
      {"credentials percent-encoded",
       R"({"Items":[{"username":"a@b","password":"p/w#x@evil.example","auth_type":"BASIC"}]})",
       R"({"input":[{"hostname":"https://app.example","url":"","username":"a@b","password":"p/w#x@evil.example","usernameField":"","passwordField":""}]})",
       "https://a%40b:p%2Fw%23x%40evil.example@app.example/start"},
  };
  for (const auto& c : cases) {
    req_.WebServiceURL = "https://app.example/start";
    std::string err;
    const auto vars = Build(c.profile, &err);
    ASSERT_FALSE(vars.empty()) << c.what << ": " << err;
    EXPECT_EQ(Input(vars), c.input) << c.what;
    EXPECT_EQ(Get(vars, "ORVANE_WEBURL"), c.weburl) << c.what;
  }
}

TEST_F(EnvFile, DomainsOverridesAndPorts) {
  Use("[web_container]\nkiosk_mode = false\nhttp_proxy_port = 3128\n");
  orv::testing::StderrCapture cap;
  const auto vars = Build(R"({"AllowedDomains":["a.example","b&c.example"],"DisableFileTransfers":true,
                              "WebProxyHTTPPort":1})");
  EXPECT_EQ(Get(vars, "ORVANE_PROXY_ALLOWED_DOMAINS"), "a.example,b&amp;c.example");
  EXPECT_EQ(Get(vars, "ORVANE_KIOSK_MODE"), "false");  // the request asked for kiosk mode
  EXPECT_EQ(Get(vars, "ORVANE_HTTP_PROXY_PORT"), "3128");
  EXPECT_EQ(Get(vars, "ORVANE_FILE_TRANSFER_ENABLED"), "false");
  const auto lines = orv::testing::Bodies(cap);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind(
                                       "[WARNING] url_bar, navi_bar, kiosk, dev tools, plugins, timezone, "
                                       "web_x11_backend or popup settings configured in the host UI are "
                                       "overridden by the carrier-config.toml.",
                                       0) == 0;
                          }),
            1);
}

TEST_F(EnvFile, FailuresAndLineBreaks) {
  Use("");
  struct Case {
    const char* what;
    std::function<void(EnvFile&)> change;
    std::string err;
  };
  const Case cases[] = {
      {"empty certificate", [](EnvFile& t) { testsupport::WriteFile(t.files_ + "/c.crt", ""); },
       "container rdp certificate not available"},
      {"empty key", [](EnvFile& t) { testsupport::WriteFile(t.files_ + "/c.key", ""); },
       "container rdp private key not available"},
      {"line feed in the URL", [](EnvFile& t) { t.req_.WebServiceURL = "https://a/\nORVANE_USER=root"; },
       "the value of ORVANE_WEBURL holds a line break; the container cannot be started"},
      {"carriage return in a display value", [](EnvFile& t) { t.req_.WebVNCKeyMap = "de\r"; },
       "the value of WEB_VNC_KEYMAP holds a line break; the container cannot be started"},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(files_ + "/c.crt", "CERT");
    testsupport::WriteFile(files_ + "/c.key", "KEY");
    req_.WebServiceURL = "https://app.example/start";
    req_.WebVNCKeyMap = "";
    c.change(*this);
    std::string err;
    EXPECT_TRUE(Build("", &err).empty()) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
  testsupport::WriteFile(files_ + "/c.key", "KEY");
  req_.WebVNCKeyMap = "";
  std::string err;
  EXPECT_TRUE(Build(R"({"WebProxyAddr":"p\nX=1"})", &err).empty());
  EXPECT_EQ(err, "the value of PROXY_ADDRESS holds a line break; the container cannot be started");
}

}  // namespace
}  // namespace orv::carrier
