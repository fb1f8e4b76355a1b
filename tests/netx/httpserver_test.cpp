// The HTTP server's places: kept-alive connections that wait between requests
// make room for new clients, a client address holds no more than its share;
// and the hop-by-hop header rule. Plain HTTP clients on loopback sockets,
// from chosen 127.0.0.x source addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "netx/http.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;

// A blocking HTTP/1.1 client from `from` to 127.0.0.1:port. Every wait is
// bounded.
class Client {
 public:
  Client(uint16_t port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }

  bool Send(const std::string& path = "/") {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  // The status of the next whole answer, or 0 when the connection closed or
  // `limit` passed first.
  int Answer(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const size_t head = in_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t cl = in_.find("Content-Length: ");
        const size_t len = cl == std::string::npos || cl > head ? 0 : std::stoul(in_.substr(cl + 16));
        if (in_.size() >= head + 4 + len) {
          const int status = in_.starts_with("HTTP/1.1 ") ? std::atoi(in_.c_str() + 9) : 0;
          in_.erase(0, head + 4 + len);
          return status;
        }
      }
      if (!readSome()) return 0;
    }
    return 0;
  }
  // Whether the server ends the connection within `limit` (with no answer).
  bool Ends(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!readSome()) return in_.empty();
    }
    return false;
  }

 private:
  // False when the connection has ended.
  bool readSome() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.append(buf, static_cast<size_t>(n));
    if (n == 0) return false;
    return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// A request to "/hold/<n>" is answered once the test has released n
// (bounded).
struct Holds {
  std::atomic<int> held{0};
  std::atomic<int> released{0};
};

awaitable<netx::HttpServerResponse> answer(std::shared_ptr<Holds> h, netx::HttpServerRequest& r) {
  if (r.path.starts_with("/hold/")) {
    const int n = std::atoi(r.path.c_str() + 6);
    ++h->held;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 3000 && h->released < n; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(use_nothrow);
    }
  }
  co_return netx::HttpServerResponse{200, {}, "ok"};
}

class HttpServerPlaces : public ::testing::Test {
 protected:
  // Timeouts far beyond the test's waits: only the server's own choice can
  // free a place.
  void Start(size_t maxConnections, size_t perPeer) {
    netx::HttpServerOptions o;
    o.limits.maxConnections = maxConnections;
    o.limits.maxConnectionsPerPeer = perPeer;
    o.limits.idleTimeout = 120s;
    o.limits.readHeaderTimeout = 120s;
    auto h = holds_;
    auto srv = netx::HttpServer::Listen("127.0.0.1:0", std::move(o),
                                        [h](netx::HttpServerRequest& r) { return answer(h, r); });
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = *srv;
    served_ = asio::co_spawn(platform::IoExecutor(), srv_->Serve(), asio::use_future);
  }
  void TearDown() override {
    holds_->released = 1 << 20;
    if (!srv_) return;
    srv_->Shutdown();
    EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
  }

  // A client from `from` that has had one answer and now waits between
  // requests.
  std::unique_ptr<Client> Idle(const std::string& from) {
    auto c = std::make_unique<Client>(srv_->Port(), from);
    EXPECT_TRUE(c->Connected() && c->Send());
    EXPECT_EQ(c->Answer(), 200);
    return c;
  }

  std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
  std::shared_ptr<netx::HttpServer> srv_;
  std::future<Error> served_;
};

TEST_F(HttpServerPlaces, AFullServerEndsTheLongestIdleConnectionForANewClient) {
  Start(4, 0);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(Idle("127.0.0.1"));
  Client late(srv_->Port(), "127.0.0.1");
  ASSERT_TRUE(late.Connected() && late.Send());
  EXPECT_EQ(late.Answer(), 200);
  // the first to go idle made room; the others go on being served
  EXPECT_TRUE(idle[0]->Ends());
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(idle[static_cast<size_t>(i)]->Send());
    EXPECT_EQ(idle[static_cast<size_t>(i)]->Answer(), 200);
  }
}

TEST_F(HttpServerPlaces, ConnectionsInARequestFinishItAndThenMakeRoom) {
  Start(2, 0);
  Client a(srv_->Port(), "127.0.0.1"), b(srv_->Port(), "127.0.0.1");
  ASSERT_TRUE(a.Connected() && a.Send("/hold/1") && b.Connected() && b.Send("/hold/2"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return holds_->held == 2; }, 10s));
  Client late(srv_->Port(), "127.0.0.1");
  ASSERT_TRUE(late.Connected() && late.Send());
  // both places are in a request: nothing is ended for the new client
  EXPECT_EQ(late.Answer(300ms), 0);
  holds_->released = 1;
  EXPECT_EQ(a.Answer(), 200);
  // a, now between requests, makes room; b's request goes on
  EXPECT_EQ(late.Answer(), 200);
  EXPECT_TRUE(a.Ends());
  holds_->released = 2;
  EXPECT_EQ(b.Answer(), 200);
}

TEST_F(HttpServerPlaces, AClientAddressHoldsItsShareAndEndsItsOwnIdleConnectionsFirst) {
  Start(8, 2);
  // two connections of 127.0.0.2 that have not sent a request yet
  Client a(srv_->Port(), "127.0.0.2"), b(srv_->Port(), "127.0.0.2");
  ASSERT_TRUE(a.Connected() && b.Connected());
  // a third is closed at once
  Client third(srv_->Port(), "127.0.0.2");
  ASSERT_TRUE(third.Connected());
  EXPECT_TRUE(third.Ends());
  // other addresses are served
  auto other = Idle("127.0.0.3");
  auto another = Idle("127.0.0.3");
  // once one of 127.0.0.2's connections waits between requests, it makes
  // room for the address's next one (a connection that comes before the
  // server has seen the answer written is still closed)
  ASSERT_TRUE(a.Send());
  ASSERT_EQ(a.Answer(), 200);
  std::unique_ptr<Client> fourth;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        fourth = std::make_unique<Client>(srv_->Port(), "127.0.0.2");
        return fourth->Connected() && fourth->Send() && fourth->Answer() == 200;
      },
      10s));
  EXPECT_TRUE(a.Ends());
  ASSERT_TRUE(b.Send());
  EXPECT_EQ(b.Answer(), 200);
  // 127.0.0.3's idle connections were not touched
  ASSERT_TRUE(other->Send() && another->Send());
  EXPECT_EQ(other->Answer(), 200);
  EXPECT_EQ(another->Answer(), 200);
}

// ---- hop-by-hop fields

TEST(RemoveHopByHopHeaders, DropsTheFixedFieldsAndThoseConnectionNames) {
  struct Case {
    const char* name;
    netx::HeaderList in, out;
  };
  const std::vector<Case> cases = {
      {"fixed names in any case",
       {{"Keep-Alive", "timeout=5"},
        {"te", "trailers"},
        {"UPGRADE", "websocket"},
        {"Proxy-Authorization", "Basic eA=="},
        {"Proxy-Authenticate", "Basic"},
        {"Proxy-Connection", "keep-alive"},
        {"Trailer", "X-Sum"},
        {"Transfer-Encoding", "chunked"},
        {"Connection", "close"},
        {"X-Kept", "1"}},
       {{"X-Kept", "1"}}},
      {"fields named by Connection",
       {{"X-A", "1"}, {"Connection", "x-a,  X-B ,keep-alive"}, {"X-B", "2"}, {"X-C", "3"}, {"Content-Type", "t"}},
       {{"X-C", "3"}, {"Content-Type", "t"}}},
      {"every Connection field counts",
       {{"Connection", "X-A"}, {"connection", "X-B"}, {"X-A", "1"}, {"X-B", "2"}, {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"nothing to drop", {{"Accept", "*/*"}, {"X-Kept", "1"}}, {{"Accept", "*/*"}, {"X-Kept", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netx::HeaderList h = c.in;
    netx::RemoveHopByHopHeaders(h);
    EXPECT_EQ(h, c.out);
  }
}

}  // namespace
}  // namespace orv
