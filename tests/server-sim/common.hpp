// Shared pieces of the server-sim tests: the fixture with a running sim and a
// blocking TCP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_double.hpp"
#include "server-sim/serversim.hpp"
#include "targets.hpp"
#include "testsupport.hpp"

namespace orv::simtest {

// Connects to 127.0.0.1:port, sends `data`, shuts down writing and reads
// until the end (5 s receive time limit per read). Returns what was read;
// `ok` is false when the connection failed or a read timed out.
inline std::string TcpRoundTrip(int port, const std::string& data, bool* ok = nullptr) {
  bool connected = false;
  const int fd = testsupport::ConnectLoopback(port, &connected);
  std::thread writer([&] {
    for (size_t off = 0; connected && off < data.size();) {
      const ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  bool good = connected;
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) good = false;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  writer.join();
  ::close(fd);
  if (ok) *ok = good;
  return got;
}

inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// A fixture with a running sim that accepts the credentials cid/sec and uses
// the test PKI (its CA key signs certificate requests).
class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!pki_) pki_ = new testsupport::TestPKI();
  }

  void SetUp() override {
    serversim::Options o;
    auto p = serversim::LoadPKI(pki_->serverCert, pki_->serverKey, pki_->caCert, pki_->caKey);
    ASSERT_TRUE(p) << p.error().Text();
    o.pki = *p;
    o.registrationTimeout = Millis(3000);
    auto s = serversim::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
    serversim::RegistrationPolicy pol;
    pol.clientID = "cid";
    pol.clientSecret = "sec";
    srv_->SetRegistrationPolicy(pol);
  }

  void TearDown() override { srv_.reset(); }

  const std::string& ca() const { return pki_->caPEM; }

  // A registered control connection of the double and its session.
  std::pair<Opened, std::shared_ptr<serversim::AgentSession>> connect(const std::string& service = "ssh-proxy",
                                                                      const std::string& cookie = "") {
    const size_t before = srv_->Sessions(false).size();
    auto c = Connect(srv_->BaseURL(service), ca(), "cid", "sec", service, cookie);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return {};
    // the sim makes the session before it sends the accepting reply
    auto mine = srv_->Sessions(false);
    EXPECT_EQ(mine.size(), before + 1);
    if (mine.size() <= before) return {std::move(*c), nullptr};
    return {std::move(*c), mine.back()};
  }

  static inline testsupport::TestPKI* pki_ = nullptr;
  std::unique_ptr<serversim::Server> srv_;
};

}  // namespace orv::simtest
