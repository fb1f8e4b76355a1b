// The Carrier's pure parsers and builders: engine replies, port range,
// container names, image names, start arguments and extra parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../config/settings_fixture.hpp"
#include "carrier/engine.hpp"
#include "carrier/launch.hpp"
#include "carrier/replies.hpp"
#include "config/config.hpp"
#include "typedsettings.hpp"

namespace orv::carrier {
namespace {

// The version comes from the Version line inside a Client or Server block, so the API version
// lines contribute nothing. The Docker case uses two different numbers, 24.0.7 and 24.0.6, so that
// a mix-up of the two blocks would show.
TEST(ResolveVersion, Summaries) {
  const std::string docker =
      "Client: Docker Engine - Community\n Version:           24.0.7\n API version:       1.43\n\n"
      "Server: Docker Engine - Community\n Engine:\n  Version:          24.0.6\n  API version:      1.43\n";
  // Podman puts its Version line at the margin where Docker indents it, so indentation cannot be
  // what ties a line to its block.
  const std::string podman = "Client:       Podman Engine\nVersion:      4.3.1\nAPI Version:  4.3.1\n";
  struct Case {
    std::string out, want;
  };
  // The last case is 68 bytes of podman output plus 2048 more, 2116 in all. Its beginning would
  // parse, yet the expected result is empty: oversized output is dropped as a whole, not cut
  // short.
  const Case cases[] = {
      {docker, "Client: 24.0.7 Server: 24.0.6"},
      {podman, "Client: 4.3.1 "},  // only a client block: trailing blank
      {"Server:\n Version: 1.2\n", "Server: 1.2"},
      {"Version: 9\n", ""},  // no section seen: ignored
      {"", ""},
      {podman + std::string(2048, 'x'), ""},  // over 2048 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveVersion(c.out), c.want) << c.out;
}

TEST(ContainerID, FromLookUpReplies) {
  struct Case {
    std::string out;
    bool ok;
    // Holds the ID when ok is true and the expected error text otherwise. An empty text with ok
    // false means that the failure is checked but its wording is not.
    std::string want;
  };
  // The closing line feed is optional. abc12 has five digits and fails because hexadecimal bytes
  // need pairs. An empty reply and a lone line feed both mean that no container was found, which
  // has an error text of its own.
  const Case cases[] = {
      {"0123456789ab\n", true, "0123456789ab"},
      {"0123456789ab", true, "0123456789ab"},
      {"abc12\n", false, "encoding/hex: odd length hex string"},
      {"0123456789ab\nabcdef012345\n", false, ""},  // two IDs
      {"", false, "No container found. Launching new one."},
      {"\n", false, "No container found. Launching new one."},
      {"xyz1\n", false, ""},
  };
  for (const auto& c : cases) {
    auto id = ResolveContainerIDFromResponse(c.out);
    EXPECT_EQ(static_cast<bool>(id), c.ok) << c.out;
    if (c.ok) EXPECT_EQ(*id, c.want);
    if (!c.ok && !c.want.empty()) EXPECT_EQ(id.error().Text(), c.want);
  }
}

TEST(ContainerID, OnlyTheExactNameIsSelected) {
  // a listing that a pattern filter may give: names that merely contain the
  // wanted one must not be taken
  const std::string listing =
      "aaaaaaaaaaaa orvane-session-c-abcd\nbbbbbbbbbbbb orvane-session-c-abc\n"
      "cccccccccccc x-orvane-session-c-abc\ndddddddddddd other,orvane-session-c-abc2\n";
  // Four names contain the wanted text, but only the second line equals it. The result keeps its
  // line feed, a form that ResolveContainerIDFromResponse accepts, so the two functions can be
  // chained.
  EXPECT_EQ(SelectContainersNamed(listing, "orvane-session-c-abc"), "bbbbbbbbbbbb\n");
  EXPECT_EQ(SelectContainersNamed(listing, "orvane-session-c-abcd"), "aaaaaaaaaaaa\n");
  EXPECT_EQ(SelectContainersNamed(listing, "orvane-session-c-ab"), "");
  // One container may carry several names, separated by commas. Each is compared in full, so a
  // match in second place still selects the ID.
  EXPECT_EQ(SelectContainersNamed("eeeeeeeeeeee one,orvane-session-c-x\n", "orvane-session-c-x"), "eeeeeeeeeeee\n");
  EXPECT_EQ(SelectContainersNamed("", "orvane-session-c-x"), "");
}

TEST(ContainerPort, FromPortReplies) {
  struct Case {
    std::string out;
    bool ok;
    uint16_t want;
  };
  // The port follows the last colon, so the colons inside [::1] do no harm. 65535 is the highest
  // port accepted; 70000 must fail and not wrap round to a 16-bit value such as 4464.
  const Case cases[] = {
      {"3389/tcp -> 127.0.0.1:14000\n", true, 14000},
      {"3389/tcp -> 127.0.0.1:14000", true, 14000},
      {"5900/tcp -> [::1]:65535\n", true, 65535},
      {"3389/tcp -> 127.0.0.1:70000\n", false, 0},
      {"3389/tcp -> 127.0.0.1:\n", false, 0},
      {"3389/tcp -> 127.0.0.1:14000\n\n", false, 0},  // only one line feed is removed
      {"garbage", false, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseContainerPort(c.out);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << c.out;
    if (c.ok) EXPECT_EQ(*p, c.want);
  }
}

TEST(UsedPorts, FromPsListings) {
  struct Case {
    std::string out;
    // A set, because an engine lists the same host port once for IPv4 and once for IPv6. In the
    // first case 14002 appears twice and is expected once.
    std::set<int64_t> want;
  };
  // The number wanted is the host port, left of the arrow; 3389 and 5900 on the right are not
  // collected. Entries that do not parse are skipped without an error, so a listing can simply
  // give an empty set.
  const Case cases[] = {
      {"'0.0.0.0:14002->3389/tcp, [::]:14002->3389/tcp'\n", {14002}},
      {"'127.0.0.1:14001->3389/tcp'\n'127.0.0.1:14005->5900/tcp'\n", {14001, 14005}},
      {"''\n", {}},
      {"'0.0.0.0:8000-8010->8000-8010/tcp'\n", {}},  // ranges do not parse
      {"'a->b->c'\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveUsedPortsFromResponse(c.out), c.want) << c.out;
}

TEST(PortTaken, RecognisesEngineTexts) {
  // Two wordings mean the same thing to the caller: the first comes from the engine's own port
  // bookkeeping, the next from the operating system refusing the bind. Other failures, and an
  // empty text, must not count as a taken port.
  EXPECT_TRUE(IsContainerPortTakenError("Error: driver failed: port is already allocated"));
  EXPECT_TRUE(IsContainerPortTakenError("listen tcp 127.0.0.1:14000: bind: address already in use"));
  EXPECT_FALSE(IsContainerPortTakenError("Error: no such image"));
  EXPECT_FALSE(IsContainerPortTakenError(""));
}

TEST(DistinctLines, OncePerImage) {
  // The second img/a:1 and the blank line at the end both disappear, so a caller handles an image
  // once however many containers use it.
  EXPECT_EQ(DistinctLines("img/a:1\nimg/b:2\nimg/a:1\n\n"), (std::vector<std::string>{"img/a:1", "img/b:2"}));
  EXPECT_TRUE(DistinctLines("").empty());
}

TEST(APIVersion, TheLowerOfEngineAndClientIsSpoken) {
  struct Case {
    std::string engine, client, want;
  };
  // Forty digits, about twice what a 64-bit integer holds, so parts of this length have to be
  // compared without converting them to a number.
  const std::string huge(40, '9');
  // Parts are compared from the left as numbers: 1.100 is above 1.43 because 100 is above 43, and
  // 1.9 is below it. The winner is returned as it was written, so 01.041 keeps its zeros. In the
  // pair ending in 8 and 9 only the 41st digit differs, which a comparison clamped to a maximum
  // would miss. The long hexadecimal text is not a number, counts as 0 and is therefore the lower
  // one.
  const Case cases[] = {
      {"1.41", "1.43", "1.41"},
      {"1.44", "1.43", "1.43"},
      {"1.43", "1.43", "1.43"},
      {"", "1.43", "1.43"},    // no header
      {"1.9", "1.43", "1.9"},  // parts compare as numbers
      {"1.100", "1.43", "1.43"},
      {"01.041", "1.43", "01.041"},  // leading zeros
      {"1.41.1", "1.41", "1.41"},    // a missing part is 0
      {"1.41.0", "1.41", "1.41"},
      {"1.4a", "1.43", "1.4a"},  // not a number: 0
      // parts longer than any integer (once an overflow)
      {huge + ".1", "1.43", "1.43"},
      {"1." + huge, "1.43", "1.43"},
      {"0." + huge, "1.43", "0." + huge},
      {"1." + huge + "8", "1." + huge + "9", "1." + huge + "8"},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n", "1.43",
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NegotiateAPIVersion(c.engine, c.client), c.want) << c.engine << " / " << c.client;
}

TEST(ContainerList, DistinctImages) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> want;
  };
  // Wrong entries and a wrong document are treated differently. Inside an array, an entry without
  // a text for Image is passed over; a body that is an object, empty or cut off fails the whole
  // call.
  const Case cases[] = {
      {R"([{"Id":"8dfa","Image":"reg.example/browser:1.2"},{"Id":"9c1e","Image":"reg.example/browser:1.2"},)"
       R"({"Image":"reg.example/other:3"}])",
       true,
       {"reg.example/browser:1.2", "reg.example/other:3"}},
      {"[]", true, {}},
      {R"([1,"x",{"Image":null},{"Image":7},{"Id":"a"}])", true, {}},  // no string image: skipped
      {R"({"message":"client version 1.99 is too new"})", false, {}},
      {"", false, {}},
      {"[{\"Image\":", false, {}},
  };
  for (const auto& c : cases) {
    auto images = ImagesFromContainerList(c.body);
    EXPECT_EQ(static_cast<bool>(images), c.ok) << c.body;
    if (c.ok) EXPECT_EQ(*images, c.want) << c.body;
    // The three failing bodies share one error text. The engine's own message in the object case
    // is not passed on.
    if (!c.ok) {
      EXPECT_EQ(images.error().Text(), "Error response from daemon: the container list is not a JSON array") << c.body;
    }
  }
}

TEST(ImageName, Validation) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A colon starts a tag, and a tag cannot contain a slash, which is why a registry with a port
  // such as host:5000/browser is refused. Digests with @ are refused too, and so are an empty tag
  // and a second colon.
  const Case cases[] = {
      {"registry.example/team/browser", true},
      {"team/browser:1.0", true},
      {"browser", true},
      {"a-b_c.d/e:tag_1.2-x", true},
      {"Team//browser", false},
      {"host:5000/browser", false},
      {"browser@sha256:0123", false},
      {"-browser", false},
      {"browser:", false},
      {"browser:a:b", false},
      {"a..b", false},
      {"", false},
      {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateContainerImageName(c.name), c.ok) << c.name;
}

TEST(ValidateParam, RemovesShellPunctuation) {
  struct Case {
    std::string in, want;
  };
  // Quotes, semicolons, pipes, ampersands, backquotes and line feeds are dropped, while blanks
  // stay because they separate the arguments. One blank is added to any input that is not empty,
  // so two closing blanks become three.
  const Case cases[] = {
      {"", ""},
      {"--cpus=2 --label 'team=web';", "--cpus=2 --label team=web "},
      {"a|b&c`d\"e\nf", "abcdef "},
      {"  x  ", "  x   "},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateParam(c.in), c.want) << c.in;
  // Cleaning and splitting are used together: the added blank at the end must not produce an empty
  // fourth argument.
  EXPECT_EQ(SplitArgs(ValidateParam("--cpus=2 --label 'team=web';")),
            (std::vector<std::string>{"--cpus=2", "--label", "team=web"}));
}

TEST(RunArguments, OneArgumentPerValue) {
  RunCommand c;
  c.sessionID = "s1";
  c.envFile = "/opt/orvane/tmp/.envfile-abc";
  c.name = "orvane-session-c-x";
  c.image = "team/browser:1.0";
  c.hostPort = 14001;
  c.containerPort = 3389;
  const std::vector<std::string> plain = {"run",
                                          "--label",
                                          "session-id=s1",
                                          "--env-file",
                                          "/opt/orvane/tmp/.envfile-abc",
                                          "--rm",
                                          "--network",
                                          "bridge",
                                          "--name",
                                          "orvane-session-c-x",
                                          "-p",
                                          "127.0.0.1:14001:3389",
                                          "--shm-size=1gb",
                                          "-d",
                                          "team/browser:1.0"};
  EXPECT_EQ(BuildRunArguments(c), plain);

  // extra arguments, the debug option and the volume in their places
  RunCommand full = c;
  // The extra text is cleaned before it goes into the command; BuildRunArguments then splits it
  // into separate arguments at the blanks.
  full.extraParams = ValidateParam("--cpus=2 --label 'team=web';");
  full.podmanDebug = true;
  full.downloadDir = "/opt/orvane/filetransfer/x";
  // The extra arguments go between the port and --shm-size, and everything optional stays in front
  // of the image.
  const std::vector<std::string> withAll = {"run",
                                            "--label",
                                            "session-id=s1",
                                            "--env-file",
                                            "/opt/orvane/tmp/.envfile-abc",
                                            "--rm",
                                            "--network",
                                            "bridge",
                                            "--name",
                                            "orvane-session-c-x",
                                            "-p",
                                            "127.0.0.1:14001:3389",
                                            "--cpus=2",
                                            "--label",
                                            "team=web",
                                            "--log-level=debug",
                                            "--shm-size=1gb",
                                            "-v",
                                            "/opt/orvane/filetransfer/x:/home/.orvane/Downloads:z",
                                            "-d",
                                            "team/browser:1.0"};
  EXPECT_EQ(BuildRunArguments(full), withAll);

  // a session ID with blanks stays one argument: no options can be added
  RunCommand hostile = c;
  hostile.sessionID = "s1 -v /:/host --privileged";
  const auto args = BuildRunArguments(hostile);
  // Stops the test on a different count, because args[2] is read next. An equal count also shows
  // that the blanks split nothing.
  ASSERT_EQ(args.size(), plain.size());
  EXPECT_EQ(args[2], "session-id=s1 -v /:/host --privileged");
  EXPECT_EQ(std::count(args.begin(), args.end(), "-v"), 0);
}

TEST(ContainerPort, ByBackEnd) {
  // The comparison is case-sensitive and has a fallback: just the exact text VNC gives 5900, while
  // vnc, an empty text and anything else tried here give 3389.
  EXPECT_EQ(ContainerPortFor("VNC"), 5900);
  EXPECT_EQ(ContainerPortFor("vnc"), 3389);
  EXPECT_EQ(ContainerPortFor(""), 3389);
  EXPECT_EQ(ContainerPortFor("RDP"), 3389);
}

class CarrierSettings : public orv::testing::SettingsTest {
 protected:
  // Replaces the settings file and reads it again, so a test can call this once per case. Settings
  // objects built earlier are not refreshed; call ReadContainerSettings afterwards.
  void Use(const std::string& body) {
    WriteSettings("carrier-config", body);
    config::ReadSettings({"carrier-config"});
  }
};

// Code that builds the settings without a file (tests, a Carrier without
// browser sessions) gets what an empty file gives.
TEST_F(CarrierSettings, AnEmptyFileReadsAsTheDefaults) {
  Use("");
  const ContainerSettings got = agent::ReadContainerSettings();
  // Built from the member defaults alone, without any settings being read. A default changed in
  // one place and not in the other fails in the comparisons below.
  const ContainerSettings def;
  EXPECT_EQ(got.NetworkEnabled, def.NetworkEnabled);
  EXPECT_EQ(got.SubnetCIDR, def.SubnetCIDR);
  EXPECT_EQ(got.IPRangeCIDR, def.IPRangeCIDR);
  EXPECT_EQ(got.PortMin, def.PortMin);
  EXPECT_EQ(got.PortMax, def.PortMax);
  EXPECT_EQ(got.StartupWaitSec, def.StartupWaitSec);
  EXPECT_EQ(got.Images.ContainerImage, def.Images.ContainerImage);
  EXPECT_EQ(got.Env.HTTPProxyPort, def.Env.HTTPProxyPort);
  EXPECT_EQ(got.Env.HTTPSProxyPort, def.Env.HTTPSProxyPort);
  EXPECT_EQ(got.Env.WebSocketProxyPort, def.Env.WebSocketProxyPort);
  EXPECT_EQ(got.IDs.User, def.IDs.User);
  EXPECT_EQ(got.IDs.Group, def.IDs.Group);
  EXPECT_FALSE(got.Env.OverridesSession);
  // These fields are optional and count as true here once they hold anything, even false or an
  // empty text. The check is therefore that none of them was set.
  EXPECT_FALSE(got.Env.KioskMode || got.Env.Timezone || got.Images.Firefox || got.Images.Chromium);
}

// A switch set to false is set (it overrides the session's); the X11
// back-end only counts as an override.
TEST_F(CarrierSettings, SetAndUnsetSessionOverrides) {
  struct Case {
    std::string body;
    bool overrides;
    std::optional<bool> kiosk, popups;
    std::optional<std::string> timezone, firefox;
  };
  // Empty braces mean not set, which differs from false or an empty text. kiosk_mode = false
  // yields an optional holding false and counts as an override; an empty firefox image is also
  // set, but images do not override the session.
  const Case cases[] = {
      {"", false, {}, {}, {}, {}},
      {"[web_container]\nkiosk_mode = false\n", true, false, {}, {}, {}},
      {"[web_container]\nenable_popups = true\ntimezone = \"\"\n", true, {}, true, "", {}},
      {"[web_container]\nweb_x11_backend = \"VNC\"\n", true, {}, {}, {}, {}},
      {"[web_browsers]\nfirefox = \"\"\n", false, {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    Use(c.body);
    const ContainerSettings got = agent::ReadContainerSettings();
    EXPECT_EQ(got.Env.OverridesSession, c.overrides) << c.body;
    EXPECT_EQ(got.Env.KioskMode, c.kiosk) << c.body;
    EXPECT_EQ(got.Env.Popups, c.popups) << c.body;
    EXPECT_EQ(got.Env.Timezone, c.timezone) << c.body;
    EXPECT_EQ(got.Images.Firefox, c.firefox) << c.body;
  }
}

TEST_F(CarrierSettings, PortRange) {
  struct Case {
    std::string body;
    bool ok;
    uint16_t lo, hi;
    std::string err;
  };
  // The two limits may be given in either order: 15000 and 14000 come back as 14000 to 15000. Both
  // ends of the permitted span, 1024 and 65535, are accepted, while 80 and 65536 fail with the
  // name of the offending setting.
  const Case cases[] = {
      {"", true, 14000, 15000, ""},
      {"[web_container]\nweb_container_listen_port_min = 15000\nweb_container_listen_port_max = 14000\n", true, 14000,
       15000, ""},
      {"[web_container]\nweb_container_listen_port_min = 80\n", false, 0, 0,
       "Invalid setting for web_container.web_container_listen_port_min"},
      {"[web_container]\nweb_container_listen_port_max = 65536\n", false, 0, 0,
       "Invalid setting for web_container.web_container_listen_port_max"},
      {"[web_container]\nweb_container_listen_port_min = 1024\nweb_container_listen_port_max = 65535\n", true, 1024,
       65535, ""},
  };
  for (const auto& c : cases) {
    Use(c.body);
    auto r = ResolvePortRange(agent::ReadContainerSettings());
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r->first, c.lo);
      EXPECT_EQ(r->second, c.hi);
    } else {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST_F(CarrierSettings, ContainerNames) {
  Use("carrier_name = \"Carrier West 2\"\n");
  EXPECT_EQ(GetBrowserContainerName(agent::ReadContainerSettings(), "abc"), "orvane-session-carrierwet2-abc");
  // The Carrier's part of the name is cut at 32 characters, so 40 letters lose eight. The session
  // part after it is unaffected.
  Use("carrier_name = \"" + std::string(40, 'a') + "\"\n");
  EXPECT_EQ(GetBrowserContainerName(agent::ReadContainerSettings(), "x"),
            "orvane-session-" + std::string(32, 'a') + "-x");
  // Without a Carrier name the middle part is empty but both of its hyphens remain.
  Use("");
  EXPECT_EQ(GetBrowserContainerName(agent::ReadContainerSettings(), "x"), "orvane-session--x");
}

TEST_F(CarrierSettings, ContainerImages) {
  struct Case {
    std::string body, browser;
    bool ok;
    std::string want;
  };
  // The tag is the part of the version before the hyphen, so 42.3-220 gives 42.3.
  const std::string builtIn = std::string(kDefaultImage) + ":42.3";
  // The browser's own image is preferred, then the default of web_browsers; container_image serves
  // when neither is set, and the built-in image when nothing is. A name with its own tag keeps it,
  // as team/browser:1.0 does, and others receive the version tag.
  const Case cases[] = {
      {"", "firefox", true, builtIn},
      {"", "edge", true, builtIn},
      {"[web_browsers]\ndefault = \"registry.example/team/browser\"\n", "", true, "registry.example/team/browser:42.3"},
      {"[web_browsers]\ndefault = \"d/x\"\nfirefox = \"team/browser:1.0\"\n", "firefox", true, "team/browser:1.0"},
      {"[web_browsers]\ndefault = \"d/x\"\nchromium = \"c/hrome\"\n", "chromium", true, "c/hrome:42.3"},
      {"[web_browsers]\ndefault = \"d/x\"\nchromium = \"c/hrome\"\n", "firefox", true, "d/x:42.3"},
      {"[web_container]\ncontainer_image = \"old/image\"\n", "other", true, "old/image:42.3"},
      {"[web_browsers]\ndefault = \"Team//browser\"\n", "", false, "Invalid container image name Team//browser"},
      {"[web_browsers]\ndefault = \"host:5000/browser\"\n", "", false,
       "Invalid container image name host:5000/browser"},
  };
  for (const auto& c : cases) {
    Use(c.body);
    auto r = ResolveContainerImage(agent::ReadContainerSettings().Images, c.browser, "42.3-220");
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.body;
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.want);
  }
  Use("");
  EXPECT_EQ(*ResolveContainerImage(agent::ReadContainerSettings().Images, "", "7.1"),
            std::string(kDefaultImage) + ":7.1");  // no "-": all of it
}

}  // namespace
}  // namespace orv::carrier
