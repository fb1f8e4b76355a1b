#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netx/http.hpp"
#include "netx/url.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using testsupport::EnvVar;
using testsupport::RunAsync;

struct NoProxyCase {
  const char* noProxy;
  const char* url;
  bool direct;  // NO_PROXY keeps the request off the proxy
};

class NoProxyTest : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, ChoosesProxyOrDirect) {
  const NoProxyCase& c = GetParam();
  EnvVar hs("HTTPS_PROXY", "http://proxy.test:3128");
  EnvVar hsl("https_proxy", nullptr);
  EnvVar np("NO_PROXY", c.noProxy);
  EnvVar npl("no_proxy", nullptr);
  auto u = netx::ParseUrl(c.url);
  ASSERT_TRUE(u) << u.error().Text();
  auto p = netx::ProxyFromEnvironment(*u);
  ASSERT_TRUE(p) << p.error().Text();
  if (c.direct) {
    EXPECT_FALSE(p->has_value()) << "NO_PROXY=" << c.noProxy << " url=" << c.url;
  } else {
    ASSERT_TRUE(p->has_value()) << "NO_PROXY=" << c.noProxy << " url=" << c.url;
    EXPECT_EQ((*p)->host, "proxy.test");
    EXPECT_EQ((*p)->port, "3128");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoProxyTest,
    ::testing::Values(
        NoProxyCase{"", "https://10.1.2.3/", false}, NoProxyCase{"*", "https://anything.test/", true},
        NoProxyCase{"10.0.0.0/8", "https://10.1.2.3/", true}, NoProxyCase{"10.0.0.0/8", "https://11.1.2.3/", false},
        NoProxyCase{"10.0.0.0/8", "https://host.test/", false}, NoProxyCase{"10.1.2.3/32", "https://10.1.2.3/", true},
        NoProxyCase{"10.1.2.3/32", "https://10.1.2.4/", false}, NoProxyCase{"fe80::/10", "https://[fe80::1]/", true},
        NoProxyCase{"fe80::/10", "https://[fe00::1]/", false}, NoProxyCase{"::/0", "https://10.0.0.1/", false},
        NoProxyCase{"0.0.0.0/0", "https://[::1]/", false}, NoProxyCase{"10.0.0.1", "https://10.0.0.1/", true},
        NoProxyCase{"10.0.0.1", "https://10.0.0.2/", false}, NoProxyCase{"::1", "https://[::1]/", true},
        NoProxyCase{"[::1]:8443", "https://[::1]:8443/", true}, NoProxyCase{"[::1]:8443", "https://[::1]/", false},
        // entries that are no valid network match no host
        NoProxyCase{"10.0.0.0/200", "https://10.1.2.3/", false},
        NoProxyCase{"0.0.0.0/4000", "https://10.1.2.3/", false}, NoProxyCase{"::/129", "https://[::1]/", false},
        NoProxyCase{"10.0.0.0/x", "https://11.0.0.1/", false}, NoProxyCase{"10.0.0.0/-1", "https://11.0.0.1/", false},
        NoProxyCase{"10.0.0.0/", "https://11.0.0.1/", false}, NoProxyCase{"/8", "https://11.0.0.1/", false},
        NoProxyCase{"10.0.0.0/8/8", "https://10.0.0.1/", false},
        // ... and do not stop the entries after them from matching
        NoProxyCase{"10.0.0.0/x, 11.0.0.1", "https://11.0.0.1/", true},
        NoProxyCase{"example.test", "https://example.test/", true},
        NoProxyCase{"example.test", "https://a.example.test/", true},
        NoProxyCase{"example.test", "https://badexample.test/", false},
        NoProxyCase{".example.test", "https://example.test/", false},
        NoProxyCase{".example.test", "https://a.example.test/", true},
        NoProxyCase{"*.example.test", "https://a.example.test/", true},
        NoProxyCase{"*.example.test", "https://example.test/", false},
        NoProxyCase{"example.test:8443", "https://example.test:8443/", true},
        NoProxyCase{"example.test:8443", "https://example.test/", false},
        NoProxyCase{" other.test ,\tEXAMPLE.test ", "https://example.test/", true}));

// Passwords in URLs never reach an error text or a log line.
TEST(RedactURL, HidesThePasswordOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@proxy.test:3128", "http://user:xxxxx@proxy.test:3128"},
      {"http://user:secret@proxy.test/a?b=c#d", "http://user:xxxxx@proxy.test/a?b=c#d"},
      {"https://u:p@ss:w@rd@h/", "https://u:xxxxx@h/"},      // "@" inside the password
      {"http://u:pa/ss@h:1", "http://u:xxxxx@h:1"},          // an unescaped "/" too
      {"http://u:p%zz@h", "http://u:xxxxx@h"},               // text that does not parse
      {"http://user@h/", "http://user@h/"},                  // no password
      {"https://h/p?mail=a@b:c", "https://h/p?mail=a@b:c"},  // "@" in the query only
      {"user:secret@h", "user:secret@h"},                    // no scheme: not a URL
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(netx::RedactURL(in), want) << in;
}

TEST(RedactURL, ProxyErrorsShowNoPassword) {
  EnvVar hs("HTTPS_PROXY", "http://user:Pa55%zz@proxy.test:3128");
  EnvVar hsl("https_proxy", nullptr);
  EnvVar np("NO_PROXY", nullptr);
  EnvVar npl("no_proxy", nullptr);
  auto u = netx::ParseUrl("https://server.test/");
  ASSERT_TRUE(u);
  auto p = netx::ProxyFromEnvironment(*u);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find("invalid proxy address \"http://user:xxxxx@proxy.test:3128\""), std::string::npos)
      << p.error().Text();
  EXPECT_EQ(p.error().Text().find("Pa55"), std::string::npos) << p.error().Text();
}

struct QueryCase {
  const char* raw;
  std::vector<std::pair<std::string, std::string>> want;
};

class ParseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, PairsInOrder) {
  const QueryCase& c = GetParam();
  EXPECT_EQ(netx::ParseQuery(c.raw), c.want) << "query " << c.raw;
}

using KV = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Queries, ParseQueryTest,
    ::testing::Values(QueryCase{"a=1&b=%41&c+d=x+y&&e", KV{{"a", "1"}, {"b", "A"}, {"c d", "x y"}, {"e", ""}}},
                      QueryCase{"", KV{}}, QueryCase{"&&", KV{}}, QueryCase{"k=", KV{{"k", ""}}},
                      QueryCase{"=v", KV{{"", "v"}}}, QueryCase{"k=v=w", KV{{"k", "v=w"}}},
                      QueryCase{"a=2&a=1", KV{{"a", "2"}, {"a", "1"}}}, QueryCase{"x=%26%3d%2B", KV{{"x", "&=+"}}},
                      QueryCase{"a=%zz&b=%4&c=%", KV{{"a", "%zz"}, {"b", "%4"}, {"c", "%"}}},
                      QueryCase{"%E2%82%AC=%e2%82%ac&", KV{{"\xE2\x82\xAC", "\xE2\x82\xAC"}}}));

// Answers one connection on 127.0.0.1 with a canned reply once the request
// head has arrived, then closes it.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 4) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(lfd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p"; }

 private:
  void serve() {
    const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < reply_.size()) {
      const ssize_t n = ::send(fd, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  std::string reply_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct BodyCase {
  const char* name;
  std::string reply;
  size_t maxBody;
  bool bodyError;
  std::string bodyErrorText;  // checked when not empty
  std::string body;           // the body kept in the response
};

class HttpBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(HttpBodyTest, HeaderArrivesWhateverTheBody) {
  const BodyCase& c = GetParam();
  CannedServer srv(c.reply);
  netx::HttpClientOptions o;
  o.maxBody = c.maxBody;
  o.timeout = std::chrono::seconds(10);
  auto r = RunAsync(netx::HttpDo("GET", srv.URL(), {}, "", o));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->HeaderValues("X-Marker"), std::vector<std::string>{"m1"});
  EXPECT_EQ(static_cast<bool>(r->bodyError), c.bodyError) << r->bodyError.Text();
  if (!c.bodyErrorText.empty()) EXPECT_EQ(r->bodyError.Text(), c.bodyErrorText);
  EXPECT_EQ(r->body, c.body);
}

const char* kHead = "HTTP/1.1 201 Created\r\nX-Marker: m1\r\nConnection: close\r\n";

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpBodyTest,
    ::testing::Values(
        BodyCase{"Whole", std::string(kHead) + "Content-Length: 5\r\n\r\nhello", 1024, false, "", "hello"},
        BodyCase{"CutOffAfterHeader", std::string(kHead) + "Content-Length: 100\r\n\r\n", 1024, true, "", ""},
        BodyCase{"CutOffMidBody", std::string(kHead) + "Content-Length: 100\r\n\r\npartial", 1024, true, "", "partial"},
        BodyCase{"CutOffMidChunk", std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", 1024, true, "",
                 "abc"},
        BodyCase{"DeclaredLengthOverLimit", std::string(kHead) + "Content-Length: 100\r\n\r\n" + std::string(100, 'x'),
                 10, true, "response body too large", ""},
        BodyCase{
            "ChunksOverLimit",
            std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'y') + "\r\n0\r\n\r\n",
            10, true, "response body too large", ""}),
    [](const ::testing::TestParamInfo<BodyCase>& i) { return std::string(i.param.name); });

TEST(HttpDo, ConnectionClosedBeforeTheHeaderIsARequestError) {
  CannedServer srv("HTTP/1.1 200 OK\r\nContent-Le");
  netx::HttpClientOptions o;
  o.timeout = std::chrono::seconds(10);
  auto r = RunAsync(netx::HttpDo("GET", srv.URL(), {}, "", o));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Get \"" + srv.URL() + "\": ")) << r.error().Text();
}

}  // namespace
}  // namespace orv
