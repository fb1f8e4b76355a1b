// The host-deployment relay of the real agent, driven with curl: routing,
// what reaches the server (path, query, headers, body, the agent's
// credentials), failures, the client-certificate policy and the listen
// address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "misc/process.hpp"
#include "misc/strings.hpp"
#include "startup_e2e.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;

// EVP_EncodeBlock writes four characters for every three input bytes, padding the last group with
// '=', and then a terminating NUL that its return value leaves out. The buffer needs that one
// extra byte, and the resize drops it again. A 14-byte input gives 4 * 5 + 1 = 21 bytes of buffer
// and 20 characters of result.
std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// Probes with a plain TCP connect to loopback and hangs up at once, so to the listener it is a
// client that never sends a byte. Tests use it in both directions: to see that the relay is up and
// that the simulated server is really gone.
bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Keeps curl's own outcome apart from the HTTP status. Curl is run without its fail option, so a
// 404 or 502 still has exitCode 0; a nonzero exitCode means there was no complete exchange, as
// with a refused TLS handshake, and `err` then says why.
struct CurlResult {
  int exitCode = -1;
  int status = 0;
  std::string body;
  std::string headers;  // the response head as received
  std::string err;
};

// Fixture for the relay tests. SetUp picks the port and stores the server's CA, StartRelay brings
// up an enrolled agent on that port, and Curl talks to it while checking the relay's certificate
// against that CA. A test registers its answers on `server` and reads what arrived there through a
// RequestCapture.
class DeploymentE2E : public StartupE2E {
 protected:
  void SetUp() override {
    StartupE2E::SetUp();
    // A failed ASSERT in the base SetUp ends just that function, so the rest of this one has to be
    // skipped by hand before it uses `server`.
    if (HasFatalFailure()) return;
    caFile_ = tmp_.file("server-ca.pem");
    testsupport::WriteFile(caFile_, server->Pki().caCertPEM);
    // Chosen once per test, because the same number goes into the agent's settings, the expected
    // log line and every client's address.
    port_ = testsupport::FreePort();
  }

  // `extra` comes last in the file. Keys at its start join the section that is open there, and a
  // test may open a further section, as the client-certificate test does with [restapi]; keys
  // after such a header belong to the new section.
  std::string RelaySettings(const std::string& extra = "") const {
    return Common() + Service("extender-service") +
           "orvane_deployment_proxy_enabled = true\n"
           "host_deployment_listen_address = \"127.0.0.1:" +
           std::to_string(port_) + "\"\n" + extra;
  }

  // An agent with a stored certificate serving the relay.
  std::unique_ptr<AgentProcess> StartRelay(const std::string& extra = "", std::vector<std::string> env = {},
                                           std::function<void(const std::string& root)> prepare = {}) {
    const std::string root = Enrolled();
    // Runs after the root directory exists and before the agent starts, so files that the settings
    // refer to are in place when the agent reads them.
    if (prepare) prepare(root);
    auto o = Opts(RelaySettings(extra), {"-run"}, root);
    o.env = std::move(env);
    auto a = std::make_unique<AgentProcess>(o);
    WaitListening(*a);
    return a;
  }

  // Waits for the log line first and then probes the port for up to 100 * 50 ms = 5 s, so that the
  // first client of a test does not race the listener. The ASSERT ends this helper alone, not the
  // test that called it.
  void WaitListening(AgentProcess& a) {
    ASSERT_TRUE(a.WaitFor("Listening host deployment requests at 127.0.0.1:" + std::to_string(port_), 30s))
        << a.Output();
    for (int i = 0; i < 100 && !canConnect(port_); ++i) std::this_thread::sleep_for(50ms);
  }

  // Runs one curl request against the relay and splits its output into body, status and head. The
  // head goes through a file of one fixed name, so two calls within a test must not overlap.
  CurlResult Curl(const std::string& method, const std::string& target, std::vector<std::string> extra = {}) {
    const std::string head = tmp_.file("head.txt");
    // --path-as-is keeps curl from resolving dot segments itself, which would hide the relay's own
    // path cleaning. The 20 s limit is below the 30 s given to the process, so a stuck request
    // ends with curl's own exit code and message. -w appends a newline and the status after the
    // body.
    std::vector<std::string> argv = {"curl", "-sS", "--path-as-is", "--max-time",     "20", "--cacert", caFile_,
                                     "-D",   head,  "-w",           "\n%{http_code}", "-X", method};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port_) + target);
    auto r = misc::RunProcess(argv, {.timeout = 30s});
    CurlResult out;
    out.exitCode = r.exit_code;
    out.err = r.stderr_text;
    // The last newline is the one -w added, so newlines inside or at the end of the body survive.
    // Output "response body too large\n\n400" splits into the body "response body too large\n" and
    // status 400. With no answer curl prints 000, which gives status 0.
    const size_t nl = r.stdout_text.rfind('\n');
    if (nl != std::string::npos) {
      out.body = r.stdout_text.substr(0, nl);
      out.status = std::atoi(r.stdout_text.c_str() + nl + 1);
    }
    // Read and then removed, so a later call that gets no answer cannot show this one's head.
    out.headers = testsupport::ReadFileOrEmpty(head);
    ::unlink(head.c_str());
    return out;
  }

  // The value the relay must put into X-Orvane-Extender-Authorization on each forwarded request,
  // built from the simulated agent's name and password. The log test also uses it as a string that
  // must not appear.
  std::string Credentials() const { return "Basic " + base64("agent-e2e:e2e-secret"); }

  testsupport::TempDir tmp_;
  std::string caFile_;
  int port_ = 0;
};

// ---------------------------------------------------------------- routes

struct RouteCase {
  std::string method, target;
  int status;
  std::string forwardedPath;  // empty: must not reach the server
};

// Runs one relay through a table of requests and compares both ends for each: the status and body
// the client gets, and whether and how the request arrived at the server. A known path with the
// wrong method gives 405 and an unknown path 404, both without any call to the server.
TEST_F(DeploymentE2E, ServesTheDeploymentRoutesOnly) {
  const std::vector<std::string> served = {"/auth/api/v1/oauth/token",
                                           "/authorizer/api/v1/cas",
                                           "/authorizer/api/v1/deploy/principals_command.sh",
                                           "/role-store/api/v1/roles/resolve",
                                           "/host-store/api/v1/hosts/deploy",
                                           "/host-store/api/v1/hosts/deploy/"};
  for (size_t i = 0; i < served.size(); ++i) {
    // Each route gets its own body and a content type numbered by its index, so an answer shows
    // which entry produced it. That separates hosts/deploy from hosts/deploy/, which are entries 4
    // and 5.
    server->ServeBytes(served[i], "served " + served[i], "application/x-sim-" + std::to_string(i));
  }
  sim::RequestCapture capture(*server);
  auto agent = StartRelay();
  const std::vector<RouteCase> cases = {
      {"POST", "/auth/api/v1/oauth/token", 200, "/auth/api/v1/oauth/token"},
      {"GET", "/authorizer/api/v1/cas", 200, "/authorizer/api/v1/cas"},
      {"GET", "/authorizer/api/v1/deploy/principals_command.sh", 200,
       "/authorizer/api/v1/deploy/principals_command.sh"},
      {"POST", "/role-store/api/v1/roles/resolve", 200, "/role-store/api/v1/roles/resolve"},
      {"POST", "/host-store/api/v1/hosts/deploy", 200, "/host-store/api/v1/hosts/deploy"},
      // routed without its trailing slash, forwarded with it
      {"POST", "/host-store/api/v1/hosts/deploy/", 200, "/host-store/api/v1/hosts/deploy/"},
      // routed and forwarded in the cleaned form
      {"POST", "/auth/api/v1//oauth/./token", 200, "/auth/api/v1/oauth/token"},
      {"GET", "/host-store/api/v1/hosts/deploy", 405, ""},
      {"POST", "/authorizer/api/v1/cas", 405, ""},
      {"GET", "/host-store/api/v1/hosts", 404, ""},
      {"POST", "/host-store/api/v1/hosts/deploy/more", 404, ""},
      {"GET", "/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The capture keeps growing over the cases, so each one is judged by the difference: no new
    // request when refused, exactly one when forwarded.
    const size_t before = capture.Requests().size();
    std::vector<std::string> extra;
    // The body names the target as the client wrote it, while the served body names the cleaned
    // path. For "/auth/api/v1//oauth/./token" the server must therefore receive the uncleaned text
    // as body and still answer as "/auth/api/v1/oauth/token".
    if (c.method == "POST") extra = {"--data-binary", "body of " + c.target};
    const CurlResult r = Curl(c.method, c.target, extra);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto reqs = capture.Requests();
    if (c.forwardedPath.empty()) {
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().target, c.forwardedPath);
    if (c.method == "POST") EXPECT_EQ(reqs.back().body, "body of " + c.target);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "served " + c.forwardedPath);
      // The position in `served` is the number that went into the content type, so this checks
      // that the server's Content-Type came back unchanged.
      const auto it = std::find(served.begin(), served.end(), c.forwardedPath);
      ASSERT_NE(it, served.end());
      EXPECT_NE(r.headers.find("Content-Type: application/x-sim-" + std::to_string(it - served.begin())),
                std::string::npos)
          << r.headers;
    }
  }
}

// ---------------------------------------------------------------- forwarding

TEST_F(DeploymentE2E, ForwardsQueryHeadersBodyAndTheAgentsCredentials) {
  // Answers 201 instead of the usual 200, so a relay that made up its own success status would be
  // noticed.
  server->ServeBytes("/role-store/api/v1/roles/resolve", "{\"roles\":[]}", "application/json", 201);
  sim::RequestCapture capture(*server);
  // The request dumps checked at the end are looked for in the debug output, hence the log level.
  auto agent = StartRelay("", {"HALCOR_LOG_LEVEL=DEBUG"});
  // A client's attempt to supply the agent's credential header itself. It must neither reach the
  // server nor show up in the log.
  const std::string clientAuth = "Basic " + base64("intruder:guess");
  const CurlResult r = Curl(
      "POST", "/role-store/api/v1/roles/resolve?b=1&a=2&a=1&c=x%20y",
      {"-H", "X-Test: one", "-H", "X-Test: two", "-H", "X-Orvane-Extender-Authorization: " + clientAuth, "-H",
       "Authorization: Bearer client-token", "-H", "Content-Type: application/json", "--data-binary",
       "{\"host\":\"h1\"}"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"roles\":[]}");
  EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;

  const auto reqs = capture.Requests("/role-store/api/v1/roles/resolve");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& f = reqs[0];
  EXPECT_EQ(f.method, "POST");
  // keys in order, the values of one key in the order sent, form encoding
  EXPECT_EQ(f.target, "/role-store/api/v1/roles/resolve?a=2&a=1&b=1&c=x+y");
  EXPECT_EQ(f.body, "{\"host\":\"h1\"}");
  using V = std::vector<std::string>;
  // The client sent this field twice, with "one" and then "two"; the relay passes on the last
  // value alone.
  EXPECT_EQ(f.HeaderValues("X-Test"), V{"two"});
  // Exactly one value, the agent's: the one the client sent has been replaced, not joined by a
  // second.
  EXPECT_EQ(f.HeaderValues("X-Orvane-Extender-Authorization"), V{Credentials()});
  // The client's ordinary Authorization field is meant for the server and passes through
  // untouched; the agent identifies itself in the separate field above.
  EXPECT_EQ(f.HeaderValues("Authorization"), V{"Bearer client-token"});
  EXPECT_EQ(f.HeaderValues("Content-Type"), V{"application/json"});
  // Names the server and not the relay's address that curl used, so the relay sets Host anew for
  // the onward request.
  EXPECT_EQ(f.HeaderValues("Host"), V{"127.0.0.1:" + std::to_string(server->Port())});
  ASSERT_EQ(f.HeaderValues("User-Agent").size(), 1u);
  EXPECT_TRUE(f.HeaderValues("User-Agent")[0].starts_with("curl/"));

  // log lines show the path without the query
  const std::string target = server->PublicURL() + "/role-store/api/v1/roles/resolve";
  auto forwarded = agent->WaitFor("Forwarded request POST " + target + " HTTP/1.1 \"201 Created\"");
  ASSERT_TRUE(forwarded) << agent->Output();
  EXPECT_NE(forwarded->find("[INFO] "), std::string::npos) << *forwarded;
  // the dumps name the credential headers without their values
  const std::string& out = ReadAvailable(*agent);
  EXPECT_NE(out.find("Incoming request:\nPOST /role-store/api/v1/roles/resolve HTTP/1.1\nHost: "
                     "127.0.0.1:" +
                     std::to_string(port_) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Forwarded request:\nPOST " + target + " HTTP/1.1\n"), std::string::npos) << out;
  // The newline on either side ties the match to a whole dump line, so it proves that the field is
  // listed and that nothing follows its name.
  EXPECT_NE(out.find("\nx-orvane-extender-authorization: \n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nauthorization: \n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nx-test: two\n"), std::string::npos) << out;
  // Three different secrets: the forged credentials, the agent's real ones and the client's bearer
  // token. The names may be logged, the values must not be.
  for (const std::string& secret : {clientAuth, Credentials(), std::string("client-token")}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DeploymentE2E, UnreachableServerGives502AndTheRelayKeepsServing) {
  auto agent = StartRelay();
  // Taken while the server still runs, since the expected error text is compared after it has
  // stopped.
  const std::string publicURL = server->PublicURL();
  const int simPort = server->Port();
  server->Stop();
  // Gives the port up to 50 * 20 ms = 1 s to close. Without the check after it, a request could
  // still reach the old listener and the test would see something other than a refused connection.
  for (int i = 0; i < 50 && canConnect(simPort); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(canConnect(simPort));
  // The second round shows that a failed forward leaves the relay able to take and answer the next
  // request.
  for (int i = 0; i < 2; ++i) {
    const CurlResult r = Curl("POST", "/auth/api/v1/oauth/token", {"--data-binary", "grant_type=x"});
    ASSERT_EQ(r.exitCode, 0) << r.err << ReadAvailable(*agent);
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("Post \"" + publicURL + "/auth/api/v1/oauth/token\": ")) << r.body;
    EXPECT_NE(r.body.find("connection refused"), std::string::npos) << r.body;
    EXPECT_TRUE(r.body.ends_with("\n")) << r.body;
  }
  EXPECT_TRUE(agent->WaitFor("[ERROR] Forwarded request failed: Post \"" + publicURL)) << agent->Output();
  EXPECT_EQ(agent->Wait(100ms), -1) << agent->Output();  // still running
}

// Sets the limit to 1024 bytes and tries it in both directions: a request of 2048 bytes, one of
// exactly 1024, and a response of 4096.
TEST_F(DeploymentE2E, BodiesOverTheLimitAreRefusedEachWay) {
  server->ServeBytes("/authorizer/api/v1/cas", std::string(4096, 'c'), "application/json", 200);
  sim::RequestCapture capture(*server);
  auto agent = StartRelay("host_deployment_max_body_size = 1024\n");

  // a request body over the limit is not forwarded
  const CurlResult big = Curl("POST", "/auth/api/v1/oauth/token", {"--data-binary", std::string(2048, 'x')});
  ASSERT_EQ(big.exitCode, 0) << big.err;
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(agent->WaitFor("[ERROR] Incoming request failed: 'request body larger than 1024 bytes'"))
      << agent->Output();
  // The 413 alone would not show that the server was spared, so the capture is asked as well.
  EXPECT_TRUE(capture.Requests("/auth/api/v1/oauth/token").empty());

  // a body at the limit is
  server->ServeBytes("/auth/api/v1/oauth/token", "{}", "application/json", 200);
  const CurlResult fits = Curl("POST", "/auth/api/v1/oauth/token", {"--data-binary", std::string(1024, 'y')});
  ASSERT_EQ(fits.exitCode, 0) << fits.err;
  EXPECT_EQ(fits.status, 200);
  const auto reqs = capture.Requests("/auth/api/v1/oauth/token");
  // One request and not two: the oversized one from before is still absent, which also shows that
  // the limit itself is an allowed size.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, std::string(1024, 'y'));

  // a response body over the limit is an error of the response
  const CurlResult answer = Curl("GET", "/authorizer/api/v1/cas");
  ASSERT_EQ(answer.exitCode, 0) << answer.err;
  // The server answered 200, yet the client sees 400. The relay therefore has to notice the
  // oversized body before it has sent the server's status on.
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "response body too large\n");
  EXPECT_TRUE(agent->WaitFor("[ERROR] Forwarded response failed: response body too large")) << agent->Output();
}

// ---------------------------------------------------------------- hostile clients

// A TLS client on raw sockets that writes exactly the bytes it is given and
// reads (or does not read) as a test needs. Every wait is bounded.
class RawTls {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `from` when given;
  // a positive `rcvbuf` shrinks the receive buffer first (a client that does
  // not read then stops the sender soon).
  explicit RawTls(int port, int rcvbuf = 0, const std::string& from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Bounds each blocking socket call to 20 s, so a relay that stops responding fails the test
    // instead of hanging it. Read later replaces the receive timeout with a shorter one.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is still zero at this point, so bind fixes the source address and leaves the choice
    // of port to the system. Any 127.x.x.x address works on Linux loopback, which lets one test
    // act as several clients.
    if (!from.empty()) {
      ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
      // Leaves connected_ false, which the tests check through Connected() before they go on.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    }
    // The same structure now becomes the destination; port and address are both overwritten, so
    // nothing of the source address is left in it.
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The descriptor is closed separately because SSL_set_fd does not hand over its ownership. No
  // TLS shutdown is sent: for the relay the client simply hangs up.
  ~RawTls() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool Connected() const { return connected_; }

  // Whether the relay ends the connection within `limit` while this client
  // has sent nothing.
  bool EndedUnasked(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A TLS server says nothing before the client's first message, so a readable socket here means
    // that the connection ended. A timeout means it is still open.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    // Peeks without blocking, so any byte that did arrive stays in the socket. End of stream and a
    // reset both count as ended, since a close may show up as either.
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // To be called once, after Connected() and before Write or Read, which use the session made
  // here. The relay's certificate is not verified on this path; the curl requests do that with the
  // CA file.
  bool Handshake() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  // In OpenSSL's default mode a blocking SSL_write succeeds only when the whole buffer is written,
  // so any other count is a failure.
  bool Write(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads until the peer closes, `enough` is true of what was read, or
  // `limit` passes; `closed` tells whether the peer closed.
  std::string Read(std::chrono::milliseconds limit, bool& closed, std::function<bool(const std::string&)> enough = {}) {
    // Wakes a blocked read every 200 ms so that the loop can look at the deadline. The setting
    // stays on the socket for later reads.
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, n);
        // Leaves `closed` false: the caller has what it wanted and the connection can carry
        // another request.
        if (enough && enough(out)) return out;
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      // These combinations mean that the 200 ms receive timeout expired, not that the peer is
      // gone, so the loop tries again until the deadline.
      if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_SYSCALL) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Clears the old value, so that a later end of stream, which need not set errno, is not
        // mistaken for another timeout.
        errno = 0;
        continue;
      }
      // Any other result counts as closed: an orderly TLS close, a bare end of the TCP stream or a
      // reset. The tests care that the connection ended, not how.
      closed = true;
      return out;
    }
    return out;
  }
  // Reads one whole answer (head and the Content-Length body) and gives its
  // status, or 0 when the connection closed first.
  int ReadAnswer(std::chrono::milliseconds limit, std::string* all = nullptr) {
    bool closed;
    const std::string got = Read(limit, closed, [](const std::string& in) {
      // The answer is complete once the head, its four-byte blank-line ending and the announced
      // body are there. With "Content-Length: 5" and the body "token", that is end + 4 + 5 bytes.
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      const size_t cl = in.find("Content-Length: ");
      // A match beyond the end of the head is body text and is ignored; without the field the head
      // alone is a whole answer. 16 is the length of "Content-Length: ", and stoul stops at the
      // line end.
      const size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
      return in.size() >= end + 4 + len;
    });
    if (all) *all = got;
    // The status starts at offset 9, right after "HTTP/1.1 ". Empty or foreign input gives 0,
    // while an answer cut off after its status line still gives that status.
    if (!got.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(got.c_str() + 9);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The requests the relay forwarded (the agent's own status and CA-list calls
// left out).
std::vector<sim::CapturedRequest> Forwarded(const sim::RequestCapture& capture) {
  std::vector<sim::CapturedRequest> out;
  for (auto& r : capture.Requests()) {
    // The agent talks to the same simulated server on its own account and at its own times.
    // Counting those calls would upset the before-and-after comparisons; neither pattern matches a
    // route that the relay serves here.
    if (r.target.find("/api/v1/status") != std::string::npos || r.target.starts_with("/authorizer/api/v1/extender/")) {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Builds a complete request as raw text, with Content-Length computed from the body ("x=1" gives
// 3). Every field in `extraHead` must bring its own CRLF, since the next field follows directly.
std::string Post(const std::string& target, const std::string& extraHead = "", const std::string& body = "x=1") {
  return "POST " + target + " HTTP/1.1\r\nHost: relay\r\n" + extraHead +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests whose path reads one way to the relay and another way to whatever
// routes by the raw text behind it are refused; only the form that was routed
// ever reaches the server.
TEST_F(DeploymentE2E, PathTricksAreRefusedOrForwardedInTheRoutedForm) {
  server->ServeBytes("/auth/api/v1/oauth/token", "token", "application/json");
  sim::RequestCapture capture(*server);
  auto agent = StartRelay();
  struct Case {
    std::string name, target;
    int status;
    std::string forwarded;  // empty: must not reach the server
  };
  // 400 marks a path refused for its form, 404 one that is well formed but matches no route.
  // "token%3f" decodes to a name ending in '?', which is no query and no route, hence 404.
  // "%61uth" decodes to "auth" and is served. The %2F in "?a=%2F" is allowed because the rule
  // covers the path, not the query.
  const std::vector<Case> cases = {
      {"encoded slashes", "/host-store/api/v1/secret%2F..%2F..%2F..%2F..%2Fauth/api/v1/oauth/token", 400, ""},
      {"encoded dots", "/other-service/x/%2e%2e/%2e%2e/auth/api/v1/oauth/token", 400, ""},
      {"mixed case escapes", "/other-service/x/%2E%2e%2f%2E%2E%2Fauth/api/v1/oauth/token", 400, ""},
      {"double encoding", "/host-store/api/v1/secret%252F..%252F..%252F..%252Fauth/api/v1/oauth/token", 400, ""},
      {"encoded dot in a name", "/auth/api/v1/oauth/token%2ejson", 400, ""},
      {"backslashes", "/host-store/api/v1/hosts\\..\\..\\..\\..\\auth/api/v1/oauth/token", 400, ""},
      {"encoded backslashes", "/host-store/api/v1/hosts%5C..%5c..%5C..%5C..%5Cauth/api/v1/oauth/token", 400, ""},
      {"encoded NUL", "/auth/api/v1/oauth/token%00", 400, ""},
      {"malformed escape", "/auth/api/v1/oauth/token%2", 400, ""},
      {"absolute form", "https://127.0.0.1:1/auth/api/v1/oauth/token", 400, ""},
      {"upper case", "/AUTH/api/v1/oauth/token", 404, ""},
      {"encoded question mark", "/auth/api/v1/oauth/token%3f", 404, ""},
      // plain dot segments and repeated slashes: resolved, and the resolved
      // path is what the server gets
      {"dot segments", "/other-service/x/../../auth/api/v1/oauth/token", 200, "/auth/api/v1/oauth/token"},
      {"dot and slashes", "/auth/api/v1//oauth/./token", 200, "/auth/api/v1/oauth/token"},
      {"encoded letters", "/%61uth/api/v1/oauth/%74oken", 200, "/auth/api/v1/oauth/token"},
      {"query kept", "/auth/../auth/api/v1/oauth/token?a=%2F", 200, "/auth/api/v1/oauth/token?a=%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.target);
    const size_t before = Forwarded(capture).size();
    // Uses raw bytes on a fresh connection per case, so backslashes, malformed escapes and the
    // absolute form arrive exactly as written, and a refused request cannot affect the next case.
    RawTls t(port_);
    ASSERT_TRUE(t.Connected() && t.Handshake());
    ASSERT_TRUE(t.Write(Post(c.target, "Connection: close\r\n")));
    std::string answer;
    EXPECT_EQ(t.ReadAnswer(20s, &answer), c.status) << answer;
    const auto reqs = Forwarded(capture);
    if (c.forwarded.empty()) {
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1);
    // The server must see the path that was matched against the routes, never the client's
    // spelling of it.
    EXPECT_EQ(reqs.back().target, c.forwarded);
    EXPECT_EQ(reqs.back().HeaderValues("X-Orvane-Extender-Authorization"), std::vector<std::string>{Credentials()});
  }
  EXPECT_TRUE(agent->WaitFor("[ERROR] Incoming request refused: encoded separator or dot in request path: "))
      << agent->Output();
  const CurlResult honest = Curl("POST", "/auth/api/v1/oauth/token", {"--data-binary", "grant_type=x"});
  ASSERT_EQ(honest.exitCode, 0) << honest.err;
  EXPECT_EQ(honest.status, 200);
}

// Clients that stall, flood or never read each end with a status or a closed
// connection within the listener's limits, and the relay keeps serving.
TEST_F(DeploymentE2E, StallingAndFloodingClientsAreBounded) {
  server->ServeBytes("/auth/api/v1/oauth/token", "token", "application/json");
  server->ServeBytes("/authorizer/api/v1/cas", std::string(8 << 20, 'c'), "application/json");
  sim::RequestCapture capture(*server);
  // Short limits keep the waits to a few seconds. The body limit of 32 MiB leaves room for the 8
  // MiB answer, so the write timeout is what ends that case. The per-client allowance of 8 lies
  // above the total of 4, so the total cap is what the last case meets.
  auto agent = StartRelay(
      "host_deployment_max_body_size = 33554432\n"
      "host_deployment_body_timeout_sec = 2\n"
      "host_deployment_write_timeout_sec = 2\n"
      "host_deployment_idle_timeout_sec = 2\n"
      "host_deployment_max_header_bytes = 8192\n"
      "host_deployment_max_connections = 4\n"
      // every client here comes from 127.0.0.1
      "host_deployment_max_connections_per_client = 8\n");
  using Clock = std::chrono::steady_clock;

  {
    SCOPED_TRACE("a body that stops after the head");
    RawTls t(port_);
    ASSERT_TRUE(t.Connected() && t.Handshake());
    const auto start = Clock::now();
    // Announces 100 body bytes and sends three. The relay can neither forward this nor wait for
    // ever, so the body timeout of 2 s has to end it.
    ASSERT_TRUE(t.Write("POST /auth/api/v1/oauth/token HTTP/1.1\r\nHost: relay\r\nContent-Length: 100\r\n\r\nabc"));
    bool closed;
    const std::string got = t.Read(15s, closed);
    EXPECT_TRUE(closed);
    // Whether an error answer or just a close comes first is left open; what counts is that the
    // request is not treated as a success.
    EXPECT_FALSE(got.starts_with("HTTP/1.1 200")) << got;
    // Shows that the timeout ended it and not an immediate refusal. The bound lies under the
    // configured 2 s to allow for timer slack.
    EXPECT_GE(Clock::now() - start, 1500ms);
    EXPECT_TRUE(Forwarded(capture).empty());
  }
  {
    SCOPED_TRACE("oversized head");
    RawTls t(port_);
    ASSERT_TRUE(t.Connected() && t.Handshake());
    // 10000 bytes in one field exceed the 8192 allowed for the head; the 6000 of the next case
    // stay below it. Together they show that the limit is applied and that it does not hit
    // ordinary large heads.
    ASSERT_TRUE(t.Write(Post("/auth/api/v1/oauth/token", "X-Big: " + std::string(10000, 'b') + "\r\n")));
    EXPECT_EQ(t.ReadAnswer(15s), 431);
    bool closed;
    // After the 431 the relay must also hang up and not wait for more from this client.
    t.Read(5s, closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Forwarded(capture).empty());
  }
  {
    SCOPED_TRACE("a head within the bound is served");
    RawTls t(port_);
    ASSERT_TRUE(t.Connected() && t.Handshake());
    ASSERT_TRUE(t.Write(Post("/auth/api/v1/oauth/token", "X-Big: " + std::string(6000, 'b') + "\r\n")));
    EXPECT_EQ(t.ReadAnswer(15s), 200);
    EXPECT_EQ(Forwarded(capture).size(), 1u);
  }
  {
    SCOPED_TRACE("a client that never reads its answer");
    // The small receive buffer fills early, so the relay's writes block after a fraction of the
    // answer.
    RawTls t(port_, 4096);
    ASSERT_TRUE(t.Connected() && t.Handshake());
    ASSERT_TRUE(t.Write("GET /authorizer/api/v1/cas HTTP/1.1\r\nHost: relay\r\n\r\n"));
    // the answer (8 MiB) cannot fit the socket buffers; after the write time
    // the relay gives up on this client
    std::this_thread::sleep_for(6s);
    bool closed;
    const std::string got = t.Read(15s, closed);
    EXPECT_TRUE(closed);
    // `got` holds whatever was in the buffers when the relay gave up. Fewer bytes than the body
    // alone prove that the answer was cut short.
    EXPECT_LT(got.size(), size_t{8 << 20});
  }
  {
    SCOPED_TRACE("an idle kept-alive connection");
    RawTls t(port_);
    ASSERT_TRUE(t.Connected() && t.Handshake());
    ASSERT_TRUE(t.Write(Post("/auth/api/v1/oauth/token")));
    EXPECT_EQ(t.ReadAnswer(15s), 200);
    // Measured from the end of the answer, as that is when the connection becomes idle. The window
    // from 1.5 s to 12 s holds the configured 2 s with room for a slow machine.
    const auto start = Clock::now();
    bool closed;
    t.Read(15s, closed);
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, 1500ms);
    EXPECT_LT(Clock::now() - start, 12s);
  }
  {
    SCOPED_TRACE("connections up to and past the cap");
    // one working kept-alive connection and three that never start TLS fill
    // the four places
    RawTls working(port_);
    ASSERT_TRUE(working.Connected() && working.Handshake());
    std::vector<std::unique_ptr<RawTls>> silent;
    for (int i = 0; i < 3; ++i) {
      silent.push_back(std::make_unique<RawTls>(port_));
      ASSERT_TRUE(silent.back()->Connected());
    }
    // Gives the relay time to take in all four connections, so that the next client really is the
    // one past the cap.
    std::this_thread::sleep_for(300ms);
    // past the cap: the new client waits; its handshake cannot start yet
    std::future<CurlResult> waiting = std::async(std::launch::async, [this] {
      // Needs its own thread because Curl blocks until the relay has a place. A future from
      // std::async waits in its destructor, so even an early return from this block lasts until
      // curl has finished.
      return Curl("POST", "/auth/api/v1/oauth/token", {"--data-binary", "late=1"});
    });
    std::this_thread::sleep_for(500ms);
    // connections in their handshake or before their first request are not
    // ended for it
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(working.Write(Post("/auth/api/v1/oauth/token", "", "working=0")));
    EXPECT_EQ(working.ReadAnswer(15s), 200);
    // once answered, the working connection waits for its next request and
    // makes room for the waiting client
    ASSERT_EQ(waiting.wait_for(25s), std::future_status::ready);
    const CurlResult late = waiting.get();
    EXPECT_EQ(late.exitCode, 0) << late.err;
    EXPECT_EQ(late.status, 200);
    bool closed;
    // The other half of the exchange: the late client got its place because this idle connection
    // was closed.
    working.Read(5s, closed);
    EXPECT_TRUE(closed);
  }
  // nothing was forwarded but the routed, whole requests
  for (const auto& r : Forwarded(capture)) {
    EXPECT_TRUE(r.target == "/auth/api/v1/oauth/token" || r.target == "/authorizer/api/v1/cas") << r.target;
    // "abc" is the beginning of the body that was never completed; it must not have been sent on
    // as if it were whole.
    if (r.method == "POST") EXPECT_NE(r.body, "abc");
  }
  const CurlResult honest = Curl("POST", "/auth/api/v1/oauth/token", {"--data-binary", "grant_type=x"});
  ASSERT_EQ(honest.exitCode, 0) << honest.err;
  EXPECT_EQ(honest.status, 200);
  EXPECT_EQ(agent->Wait(100ms), -1) << agent->Output();
}

// Fields that describe one connection stay on it: the client's are not sent
// to the server, nor the server's back to the client.
TEST_F(DeploymentE2E, HopByHopHeadersStayOnTheirConnection) {
  server->ServeBytes("/role-store/api/v1/roles/resolve", "{}", "application/json", 200,
                     {{"Connection", "X-Hop-Reply"},
                      {"X-Hop-Reply", "server-private"},
                      {"Keep-Alive", "timeout=99"},
                      {"Upgrade", "h2c"},
                      {"Proxy-Authenticate", "Basic realm=\"sim\""},
                      {"Trailer", "X-Sum"},
                      {"X-End-To-End", "reply"}});
  sim::RequestCapture capture(*server);
  auto agent = StartRelay();
  RawTls t(port_);
  ASSERT_TRUE(t.Connected() && t.Handshake());
  // The two Connection lines each name a further field, X-Hop-Request and TE, so both lines have
  // to be evaluated. The chunked body holds one chunk of three bytes, "x=1", and the end marker.
  ASSERT_TRUE(
      t.Write("POST /role-store/api/v1/roles/resolve HTTP/1.1\r\nHost: relay\r\n"
              "Connection: X-Hop-Request\r\nConnection: keep-alive, TE\r\nKeep-Alive: timeout=5\r\n"
              "Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\nProxy-Connection: keep-alive\r\n"
              "TE: trailers\r\nTrailer: X-Sum\r\nUpgrade: h2c\r\nX-Hop-Request: client-private\r\n"
              "X-End-To-End: kept\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nx=1\r\n0\r\n\r\n"));
  std::string answer;
  ASSERT_EQ(t.ReadAnswer(20s, &answer), 200) << answer;

  const auto reqs = capture.Requests("/role-store/api/v1/roles/resolve");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& f = reqs[0];
  using V = std::vector<std::string>;
  for (const char* name : {"Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "TE", "Trailer", "Upgrade",
                           "X-Hop-Request", "Transfer-Encoding"}) {
    EXPECT_EQ(f.HeaderValues(name), V{}) << name;
  }
  // the relay's own connection to the server
  EXPECT_EQ(f.HeaderValues("Connection"), V{"close"});
  // The client sent chunks without a length; the relay read the whole body and sends it with a
  // length of its own, 3.
  EXPECT_EQ(f.HeaderValues("Content-Length"), V{"3"});
  EXPECT_EQ(f.body, "x=1");
  EXPECT_EQ(f.HeaderValues("X-End-To-End"), V{"kept"});
  EXPECT_EQ(f.HeaderValues("X-Orvane-Extender-Authorization"), V{Credentials()});

  // Looks at the head alone and in lower case, as field names may be written in any case.
  const std::string head = misc::ToLowerASCII(answer.substr(0, answer.find("\r\n\r\n")));
  // The colon limits a match to field names, so a "Connection: keep-alive" of the relay's own does
  // not count. "x-hop-reply" has no colon, which also catches the name inside a forwarded
  // Connection value.
  for (const char* field : {"x-hop-reply", "keep-alive:", "upgrade:", "proxy-authenticate:", "trailer:"}) {
    EXPECT_EQ(head.find(field), std::string::npos) << field << " in\n" << answer;
  }
  EXPECT_NE(answer.find("\r\nX-End-To-End: reply\r\n"), std::string::npos) << answer;
}

// A query may carry a token: log lines show request paths without it, at
// every level and on every way a forwarded call ends.
TEST_F(DeploymentE2E, QueriesNeverReachTheLog) {
  // An address where nothing is expected to listen, used as the target of a redirect so that
  // following it fails.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(testsupport::FreePort());
  server->ServeBytes("/auth/api/v1/oauth/token", "{}", "application/json");
  server->ServeBytes("/authorizer/api/v1/cas", "", "text/plain", 307,
                     {{"Location", nowhere + "/cas?code=redirect-secret"}});
  auto agent = StartRelay("", {"HALCOR_LOG_LEVEL=DEBUG"});
  // Sent with a request that succeeds, one that fails and one that is refused, since each of these
  // ends in a different log line.
  const std::string query = "?access_token=query-secret&x=1";

  const CurlResult ok = Curl("POST", "/auth/api/v1/oauth/token" + query, {"--data-binary", "grant_type=x"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.status, 200);
  auto info = agent->WaitFor("Forwarded request POST " + server->PublicURL() +
                             "/auth/api/v1/oauth/token HTTP/1.1 \"200 OK\"");
  ASSERT_TRUE(info) << agent->Output();
  EXPECT_NE(info->find("[INFO] "), std::string::npos) << *info;

  // a redirect to where nothing listens
  const CurlResult failed = Curl("GET", "/authorizer/api/v1/cas" + query);
  ASSERT_EQ(failed.exitCode, 0) << failed.err;
  // A 502 and not the server's 307: the relay follows the redirect itself and reports the failure
  // there. The error text then names the redirect's address, whose query holds a secret of its
  // own.
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(agent->WaitFor("Forwarded request failed: Get \"" + nowhere + "/cas\": ")) << agent->Output();

  const CurlResult refused = Curl("POST", "/auth/api/v1/oauth/token%2e" + query);
  ASSERT_EQ(refused.exitCode, 0) << refused.err;
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(agent->WaitFor("Incoming request refused: ")) << agent->Output();

  const std::string& out = ReadAvailable(*agent);
  // The protocol version directly after the path shows that the query was cut from the dump and
  // not merely changed.
  EXPECT_NE(out.find("Incoming request:\nGET /authorizer/api/v1/cas HTTP/1.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Forwarded request:\nGET " + server->PublicURL() + "/authorizer/api/v1/cas HTTP/1.1\n"),
            std::string::npos)
      << out;
  for (const char* secret : {"query-secret", "redirect-secret"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

// ---------------------------------------------------------------- places

// One client address holds at most a quarter of the places: further
// connections from it are closed at once while other addresses are served.
TEST_F(DeploymentE2E, AClientAddressHoldsAQuarterOfThePlaces) {
  server->ServeBytes("/auth/api/v1/oauth/token", "token", "application/json");
  // A quarter of 8 places is 2 per address, so the third connection from one address is already
  // too many.
  auto agent = StartRelay("host_deployment_max_connections = 8\n");
  // 127.0.0.2's two places, before their first request
  RawTls a(port_, 0, "127.0.0.2"), b(port_, 0, "127.0.0.2");
  ASSERT_TRUE(a.Connected() && a.Handshake() && b.Connected() && b.Handshake());
  RawTls third(port_, 0, "127.0.0.2");
  // Connecting succeeds even for a client that will be turned away: the system completes the TCP
  // handshake and the relay closes the connection afterwards.
  ASSERT_TRUE(third.Connected());
  // at once: well before the handshake's own 10 s
  EXPECT_TRUE(third.EndedUnasked(5s));
  auto line = agent->WaitFor("http: connection from 127.0.0.2:");
  ASSERT_TRUE(line) << agent->Output();
  EXPECT_NE(line->find(" closed: 2 connections from its address are open"), std::string::npos) << *line;

  const CurlResult other = Curl("POST", "/auth/api/v1/oauth/token", {"--data-binary", "other=1"});
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(other.status, 200);
  // The first two connections must have survived the refusal of the third and still take requests.
  for (RawTls* t : {&a, &b}) {
    ASSERT_TRUE(t->Write(Post("/auth/api/v1/oauth/token")));
    EXPECT_EQ(t->ReadAnswer(15s), 200);
  }
}

// Clients that keep their connections alive with a request now and then do
// not hold every place: when the relay is full, the connection idle longest
// makes room for a new client.
TEST_F(DeploymentE2E, KeptAliveClientsGiveWayToANewClient) {
  server->ServeBytes("/auth/api/v1/oauth/token", "token", "application/json");
  // With 120 s of idle time no connection here should run out by itself, so a closed one was
  // closed to make room.
  auto agent = StartRelay("host_deployment_idle_timeout_sec = 120\n");
  // the 64 places, 16 (each address's share) from each of four addresses
  std::vector<std::unique_ptr<RawTls>> kept;
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    kept.push_back(std::make_unique<RawTls>(port_, 0, "127.0.0." + std::to_string(10 + i % 4)));
    ASSERT_TRUE(kept.back()->Connected() && kept.back()->Handshake());
    ASSERT_TRUE(kept.back()->Write(Post("/auth/api/v1/oauth/token", "", "n=" + std::to_string(i))));
    // Waiting for each answer before opening the next connection fixes the order in which they
    // become idle: kept[0] first, kept[63] last.
    ASSERT_EQ(kept.back()->ReadAnswer(15s), 200);
  }
  // far within the idle time
  const CurlResult late = Curl("POST", "/auth/api/v1/oauth/token", {"--data-binary", "late=1"});
  ASSERT_EQ(late.exitCode, 0) << late.err;
  EXPECT_EQ(late.status, 200);
  bool closed;
  kept[0]->Read(10s, closed);
  EXPECT_TRUE(closed);
  // The next oldest and the newest are both still served, so the relay gave up one place and not a
  // whole batch.
  for (size_t i : {size_t{1}, size_t{63}}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kept[i]->Write(Post("/auth/api/v1/oauth/token")));
    EXPECT_EQ(kept[i]->ReadAnswer(15s), 200);
  }
}

// ---------------------------------------------------------------- client certificates

TEST_F(DeploymentE2E, ClientCertificatesMustChainAndMatchTheSubject) {
  // Two separate authorities; the relay is told to trust `clients` alone.
  testsupport::TestPKI clients, other;
  // Carries two organizations and writes "Example" where the setting says "example": one matching
  // O is enough, and case does not matter.
  const auto good = clients.Issue("good", "/O=Example/O=Other/OU=Deploy/CN=deploy-host");
  const auto wrongName = clients.Issue("wrong-name", "/O=Example/CN=another-host");
  const auto wrongOrg = clients.Issue("wrong-org", "/O=Elsewhere/CN=deploy-host");
  // Its subject would be accepted, so the issuing CA is the one thing wrong with it.
  const auto foreign = other.Issue("foreign", "/O=Example/CN=deploy-host");
  server->ServeBytes("/authorizer/api/v1/cas", "cas", "text/plain");
  sim::RequestCapture capture(*server);
  // The lambda writes the trusted CA under the test's root before the agent starts; the setting
  // gives the same file by its installed path.
  auto agent = StartRelay(
      "[restapi]\nclient_cert_auth_required = true\n"
      "client_trust_anchors_file = \"/opt/orvane/etc/deploy-clients.pem\"\n"
      "client_cert_subject_name = \"CN=deploy-host/O=example\"\n",
      {}, [&](const std::string& root) { testsupport::WriteFile(root + "/etc/deploy-clients.pem", clients.caPEM); });

  struct Case {
    std::string name;
    std::pair<std::string, std::string> cert;  // empty: none
    bool accepted;
    std::string logged;  // the handshake error's cause, for a refused one
  };
  const std::vector<Case> cases = {
      {"none", {}, false, ": peer did not return a certificate"},
      {"matching", good, true, ""},
      {"wrong common name", wrongName, false,
       ": common name mismatch: certificate subject 'O=Example/CN=another-host' not allowed"},
      {"wrong organization", wrongOrg, false,
       ": organization mismatch: certificate subject 'O=Elsewhere/CN=deploy-host' not allowed"},
      {"other CA", foreign, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Forwarded(capture).size();
    std::vector<std::string> extra;
    if (!c.cert.first.empty()) extra = {"--cert", c.cert.first, "--key", c.cert.second};
    const CurlResult r = Curl("GET", "/authorizer/api/v1/cas", extra);
    if (c.accepted) {
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "cas");
      EXPECT_EQ(Forwarded(capture).size(), before + 1);
    } else {
      // The refusal happens in the TLS handshake, so curl itself fails and there is no HTTP status
      // to compare.
      EXPECT_NE(r.exitCode, 0) << r.status << " " << r.body;
      EXPECT_EQ(Forwarded(capture).size(), before);
      // For the foreign CA no message text is fixed; that the client fails and nothing is
      // forwarded is enough.
      if (c.logged.empty()) continue;
      auto line = agent->WaitFor(c.logged);
      ASSERT_TRUE(line) << agent->Output();
      EXPECT_NE(line->find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << *line;
    }
  }
}

// ---------------------------------------------------------------- start

TEST_F(DeploymentE2E, ListenAddressWithoutPortEndsTheAgent) {
  for (const std::string address : {"127.0.0.1", ""}) {
    SCOPED_TRACE(address);
    std::string settings = RelaySettings();
    const std::string configured = "127.0.0.1:" + std::to_string(port_);
    // Swaps the whole "address:port" inside the quotes, giving one value without a port and one
    // that is empty.
    settings.replace(settings.find(configured), configured.size(), address);
    AgentProcess a(Opts(settings));
    // Started directly and not through StartRelay, which would wait for a listener that never
    // comes. The agent must end by itself with exit code 1.
    EXPECT_EQ(Finish(a), 1) << a.Output();
    EXPECT_NE(a.Output().find("[ERROR] Invalid host_deployment_listen_address"), std::string::npos) << a.Output();
  }
}

// A fresh agent serves once its first connection has stored the certificate.
TEST_F(DeploymentE2E, FreshAgentServesOnceEnrolled) {
  server->ServeBytes("/authorizer/api/v1/cas", "cas", "text/plain");
  // Started without a prepared root, so no certificate is stored yet and the relay has to wait for
  // enrollment.
  AgentProcess a(Opts(RelaySettings()));
  WaitListening(a);
  const std::string& out = a.Output();
  const std::string waitingLine = "[INFO] Waiting for tls certificate...";
  const size_t waiting = out.find(waitingLine);
  ASSERT_NE(waiting, std::string::npos) << out;
  // Searches on from behind the first hit: the agent announces the wait once and does not repeat
  // it while waiting.
  EXPECT_EQ(out.find("Waiting for tls certificate...", waiting + waitingLine.size()), std::string::npos) << out;
  // A missing "Received" line fails too, because find then returns npos, the largest value there
  // is.
  EXPECT_LT(out.find("Received tls certificate"), out.find("Listening host deployment requests")) << out;
  const CurlResult r = Curl("GET", "/authorizer/api/v1/cas");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "cas");
}

}  // namespace
}  // namespace orv::e2e
