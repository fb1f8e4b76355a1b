// Session parameters from the settings: defaults and clamps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/config.hpp"
#include "startup.hpp"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

// One settings text and the values expected from it. The sizes are in bytes, although the file
// size setting is in KiB, and PrintTo makes a failing case show its name instead of a dump of the
// struct.
struct ParamsCase {
  std::string name;
  std::string settings;
  int64_t maxBufferSize;
  int64_t maxFileSize;
  int32_t triggerDelay;
  std::chrono::seconds udpTimeout;
  bool fileTransfer;
  friend void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }
};

class ReadClientParametersTest : public ::testing::TestWithParam<ParamsCase> {
 protected:
  // The loaded settings are global to the process. gtest calls this after a failed ASSERT too, so
  // one case's settings never reach the next.
  void TearDown() override { config::ResetForTesting(); }
};

TEST_P(ReadClientParametersTest, DefaultsAndClamps) {
  const ParamsCase& c = GetParam();
  // An empty string means the text loaded. A load error ends the case here, before parameters are
  // read from settings that were not taken over.
  ASSERT_EQ(config::internal::LoadSettingsText(c.settings, "/opt/orvane/etc/extender-config.toml"), "");
  const extender::ClientParameters p = ReadClientParameters("");
  EXPECT_EQ(p.MaxBufferSize, c.maxBufferSize);
  EXPECT_EQ(p.MaxFileSize, c.maxFileSize);
  EXPECT_EQ(p.TriggerDelay, c.triggerDelay);
  EXPECT_EQ(p.UDPConnectionTimeout, c.udpTimeout);
  EXPECT_EQ(p.CarrierFileTransferEnabled, c.fileTransfer);
}

// The default file size limit in bytes, expected wherever a case leaves max_file_size_in_kb out.
constexpr int64_t kGiB = 1073741824;

// Out-of-range values don't all go to the nearest bound. A buffer of 100 rises to 4096 and one of
// 10000000 drops to 1048576, but a delay of 0 gives the default 1000, and a UDP timeout of 0 or -3
// gives 10 s although 1 s is accepted as it is. 20000000 KiB would be 20480000000 bytes and is cut
// to 8589934592 (8 GiB). In the texts, udp_connection_timeout_sec has to precede the
// [web_filetransfer] header, or TOML would put it in that table.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReadClientParametersTest,
    ::testing::Values(
        ParamsCase{"Absent", "", 262144, kGiB, 1000, 30s, true},
        ParamsCase{"Small",
                   "udp_connection_timeout_sec = 0\n[web_filetransfer]\nmax_buffer_size = 100\n"
                   "max_file_size_in_kb = -5\nfile_transfer_trigger_delay = 0\n",
                   4096, 0, 1000, 10s, true},
        ParamsCase{"Large",
                   "udp_connection_timeout_sec = 45\n[web_filetransfer]\nmax_buffer_size = 10000000\n"
                   "max_file_size_in_kb = 20000000\nfile_transfer_trigger_delay = 100000\n",
                   1048576, 8589934592, 60000, 45s, true},
        ParamsCase{"InRange",
                   "udp_connection_timeout_sec = 1\n[web_filetransfer]\nmax_buffer_size = 65536\n"
                   "max_file_size_in_kb = 2048\nfile_transfer_trigger_delay = 2500\n",
                   65536, 2048 * 1024, 2500, 1s, true},
        ParamsCase{"NegativeUDPTimeout", "udp_connection_timeout_sec = -3\n", 262144, kGiB, 1000, 10s, true},
        // the delay is taken as a 32-bit number first: 2^32 + 5000 is 5000,
        // 2^31 is negative
        ParamsCase{"DelayWraps", "[web_filetransfer]\nfile_transfer_trigger_delay = 4294972296\n", 262144, kGiB, 5000,
                   30s, true},
        ParamsCase{"DelayNegativeAs32Bit", "[web_filetransfer]\nfile_transfer_trigger_delay = 2147483648\n", 262144,
                   kGiB, 1000, 30s, true},
        // a product beyond 64 bits saturates (it does not wrap to a negative size)
        ParamsCase{"FileSizeOverflow", "[web_filetransfer]\nmax_file_size_in_kb = 9223372036854775807\n", 262144,
                   8589934592, 1000, 30s, true},
        ParamsCase{"FileTransferOff", "[web_filetransfer]\nenable_file_transfer = false\n", 262144, kGiB, 1000, 30s,
                   false},
        ParamsCase{"FileTransferNoDirectory", "[web_filetransfer]\norvane_file_transfer_dir = \"\"\n", 262144, kGiB,
                   1000, 30s, false}),
    [](const auto& info) { return info.param.name; });

TEST(ReadClientParameters, CopiesTheOtherSettings) {
  ASSERT_EQ(config::internal::LoadSettingsText(
                "API_CA_CRT = \"pem\"\nws_handshake_timeout_sec = 7\nws_keepalive_interval_sec = 9\n"
                "auth_credentials_client_id = \"id\"\nauth_credentials_client_secret = \"secret\"\n"
                "allow_connect_to_loopback = true\ntarget_blacklist = \"10.0.0.0/8\"\n"
                "[remote_upgrades]\nallow_remote_upgrades = false\n",
                "/opt/orvane/etc/extender-config.toml"),
            "");
  // Taken before the call, so that it is a lower bound for the start time checked below.
  const auto before = std::chrono::system_clock::now();
  const extender::ClientParameters p = ReadClientParameters("24.0.7");
  // The checks below run after the reset, so the parameters must hold their own values and not
  // depend on the loaded settings.
  config::ResetForTesting();
  EXPECT_EQ(p.TrustAnchorCertificate, "pem");
  EXPECT_EQ(p.WsHandshakeTimeout, 7s);
  EXPECT_EQ(p.WsKeepAliveInterval, 9s);
  EXPECT_EQ(p.ClientID, "id");
  EXPECT_EQ(p.ClientSecret, "secret");
  EXPECT_TRUE(p.AllowLoopBackTarget);
  // Not set in the text above: permitting loopback targets does not permit local ones as well.
  EXPECT_FALSE(p.AllowLocalTarget);
  EXPECT_EQ(p.TargetBlacklist, "10.0.0.0/8");
  EXPECT_FALSE(p.AllowRemoteUpgrades);
  // This value comes from the call's argument, not from the settings.
  EXPECT_EQ(p.DockerVersion, "24.0.7");
  // Cut to whole seconds, the unit of the start time; the 5 s above it leave room for a slow run.
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(p.ExtenderStartTimeUTC, start);
  EXPECT_LE(p.ExtenderStartTimeUTC, start + 5);
  // remote upgrades are allowed unless switched off
  ASSERT_EQ(config::internal::LoadSettingsText("", "/opt/orvane/etc/extender-config.toml"), "");
  EXPECT_TRUE(ReadClientParameters("").AllowRemoteUpgrades);
  // A plain TEST has no fixture whose TearDown would do this.
  config::ResetForTesting();
}

}  // namespace
}  // namespace orv::agent
