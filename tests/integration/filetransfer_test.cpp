// The real Carrier program against the simulated server: a file pushed by the
// server lands in a session directory of its file-transfer root, a file there
// is fetched by the server, a delete removes one, and names that lead out of
// the root are refused.
#include <sys/stat.h>

#include "startup_e2e.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::ReadFileOrEmpty;

class FileTransferRunE2E : public StartupE2E {};

TEST_F(FileTransferRunE2E, ServerAndCarrierMoveFilesBothWays) {
  // web access on (the engine program is not run here, it only has to exist)
  auto o = Opts(Common() + "carrier_name = \"Web-GW\"\n" + Service("extender-service") +
                "orvane_webapps_enabled = true\norvane_docker_binary_path = \"/bin/sh\"\n"
                "[web_filetransfer]\nmax_buffer_size = 4096\norvane_user_id = 0\ndocker_group_id = 0\n");
  o.binary = AgentProcess::CarrierBinary();
  o.settingsName = "carrier-config";
  o.env = {"HALCOR_LOG_LEVEL=DEBUG"};
  AgentProcess a(o);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 30s);
  ASSERT_EQ(sessions.size(), 1u) << a.Output();
  auto& s = *sessions[0];

  // server to Carrier, into a session directory that does not exist yet
  sim::FileUploadOptions up;
  up.filename = "sess-e2e/hello.txt";
  up.data = std::string(10000, 'h');
  auto r = s.PushFileBlocking(up);
  ASSERT_FALSE(r.err) << r.err.Text() << ReadAvailable(a);
  EXPECT_EQ(r.response.MaxBufferSize, 4096);
  EXPECT_EQ(r.partsSent, 3);
  EXPECT_TRUE(r.closedByAgent);
  EXPECT_EQ(ReadFileOrEmpty(a.Path("filetransfer/sess-e2e/hello.txt")), up.data);

  // Carrier to server: a file the browser saved, as the watcher announces it
  const std::string data(600000, 'd');
  testsupport::WriteFile(a.Path("filetransfer/sess-e2e/report.pdf"), data);
  extender_protocol::CarrierFileDownloadRequest ann;
  ann.ID = "conn-e2e";
  ann.Filename = "/opt/orvane/filetransfer/sess-e2e/report.pdf";
  ann.Filesize = static_cast<int64_t>(data.size());
  ann.Hash = sim::SHA256Hex(data);
  auto d = s.FetchFileBlocking(ann, "dl-e2e");
  ASSERT_FALSE(d.err) << d.err.Text() << ReadAvailable(a);
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.data, data);
  EXPECT_EQ(d.parts.size(), 148u);  // 146 full parts, the rest, the empty last part
  EXPECT_TRUE(d.HashMatches());

  // a name that leads out of the root writes nothing
  up.filename = "sess-e2e/../../etc/planted";
  up.uploadID = "up-2";
  auto bad = s.PushFileBlocking(up);
  EXPECT_TRUE(bad.closedByAgent);
  EXPECT_FALSE(std::filesystem::exists(a.Path("etc/planted")));
  // and a file the server no longer wants goes
  ASSERT_FALSE(s.DeleteFileBlocking("conn-e2e", "sess-e2e/hello.txt"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !std::filesystem::exists(a.Path("filetransfer/sess-e2e/hello.txt"));
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone) << ReadAvailable(a);
  const std::string& out = ReadAvailable(a);
  EXPECT_NE(out.find("Refused file path /opt/orvane/etc/planted"), std::string::npos) << out;
}

}  // namespace
}  // namespace orv::e2e
