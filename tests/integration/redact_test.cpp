// Secrets out of the support bundle: the settings file keeps its tables, keys
// and non-secret values, loses every secret value wherever it sits; free
// text loses known secrets, PEM private keys, URL passwords and whatever
// follows a secret's name on its line.
#include "redact.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

namespace orv::agent {
namespace {

const std::string kKeyPEM =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\nLoremIpsumKeyBody0123456789\n"
    "-----END PRIVATE KEY-----\n";

TEST(RedactSettings, ReplacesEverySecretAndKeepsTheRest) {
  const std::string text =
      "extender_name = \"GW-1\"\n"
      "auth_credentials_client_id = \"id-1\"\n"
      "auth_credentials_client_secret = \"cs-4f3e\"\n"
      "private_key_file = \"/opt/orvane/extender/gw.key\"\n"
      "known_lb_cookies = \"SIMLB,AWSALB\"\n"
      "secret_pin = 90817\n"
      "api_tokens = [\"tok-a1b2\", \"tok-c3d4\"]\n"
      "web_container.trusted_ca_crt = '''" +
      kKeyPEM +
      "'''\n"
      "creds = { password = \"pw-5e6f\", user = \"admin\" }\n"
      "[shared]\n"
      "syslog_address = \"tcp://ops:sys-pw-77@logs.example:514\"\n"
      "[[relay]]\n"
      "session_cookie = \"ck-8a9b\"\n"
      "port = 8443\n";
  auto r = RedactSettings(text);
  ASSERT_TRUE(r) << r.error().Text();
  for (const std::string secret :
       {"cs-4f3e", "90817", "tok-a1b2", "tok-c3d4", "LoremIpsumKeyBody", "pw-5e6f", "sys-pw-77", "ck-8a9b"}) {
    EXPECT_EQ(r->text.find(secret), std::string::npos) << secret << " in\n" << r->text;
  }
  toml::table t = toml::parse(r->text);
  struct Kept {
    std::string key, value;
  };
  const Kept expected[] = {
      {"extender_name", "GW-1"},
      {"auth_credentials_client_id", "id-1"},
      {"private_key_file", "/opt/orvane/extender/gw.key"},  // the name of a key file is no secret
      {"known_lb_cookies", "SIMLB,AWSALB"},                 // cookie names are not cookies
      {"auth_credentials_client_secret", "[redacted]"},
      {"secret_pin", "[redacted]"},
      {"web_container.trusted_ca_crt", "[redacted]"},  // a private key under any name
      {"creds.password", "[redacted]"},
      {"creds.user", "admin"},
      {"shared.syslog_address", "tcp://ops:xxxxx@logs.example:514"},
  };
  for (const Kept& k : expected) {
    EXPECT_EQ(t.at_path(k.key).value_or(std::string("(missing)")), k.value) << k.key;
  }
  EXPECT_EQ(t.at_path("api_tokens[1]").value_or(std::string()), "[redacted]");
  EXPECT_EQ(t.at_path("relay[0].session_cookie").value_or(std::string()), "[redacted]");
  EXPECT_EQ(t.at_path("relay[0].port").value_or(0), 8443);
  // the values found are what the other files are searched for
  for (const std::string secret : {"cs-4f3e", "90817", "tok-a1b2", "pw-5e6f", "ck-8a9b"}) {
    EXPECT_NE(std::find(r->secrets.begin(), r->secrets.end(), secret), r->secrets.end()) << secret;
  }
}

TEST(RedactSettings, ReturnsNothingOfATextThatIsNotToml) {
  auto r = RedactSettings("auth_credentials_client_secret = \"cs-4f3e\"\nbroken = [\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("cs-4f3e"), std::string::npos) << r.error().Text();
}

TEST(RedactText, MasksSecretsInFreeText) {
  struct Case {
    std::string name, in, out;
  };
  const Case cases[] = {
      {"a known secret", "Registering with cs-4f3e now\n", "Registering with [redacted] now\n"},
      {"a value too short to look for", "abc is fine\n", "abc is fine\n"},
      {"a PEM private key between lines", "before\n" + kKeyPEM + "after\n",
       "before\n-----BEGIN PRIVATE KEY----- [redacted] -----END PRIVATE KEY-----\nafter\n"},
      {"a PEM private key cut off", "key: -----BEGIN RSA PRIVATE KEY-----\nMIIEow\nrest",
       "key: -----BEGIN PRIVATE KEY----- [redacted] -----END PRIVATE KEY-----"},
      {"a URL password", "dial via http://proxyuser:hunter22@10.0.0.1:3128 failed\n",
       "dial via http://proxyuser:xxxxx@10.0.0.1:3128 failed\n"},
      {"a cookie header", "Cookie: SIMLB=lb-77\n", "Cookie: [redacted]\n"},
      {"a cookie in a log line", "New client instance: appId 'a1' cookie 'SIMLB=lb-77'\n",
       "New client instance: appId 'a1' cookie '[redacted]\n"},
      {"a secret's key and value", "auth_credentials_client_secret = \"zz\"\n",
       "auth_credentials_client_secret = \"[redacted]\n"},
      {"an authorization header", "Proxy-Authorization: Basic cHJveHk6cHc=\n", "Proxy-Authorization: [redacted]\n"},
      {"a line without secrets", "Connected to wss://server/extender-service\n",
       "Connected to wss://server/extender-service\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactText(c.in, {"cs-4f3e", "abc"}), c.out) << c.name;
  }
}

}  // namespace
}  // namespace orv::agent
