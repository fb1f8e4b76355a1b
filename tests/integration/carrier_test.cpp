// The Carrier with real podman, driven by the simulated server: browser
// session dials launch, reuse and relay to containers of an image built here
// from busybox. Podman runs here only with the runc runtime and lowered
// default limits, from a containers.conf of the test's own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "extender_protocol/extender_protocol.hpp"
#include "misc/strings.hpp"
#include "startup_e2e.hpp"

namespace orv::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kContainersConf =
    "[containers]\ndefault_ulimits = [\"nofile=20000:20000\", \"nproc=32768:32768\"]\n"
    "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\n";
constexpr const char* kPage = "orvane carrier e2e page";

// Runs podman with the test's containers.conf.
misc::ProcessResult Podman(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
  args.insert(args.begin(), "podman");
  misc::ProcessOptions o;
  o.timeout = limit;
  return misc::RunProcess(args, o);
}

// The image, the containers.conf and the cleanup, once for all tests here.
class PodmanEnvironment {
 public:
  PodmanEnvironment() {
    conf_ = dir_.file("containers.conf");
    testsupport::WriteFile(conf_, kContainersConf);
    ::setenv("CONTAINERS_CONF", conf_.c_str(), 1);
    auto v = Podman({"version"}, 60s);
    if (v.error) {
      error_ = "podman cannot run here: " + v.error.Text() + ": " + v.stderr_text;
      return;
    }
    // The agent runs in a mount namespace of its own: the network namespaces
    // podman mounts there must be seen here too (as "ip netns" sets it up).
    auto netns = testsupport::Shell(
        "mkdir -p /run/netns && (grep -q ' /run/netns ' /proc/self/mountinfo || mount --bind /run/netns /run/netns) "
        "&& mount --make-shared /run/netns");
    if (netns.status != 0) {
      error_ = "cannot share /run/netns: " + netns.out;
      return;
    }
    networkExisted_ = !Podman({"network", "inspect", "kiosked"}).error;
    // a root file system of busybox: a web server on the container port and
    // the start-up script
    const std::string root = dir_.file("rootfs");
    for (const char* d : {"/bin", "/root", "/www", "/tmp"}) fs::create_directories(root + d);
    fs::copy_file("/bin/busybox", root + "/bin/busybox");
    for (const char* a : {"sh", "httpd", "sleep", "cat", "env"}) fs::create_symlink("busybox", root + "/bin/" + a);
    testsupport::WriteFile(root + "/www/index.html", std::string(kPage) + "\n");
    testsupport::WriteFile(root + "/root/wait_for_startup.sh", "#!/bin/sh\nsleep 1\nexit 0\n", 0755);
    auto tar = testsupport::MustRun({"tar", "-C", root, "-cf", dir_.file("rootfs.tar"), "."});
    image_ = "localhost/orv-carrier-e2e:" + std::to_string(::getpid());
    auto imp = Podman({"import", "--change", R"(CMD ["/bin/httpd", "-f", "-p", "3389", "-h", "/www"])",
                       dir_.file("rootfs.tar"), image_});
    if (imp.error) error_ = "podman import: " + imp.error.Text() + ": " + imp.stderr_text;
  }
  ~PodmanEnvironment() {
    RemoveContainers();
    if (!networkExisted_) (void)Podman({"network", "rm", "-f", "kiosked"});
    (void)Podman({"rmi", "-f", image_});
  }
  // Removes the containers of this test run (their names hold the carrier name).
  void RemoveContainers() {
    auto ids = Podman({"ps", "-aq", "--filter", "name=" + CarrierPart()});
    std::vector<std::string> rm = {"rm", "-f", "-t", "0"};
    for (const auto& id : misc::Split(ids.stdout_text, '\n')) {
      if (!id.empty()) rm.push_back(id);
    }
    if (rm.size() > 4) (void)Podman(rm);
  }
  static std::string CarrierPart() { return "orvcarrier" + std::to_string(::getpid()); }
  const std::string& Error() const { return error_; }
  const std::string& Image() const { return image_; }
  const std::string& Conf() const { return conf_; }

 private:
  testsupport::TempDir dir_;
  std::string conf_, image_, error_;
  bool networkExisted_ = true;
};

PodmanEnvironment* gPodman = nullptr;

class CarrierPodmanE2E : public StartupE2E {
 protected:
  static void SetUpTestSuite() { gPodman = new PodmanEnvironment(); }
  static void TearDownTestSuite() {
    delete gPodman;
    gPodman = nullptr;
  }
  void SetUp() override {
    StartupE2E::SetUp();
    // podman that cannot run fails these tests: they must not pass unseen
    ASSERT_TRUE(gPodman->Error().empty()) << gPodman->Error();
  }
  void TearDown() override { gPodman->RemoveContainers(); }

  std::string CarrierSettings(int portMin, int portMax, bool fileTransfer) const {
    using testsupport::TomlString;
    return "carrier_name = " + TomlString(PodmanEnvironment::CarrierPart()) + "\n" +
           "auth_credentials_client_id = \"agent-e2e\"\n"
           "auth_credentials_client_secret = \"e2e-secret\"\n"
           "API_CA_CRT = " +
           TomlString(server->Pki().caCertPEM) + "\n" + "orvane_public_endpoint = " + TomlString(server->PublicURL()) +
           "\n" +
           "allow_connect_to_loopback = true\n"
           "allow_connect_to_local_addresses = true\n"
           "certificate_subject_alt_names = \"127.0.0.1, e2e.local\"\n"
           "retry_interval = 2\n"
           "status_reporting_interval_sec = 2\n"
           "orvane_webapps_enabled = true\n"
           "container_service_type = \"podman\"\n"
           "orvane_docker_binary_path = \"/usr/bin/podman\"\n" +
           Service("extender-service") +
           "shared.send_regular_events_to_stdout = true\n"
           "[web_filetransfer]\nenable_file_transfer = " +
           (fileTransfer ? "true" : "false") +
           "\norvane_user_id = 0\ndocker_group_id = 0\n"
           "[web_container]\nweb_container_listen_port_min = " +
           std::to_string(portMin) + "\nweb_container_listen_port_max = " + std::to_string(portMax) + "\n" +
           "[web_browsers]\ndefault = " + TomlString(gPodman->Image()) + "\n";
  }

  std::unique_ptr<testsupport::AgentProcess> StartCarrier(int portMin, int portMax, bool fileTransfer = false) {
    auto o = Opts(CarrierSettings(portMin, portMax, fileTransfer));
    o.binary = testsupport::AgentProcess::CarrierBinary();
    o.settingsName = "carrier-config";
    o.bare = true;  // an empty /opt/orvane
    o.keepPropagation = true;
    o.env = {"CONTAINERS_CONF=" + gPodman->Conf(), "HALCOR_LOG_LEVEL=DEBUG"};
    return std::make_unique<testsupport::AgentProcess>(o);
  }

  static extender_protocol::CarrierDialRequest Dial(const std::string& containerSession) {
    extender_protocol::CarrierDialRequest r;
    r.Network = "tcp";
    r.Address = "browser";
    r.WebServiceName = "intranet";
    r.WebServiceURL = "https://intranet.example/";
    r.SessionID = "user session 1";  // a blank, kept in one argument
    r.ContainerSessionID = containerSession;
    r.Browser = "firefox";
    return r;
  }

  static std::string ContainerName(const std::string& cs) {
    return "orvane-session-" + PodmanEnvironment::CarrierPart() + "-" + cs;
  }

  static json Inspect(const std::string& name) {
    auto r = Podman({"inspect", name});
    if (r.error) return json();
    auto j = json::parse(r.stdout_text, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : json();
  }

  // An HTTP GET through a relayed dial; the whole answer.
  static std::string GetPage(serversim::DialResult& d) {
    EXPECT_FALSE(d.conn->WriteBlocking("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    return d.conn->ReadAllBlocking(20000ms).data;
  }
};

TEST_F(CarrierPodmanE2E, LaunchReuseOwnContainerPerSessionAndRelay) {
  serversim::KioskPolicy kiosk;
  kiosk.password = "kiosk pw";
  kiosk.delay = 500ms;  // the launch waits for it
  server->SetKioskPolicy(kiosk);
  auto carrier = StartCarrier(14300, 14399);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 60s);
  ASSERT_EQ(sessions.size(), 1u) << carrier->Output();
  auto session = sessions[0];

  // the directories the agent made itself, owner-only
  struct stat st {};
  ASSERT_EQ(::stat(carrier->Path("tmp").c_str(), &st), 0) << carrier->Output();
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(carrier->Path("carrier").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // the certificate is written once the registration reply has arrived
  const std::string crt = carrier->Path("carrier/" + PodmanEnvironment::CarrierPart() + ".crt");
  for (int i = 0; i < 100 && !fs::exists(crt); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(crt)) << ReadAvailable(*carrier);

  const std::string base = "e2e" + std::to_string(::getpid());
  const std::string longer = base + "-abcd", shorter = base + "-abc";

  // 1. a new container session: a container is launched, after the kiosk password
  auto d1 = session->CarrierDialBlocking(Dial(longer), 180000ms);
  ASSERT_TRUE(d1.ok()) << d1.status << d1.err.Text() << ReadAvailable(*carrier);
  EXPECT_EQ(d1.replyType, 7);
  EXPECT_EQ(server->KioskQuestions(), std::vector<std::string>{longer});
  EXPECT_NE(GetPage(d1).find(kPage), std::string::npos);
  d1.conn->CloseBlocking();

  const json c1 = Inspect(ContainerName(longer));
  ASSERT_FALSE(c1.is_null()) << carrier->Output();
  EXPECT_EQ(c1["Config"]["Labels"]["session-id"], "user session 1");
  EXPECT_EQ(c1["HostConfig"]["AutoRemove"], true);
  EXPECT_EQ(c1["HostConfig"]["ShmSize"].get<int64_t>(), int64_t{1} << 30);
  const json binding = c1["HostConfig"]["PortBindings"]["3389/tcp"][0];
  EXPECT_EQ(binding["HostIp"], "127.0.0.1");
  const int port = std::stoi(binding["HostPort"].get<std::string>());
  EXPECT_GE(port, 14300);
  EXPECT_LE(port, 14399);
  const auto env = c1["Config"]["Env"].get<std::vector<std::string>>();
  for (const std::string& want :
       std::vector<std::string>{"ORVANE_USER=kiosk", "ORVANE_PASSWORD=kiosk pw", "ORVANE_SESSION=" + longer,
                                "ORVANE_WEBURL=https://intranet.example/", "DISPLAY=:10"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  // the host's time zone: only its presence is certain
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("TZ=", 0) == 0; }));
  // the environment file is gone
  EXPECT_TRUE(fs::is_empty(carrier->Path("tmp")));

  // 2. the same container session again: reused, no kiosk question
  auto d2 = session->CarrierDialBlocking(Dial(longer), 120000ms);
  ASSERT_TRUE(d2.ok()) << d2.status << d2.err.Text();
  EXPECT_NE(GetPage(d2).find(kPage), std::string::npos);
  d2.conn->CloseBlocking();
  EXPECT_EQ(server->KioskQuestions().size(), 1u);
  EXPECT_EQ(Inspect(ContainerName(longer))["Id"], c1["Id"]);

  // 3. a container session whose ID is a prefix of the first one's gets its own
  auto d3 = session->CarrierDialBlocking(Dial(shorter), 180000ms);
  ASSERT_TRUE(d3.ok()) << d3.status << d3.err.Text() << carrier->Output();
  d3.conn->CloseBlocking();
  EXPECT_EQ(server->KioskQuestions(), (std::vector<std::string>{longer, shorter}));
  const json c3 = Inspect(ContainerName(shorter));
  ASSERT_FALSE(c3.is_null());
  EXPECT_NE(c3["Id"], c1["Id"]);

  // the status report of a new connection: the engine's version and the
  // image in use
  session->CloseBlocking(1001);
  std::shared_ptr<serversim::AgentSession> again;
  for (int i = 0; i < 300 && !again; ++i) {
    for (const auto& s : server->Sessions()) {
      if (s->ID() != session->ID()) again = s;
    }
    if (!again) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(again) << ReadAvailable(*carrier);
  session = again;
  auto status = session->WaitStatusBlocking(
      [&](const auto& m) { return m.StatusDetails.ContainerImagesInUse.find("orv-carrier-e2e") != std::string::npos; },
      30s);
  ASSERT_TRUE(status) << ReadAvailable(*carrier);
  EXPECT_EQ(status->StatusDetails.ContainerImagesInUse, gPodman->Image());
  EXPECT_EQ(status->StatusDetails.DockerVersion.rfind("Client: ", 0), 0u);

  // 4. an unsafe container session ID starts nothing
  auto bad = session->CarrierDialBlocking(Dial("x -v /:/host"), 60000ms);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status.rfind("invalid container session ID", 0), 0u) << bad.status;
  EXPECT_EQ(server->KioskQuestions().size(), 2u);
}

TEST_F(CarrierPodmanE2E, FilesMoveBetweenServerAndRunningContainer) {
  serversim::KioskPolicy kiosk;
  kiosk.password = "kiosk pw";
  server->SetKioskPolicy(kiosk);
  auto carrier = StartCarrier(14500, 14599, /*fileTransfer=*/true);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 60s);
  ASSERT_EQ(sessions.size(), 1u) << carrier->Output();
  auto session = sessions[0];
  session->SetAutoFetch(true);

  // a browser session with file transfer on (settings and profile): the
  // container gets the session directory and the relay starts the watcher
  const std::string cs = "e2e" + std::to_string(::getpid()) + "-files";
  auto req = Dial(cs);
  req.ProfileData = extender_protocol::Bytes::From(R"({"DisableFileTransfers": false})");
  auto d = session->CarrierDialBlocking(req, 180000ms);
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text() << ReadAvailable(*carrier);
  EXPECT_TRUE(d.carrierFileTransferEnabled);
  ASSERT_TRUE(carrier->WaitFor("Starting watcher for /opt/orvane/filetransfer/" + cs, 30s)) << carrier->Output();
  const std::string name = ContainerName(cs);
  const std::string downloads = "/home/.orvane/Downloads/";

  // server to container: the file is in the container's download directory
  // and is not announced back
  serversim::FileUploadOptions up;
  up.filename = cs + "/from-server.txt";
  up.data = "pushed by the server\n";
  auto pushed = session->PushFileBlocking(up);
  ASSERT_FALSE(pushed.err) << pushed.err.Text() << ReadAvailable(*carrier);
  EXPECT_TRUE(pushed.closedByAgent);
  auto cat = Podman({"exec", name, "cat", downloads + "from-server.txt"});
  ASSERT_FALSE(cat.error) << cat.error.Text() << cat.stderr_text;
  EXPECT_EQ(cat.stdout_text, up.data);

  // container to server: what the browser saves is announced after the quiet
  // period and fetched by the server
  auto wrote = Podman({"exec", name, "sh", "-c", "echo saved in the container > " + downloads + "x.txt"});
  ASSERT_FALSE(wrote.error) << wrote.error.Text() << wrote.stderr_text;
  auto got = session->WaitDownloadBlocking(0, 30000ms);
  ASSERT_TRUE(got) << ReadAvailable(*carrier);
  EXPECT_FALSE(got->err) << got->err.Text();
  EXPECT_TRUE(got->complete);
  EXPECT_EQ(got->data, "saved in the container\n");
  EXPECT_TRUE(got->HashMatches());
  EXPECT_EQ(got->announcement.Filename, "/opt/orvane/filetransfer/" + cs + "/x.txt");
  // the server's own file was not among the announcements
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(session->Downloads().size(), 1u);

  // the relayed connection closes: the watcher ends
  d.conn->CloseBlocking();
  EXPECT_TRUE(carrier->WaitFor("Exiting notifier for session " + cs, 30s)) << ReadAvailable(*carrier);
}

// A listener on 127.0.0.1:port, held while it lives.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(CarrierPodmanE2E, PortClashesAreRetried) {
  const int lo = 14450;
  HeldPort a(lo), b(lo + 1);
  ASSERT_TRUE(a.ok() && b.ok()) << "ports " << lo << " and " << lo + 1 << " are taken on this host";
  auto carrier = StartCarrier(lo, lo + 2);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 60s);
  ASSERT_EQ(sessions.size(), 1u) << carrier->Output();
  const std::string cs = "e2e" + std::to_string(::getpid()) + "-ports";
  // two of three ports are held by others: whichever are tried first are
  // given up, and the container gets the free one
  auto d = sessions[0]->CarrierDialBlocking(Dial(cs), 180000ms);
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text() << ReadAvailable(*carrier);
  EXPECT_NE(GetPage(d).find(kPage), std::string::npos);
  d.conn->CloseBlocking();
  const json c = Inspect(ContainerName(cs));
  EXPECT_EQ(c["HostConfig"]["PortBindings"]["3389/tcp"][0]["HostPort"], std::to_string(lo + 2));
  gPodman->RemoveContainers();

  // all three held: every port is tried once, then the dial fails (the
  // removed container's port is given back shortly after its removal)
  std::unique_ptr<HeldPort> third;
  for (int i = 0; i < 100 && !(third && third->ok()); ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    third = std::make_unique<HeldPort>(lo + 2);
  }
  ASSERT_TRUE(third->ok());
  auto full = sessions[0]->CarrierDialBlocking(Dial(cs + "2"), 180000ms);
  EXPECT_FALSE(full.ok());
  EXPECT_EQ(full.status, "No available port") << carrier->Output();
  const std::string out = ReadAvailable(*carrier);
  for (int p = lo; p <= lo + 2; ++p) {
    EXPECT_NE(out.find("Port " + std::to_string(p) + " is busy, retrying"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace orv::e2e
