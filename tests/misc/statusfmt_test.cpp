/*
 * Checks the helpers that turn raw figures into status text and mount-point entries into disk
 * thresholds. Most tests walk a table of inputs and expected results. The threshold tests build on
 * each other: ParseThresholdValue reads one text, MountThresholds files the result under the
 * entry's path, and ThresholdFor looks a path up and supplies the default of 5. The last test
 * resolves real disks from the same entries, so it depends on the file system it runs on.
 */
#include "misc/statusfmt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "misc/stats.hpp"

namespace orv::misc {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// 64-bit on purpose: the table below goes up to 2048 * 2^30 = 2^41, beyond 32 bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The unit is chosen from the exact byte count and rounding to one decimal comes after: kGiB - 1
// is still in the MB range, and its 1023.999999 prints as 1024.0. GB is the largest unit, so 2048
// GiB does not become TB.
TEST(FormatBytesAsString, MegabytesUpToOneGibibyteThenGigabytes) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0.0 MB"},
      {1, "0.0 MB"},
      {kMiB, "1.0 MB"},
      {kMiB + kMiB / 2, "1.5 MB"},
      {kMiB * 1000, "1000.0 MB"},
      {kGiB - 1, "1024.0 MB"},
      {kGiB, "1024.0 MB"},  // the boundary still counts in MB
      {kGiB + 1, "1.0 GB"},
      {kGiB + kGiB / 2, "1.5 GB"},
      {5 * kGiB, "5.0 GB"},
      {uint64_t{2048} * kGiB, "2048.0 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBytesAsString(c.n), c.want) << "n=" << c.n;
  }
}

// The OS text joins platform, OS and version with blanks, so an empty version leaves a trailing
// one ("Arch Linux "). The platform text joins the family, not the platform, with the version up
// to its first dot: ubuntu 22.04 of family debian gives debian22. The darwin row follows neither
// pattern.
TEST(HostText, OperatingSystemAndPlatform) {
  struct Case {
    HostStat host;
    const char* os;
    const char* platform;
  };
  auto h = [](const char* os, const char* platform, const char* family, const char* version) {
    HostStat s;
    s.OS = os;
    s.Platform = platform;
    s.PlatformFamily = family;
    s.PlatformVersion = version;
    return s;
  };
  const Case cases[] = {
      {h("linux", "ubuntu", "debian", "22.04"), "Ubuntu Linux 22.04", "debian22"},
      {h("linux", "debian", "debian", "12.11"), "Debian Linux 12.11", "debian12"},
      {h("linux", "rhel", "rhel", "9.4"), "Rhel Linux 9.4", "rhel9"},
      {h("linux", "RHEL", "rhel", "9"), "Rhel Linux 9", "rhel9"},  // rest of a word in lower case
      {h("linux", "opensuse-leap", "suse", "15.5"), "Opensuse-Leap Linux 15.5", "suse15"},
      {h("linux", "alpine", "alpine", "3.19.1"), "Alpine Linux 3.19.1", "alpine3"},
      {h("linux", "arch", "arch", ""), "Arch Linux ", "arch"},
      // Versions are appended as they are, not title-cased.
      {h("linux", "zorblinux", "zorblinux", "2024.1-beta"), "Zorblinux Linux 2024.1-beta", "zorblinux2024"},
      {h("darwin", "darwin", "Standalone Workstation", "14.2.1"), "MacOS 14.2.1", "darwin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostOSText(c.host), c.os) << c.host.Platform;
    EXPECT_EQ(HostPlatformText(c.host), c.platform) << c.host.Platform;
  }
}

// A word starts at the beginning, after a blank or after a hyphen; an apostrophe, a dot or an
// underscore does not start one. Runs of blanks keep their length.
TEST(HostText, TitleCaseWordBoundaries) {
  EXPECT_EQ(TitleCase("ubuntu linux"), "Ubuntu Linux");
  EXPECT_EQ(TitleCase("UBUNTU LINUX"), "Ubuntu Linux");
  EXPECT_EQ(TitleCase("  two  blanks "), "  Two  Blanks ");
  EXPECT_EQ(TitleCase("o'neil x.y a-b"), "O'neil X.y A-B");
  EXPECT_EQ(TitleCase("sles_sap linux"), "Sles_sap Linux");
  EXPECT_EQ(TitleCase(""), "");
}

TEST(ParseThresholdValue, Table) {
  using K = ThresholdValue::Kind;
  struct Case {
    const char* text;
    int64_t value;
    K kind;
  };
  // The value is 5, the default, in each row that is not Ok. The lower-case units are recognised
  // before the number is read, so "gb" alone is LowerGB and no parse error. TB multiplies by 1024:
  // 9007199254740993 is 2^53 + 1, and times 2^10 that passes the int64_t limit of 2^63 - 1.
  const Case cases[] = {
      {"5GB", 5, K::Ok},
      {"0GB", 0, K::Ok},
      {"12 GB", 12, K::Ok},  // text before the unit is trimmed
      {" 7GB", 7, K::Ok},
      {"2TB", 2048, K::Ok},
      {"3 TB", 3072, K::Ok},
      {"42", 42, K::Ok},  // no unit: GB
      {" 42 ", 42, K::Ok},
      {"-3GB", -3, K::Ok},
      {"10gb", 5, K::LowerGB},
      {"1tb", 5, K::LowerTB},
      {"gb", 5, K::LowerGB},
      {"10Gb", 5, K::ParseError},  // only exact "GB"/"TB" count as units
      {"abcGB", 5, K::ParseError},
      {"GB", 5, K::ParseError},
      {"", 5, K::ParseError},
      {"5GB ", 5, K::ParseError},  // the unit must be the last two characters
      {"1.5TB", 5, K::ParseError},
      {"10MB", 5, K::ParseError},
      {"99999999999999999999", 5, K::ParseError},
      {"9007199254740993TB", 5, K::ParseError},  // fits as a number, not times 1024
  };
  for (const auto& c : cases) {
    const ThresholdValue r = ParseThresholdValue(c.text);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(r.kind, c.kind) << '"' << c.text << '"';
    // Only ParseError carries a message; for the lower-case kinds the caller has just the kind to
    // go by.
    EXPECT_EQ(r.parseError.empty(), c.kind != K::ParseError) << '"' << c.text << '"' << " -> " << r.parseError;
  }
}

TEST(ParseThresholdValue, ParseErrorNamesTheNumberText) {
  EXPECT_EQ(ParseThresholdValue("abc GB").parseError, "parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseThresholdValue(" x ").parseError, "parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseThresholdValue("99999999999999999999").parseError,
            "parsing \"99999999999999999999\": value out of range");
}

TEST(MountThresholds, KeysAndValues) {
  const auto t = MountThresholds({"/data", "/zero:0GB", "/big:2TB", "/typo:10gb", " /blank:7GB", "/x:3GB:extra",
                                  "/bad:lots", "/dup:1GB", "/dup:9GB"});
  // Nine entries give eight keys because /dup comes twice. Entries with no threshold or an
  // unreadable one still get a key.
  EXPECT_EQ(t.size(), 8u);
  EXPECT_EQ(ThresholdFor(t, "/data"), 5);
  EXPECT_EQ(t.at("/zero"), 0);
  EXPECT_EQ(ThresholdFor(t, "/zero"), 5);  // 0 means the default at look-up
  EXPECT_EQ(ThresholdFor(t, "/big"), 2048);
  EXPECT_EQ(ThresholdFor(t, "/typo"), 5);
  EXPECT_EQ(t.count("/blank"), 0u);  // the key keeps the blank ...
  EXPECT_EQ(t.at(" /blank"), 7);
  EXPECT_EQ(ThresholdFor(t, "/blank"), 5);  // ... so the trimmed disk path finds nothing
  EXPECT_EQ(ThresholdFor(t, "/x"), 3);      // the part between the first two ":"
  EXPECT_EQ(ThresholdFor(t, "/bad"), 5);
  EXPECT_EQ(ThresholdFor(t, "/dup"), 9);  // the later entry wins
  EXPECT_EQ(ThresholdFor(t, "/missing"), 5);
}

TEST(MountThresholds, NegativeThresholdIsKept) {
  // Only 0 is swapped for the default at look-up; a check for "not positive" there would lose this
  // value.
  const auto t = MountThresholds({"/n:-2GB"});
  EXPECT_EQ(ThresholdFor(t, "/n"), -2);
}

TEST(MountThresholds, CallerParserSeesEachThresholdText) {
  std::vector<std::string> seen;
  const auto t = MountThresholds({"/a:1GB", "/b", "/c: 3TB", "/d:"}, [&](std::string_view s) {
    // Copied into a string, as the view need not outlive the call.
    seen.emplace_back(s);
    return int64_t{77};
  });
  // The parser gets the text untrimmed and in entry order, and an empty text after ":" is still
  // passed on.
  EXPECT_EQ(seen, (std::vector<std::string>{"1GB", " 3TB", ""}));
  EXPECT_EQ(t.at("/a"), 77);
  EXPECT_EQ(t.at("/b"), 5);  // no ":" -> default, parser not asked
  EXPECT_EQ(t.at("/d"), 77);
}

// The mount-point edge cases end to end: disk figures come from the trimmed
// path, thresholds from the untrimmed table.
TEST(MountThresholds, WithResolvedDisks) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::vector<std::string> entries = {" " + dir + ":7GB", "/:2TB", "/does/not/exist:1GB"};
  const auto disks = ResolveDiskUsage(entries);
  const auto table = MountThresholds(entries);
  // The path that does not exist is dropped, so "/" moves up to index 1. ASSERT guards the
  // indexing below.
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Path, dir);
  EXPECT_GT(disks[0].Total, 0u);
  // The 7 is filed under the path with its leading blank, so this look-up falls back to 5.
  EXPECT_EQ(ThresholdFor(table, disks[0].Path), 5);
  EXPECT_EQ(disks[1].Path, "/");
  EXPECT_EQ(ThresholdFor(table, disks[1].Path), 2048);
}

}  // namespace
}  // namespace orv::misc
