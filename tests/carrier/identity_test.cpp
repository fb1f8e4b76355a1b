#include "carrier/identity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../config/settings_fixture.hpp"
#include "config/config.hpp"
#include "misc/accounts.hpp"
#include "typedsettings.hpp"

namespace orv::carrier {
namespace {

TEST(ContainerSessionID, AcceptsOnlyOneSafeComponent) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"abc", true},
      {"4f1c-9a2e_Session.2", true},
      {std::string(kMaxContainerSessionIDLength, 'a'), true},
      {std::string(kMaxContainerSessionIDLength + 1, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../etc", false},
      {"/abs", false},
      {"a b", false},  // a blank would add an engine option
      {"abc -v /:/host", false},
      {"a\nB=1", false},  // a line feed would add an environment variable
      {"a\r", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},  // non-ASCII
      {"a*", false},           // patterns are not names
      {"a:b", false},
      {"...", true},  // an ordinary name, not a path step
  };
  for (const auto& c : cases) {
    const Error err = ValidateContainerSessionID(c.id);
    EXPECT_EQ(!err, c.ok) << "id '" << c.id << "': " << err.Text();
  }
}

TEST(Accounts, LooksUpLocalUsersAndGroups) {
  auto root = misc::LookUpUserID("root");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(*root, 0u);
  auto rootGroup = misc::LookUpGroupID("root");
  ASSERT_TRUE(rootGroup) << rootGroup.error().Text();
  EXPECT_EQ(*rootGroup, 0u);

  // A missing account must come back as an error that names it, so a caller cannot mistake it for
  // ID 0, which is root.
  auto nobody = misc::LookUpUserID("no-such-user-orv-test");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Text(), "unknown user no-such-user-orv-test");
  auto noGroup = misc::LookUpGroupID("no-such-group-orv-test");
  ASSERT_FALSE(noGroup);
  EXPECT_EQ(noGroup.error().Text(), "unknown group no-such-group-orv-test");
}

class UserAndGroupIDs : public orv::testing::SettingsTest {};

TEST_F(UserAndGroupIDs, ConfiguredValuesWinOverLocalAccounts) {
  WriteSettings("carrier-config",
                "[shared]\nsend_regular_events_to_stdout = true\n[web_filetransfer]\norvane_user_id = "
                "4321\ndocker_group_id = 0\n");
  config::ReadSettings({"carrier-config"});
  orv::testing::StderrCapture cap;
  auto ids = ResolveUserAndGroupIDs(agent::ReadContainerSettings().IDs);
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(ids->first, 4321u);
  EXPECT_EQ(ids->second, 0u);  // 0 is a real group (root), not "unset"
  const auto lines = orv::testing::Bodies(cap);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO] Using configured orvane user ID: 4321"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO] Using configured docker group ID: 0"), lines.end());
}

TEST_F(UserAndGroupIDs, UnsetUserIsLookedUpAndItsAbsenceReported) {
  WriteSettings("carrier-config",
                "[shared]\nsend_regular_events_to_stdout = true\n[web_filetransfer]\ndocker_group_id = 7\n");
  config::ReadSettings({"carrier-config"});
  const bool haveUser = static_cast<bool>(misc::LookUpUserID("orvane"));
  orv::testing::StderrCapture cap;
  auto ids = ResolveUserAndGroupIDs(agent::ReadContainerSettings().IDs);
  const auto lines = orv::testing::Bodies(cap);
  if (haveUser) {
    ASSERT_TRUE(ids) << ids.error().Text();
    EXPECT_EQ(ids->second, 7u);
  } else {
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().Text(), "unknown user orvane");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ERROR] Cannot resolve 'orvane' user ID: unknown user orvane"),
              lines.end());
  }
}

}  // namespace
}  // namespace orv::carrier
