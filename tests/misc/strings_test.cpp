/*
 * Checks the Base64, path and ASCII text helpers against tables of inputs and exact results, error
 * texts included.
 */
#include <gtest/gtest.h>

#include "misc/strings.hpp"

namespace orv::misc {
namespace {

TEST(StringsTest, Base64RoundTripsAndRefusesMalformedText) {
  const struct {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"id:secret", "aWQ6c2VjcmV0"},
               {std::string("\xff\x00\x10", 3), "/wAQ"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
  // line breaks inside are ignored
  EXPECT_EQ(*Base64Decode("Zm9v\r\nZm8="), "foofo");
  // The reported byte is an offset from 0. For text that ends early it is the length (3 for
  // "Zm9"); for misplaced padding it is the first "=", even when the surplus comes after it, as in
  // "Zg==Zg==".
  const struct {
    std::string text, err;
  } bad[] = {{"Zm9", "illegal base64 data at input byte 3"},
             {"Zm=v", "illegal base64 data at input byte 2"},
             {"Z===", "illegal base64 data at input byte 1"},
             {"Zg==Zg==", "illegal base64 data at input byte 2"},
             {"Zm9*", "illegal base64 data at input byte 3"}};
  for (const auto& b : bad) {
    auto d = Base64Decode(b.text);
    ASSERT_FALSE(d) << b.text;
    EXPECT_EQ(d.error().Text(), b.err);
  }
}

TEST(StringsTest, CleanPathTable) {
  // ".." removes the name before it, vanishes at the root and is kept where a relative path has
  // nothing left to remove: in "a/../.." the first cancels "a" and the second stays.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./x.toml", "x.toml"},
      {"/opt/orvane/etc/", "/opt/orvane/etc"},
      {"a/b/../../c", "c"},
      {"/host-store/api/v1/hosts/./deploy", "/host-store/api/v1/hosts/deploy"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(StringsTest, TrimAndLowerCase) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // The last two bytes are a UTF-8 capital letter; bytes outside ASCII must pass unchanged.
  EXPECT_EQ(ToLowerASCII("Sales-GW \xC3\x84"), "sales-gw \xC3\x84");
}

}  // namespace
}  // namespace orv::misc
