// The simulated server's side of the wire protocol, driven by the agent
// double: registration and its fault injections, certificate issuance, dials
// with data connections, control messages, closes, upgrade pushes, bridges.
#include <openssl/evp.h>

#include <future>

#include "common.hpp"
#include "netx/url.hpp"
#include "secsh/x509.hpp"

namespace orv::simtest {
namespace {

namespace ep = extender_protocol;
using serversim::AgentSession;
using serversim::DataConn;
using serversim::DialResult;
using serversim::RegistrationPolicy;
using testsupport::MustRun;
using testsupport::RunAsync;
using testsupport::TcpTarget;

// Plays the agent against a running sim and checks both ends, the messages on the wire and what
// the session objects report. A test opens a control WebSocket and registers; blocking session
// calls that need an answer run on a std::async thread, because the test thread has to read the
// request and send that answer. A dial also needs a data WebSocket registered under its ID before
// the dial reply goes out, a sequence that establish performs for the tests that start from a
// working connection. Records pass through the codec except in the test with handwritten bytes,
// which builds them from u32, str and framed.
std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Room for two hex digits and the terminating zero that snprintf writes; the padding in the
  // format turns the byte 0a into "0a", not "a".
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// ---------------------------------------------------------------- registration

TEST_F(SimTest, RegistrationIsAcceptedOnEveryServicePath) {
  RegistrationPolicy pol = srv_->GetRegistrationPolicy();
  pol.subnets = {"10.0.0.0/8", "192.168.1.0/24"};
  srv_->SetRegistrationPolicy(pol);
  const size_t n = serversim::KnownServices().size();
  auto waitAll = std::async(std::launch::async, [&] { return srv_->WaitForSessionsBlocking(n, "", Millis(5000)); });
  auto waitOne = std::async(std::launch::async,
                            [&] { return srv_->WaitForSessionsBlocking(1, "ssh-mitm", Millis(5000)); });
  std::vector<Opened> keep;
  for (const auto& service : serversim::KnownServices()) {
    SCOPED_TRACE(service);
    auto o = Open(srv_->BaseURL(service), ca());
    ASSERT_TRUE(o) << o.error().Text();
    ASSERT_FALSE(Send(o->trans, ep::MSG_REGISTER, Registration("cid", "sec", service)));
    auto m = ReadControl(o->trans);
    ASSERT_FALSE(m.err) << m.err.Text();
    ASSERT_EQ(m.type, ep::MSG_REGISTER_REPLY);
    ep::RegistrationReply rep;
    ASSERT_FALSE(Decode(m.payload, rep));
    EXPECT_EQ(rep.Version, 1u);
    EXPECT_TRUE(rep.Success);
    EXPECT_EQ(rep.Subnets, pol.subnets);
    EXPECT_TRUE(rep.Cert.empty());
    EXPECT_TRUE(rep.CA.empty());
    auto s = srv_->LatestSession(service);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Registration().Hostname, "double-host");
    EXPECT_EQ(s->Registration().Protocol, service);
    EXPECT_EQ(s->Registration().ClientVersion, "42.3-test");
    EXPECT_TRUE(s->Registration().AllowRemoteUpgrades);
    keep.push_back(std::move(*o));
  }
  EXPECT_EQ(waitAll.get().size(), n);
  auto mitm = waitOne.get();
  ASSERT_EQ(mitm.size(), 1u);
  EXPECT_EQ(mitm[0]->Service(), "ssh-mitm");
  EXPECT_EQ(srv_->Sessions().size(), n);
  auto regs = srv_->Registrations();
  ASSERT_EQ(regs.size(), serversim::KnownServices().size());
  for (const auto& r : regs) EXPECT_TRUE(r.accepted) << r.outcome;
}

// A refusal is still a well-formed reply of the normal type. It is told apart by Success and
// Message, is logged with that message as its outcome, and creates no session.
TEST_F(SimTest, RegistrationIsRefusedWithThePolicyMessage) {
  struct Case {
    std::string name, secret;
    bool refuse;
    std::string message;
  };
  // The first case fails on the secret although the policy accepts; the second has the right
  // secret and is refused by the policy alone.
  for (const Case& c : {Case{"wrong secret", "bad", false, "Registration refused: invalid client credentials"},
                        Case{"refused by policy", "sec", true, "Agent disabled by the administrator"}}) {
    SCOPED_TRACE(c.name);
    RegistrationPolicy pol = srv_->GetRegistrationPolicy();
    pol.refuse = c.refuse;
    // The credential failure has a fixed text of its own, so the policy's message is set only for
    // the other case.
    if (c.refuse) pol.refusalMessage = c.message;
    srv_->SetRegistrationPolicy(pol);
    auto o = Open(srv_->BaseURL("ssh-proxy"), ca());
    ASSERT_TRUE(o);
    ASSERT_FALSE(Send(o->trans, ep::MSG_REGISTER, Registration("cid", c.secret, "ssh-proxy")));
    auto m = ReadControl(o->trans);
    ASSERT_FALSE(m.err) << m.err.Text();
    ASSERT_EQ(m.type, ep::MSG_REGISTER_REPLY);
    ep::RegistrationReply rep;
    ASSERT_FALSE(Decode(m.payload, rep));
    EXPECT_FALSE(rep.Success);
    EXPECT_EQ(rep.Message, c.message);
    EXPECT_TRUE(rep.Subnets.empty());
    Close(o->trans);
    EXPECT_FALSE(srv_->Registrations().back().accepted);
    EXPECT_EQ(srv_->Registrations().back().outcome, c.message);
  }
  EXPECT_TRUE(srv_->Sessions(false).empty());
}

TEST_F(SimTest, RegistrationFaultInjection) {
  struct Case {
    std::string name;
    RegistrationPolicy delta;
    int wantType;     // -1: no message
    size_t wantSize;  // 0: any
    uint32_t wantVersion;
    int wantCloseCode;  // 0: none
  };
  auto with = [&](auto f) {
    RegistrationPolicy p = srv_->GetRegistrationPolicy();
    f(p);
    return p;
  };
  const std::vector<Case> cases{
      {"wrong type", with([](auto& p) { p.replyType = ep::MSG_DIAL_REPLY; }), ep::MSG_DIAL_REPLY, 0, 1, 0},
      {"payload 16384", with([](auto& p) { p.replyPayloadSize = 16384; }), ep::MSG_REGISTER_REPLY, 16384, 1, 0},
      {"payload 16385", with([](auto& p) { p.replyPayloadSize = 16385; }), ep::MSG_REGISTER_REPLY, 16385, 1, 0},
      {"version 2", with([](auto& p) { p.replyVersion = 2; }), ep::MSG_REGISTER_REPLY, 0, 2, 0},
      {"close 1011", with([](auto& p) { p.closeCode = 1011; }), -1, 0, 0, 1011},
      {"close 1001", with([](auto& p) { p.closeCode = 1001; }), -1, 0, 0, 1001},
      {"drop TCP", with([](auto& p) { p.closeCode = 1006; }), -1, 0, 0, 1006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->SetRegistrationPolicy(c.delta);
    auto o = Open(srv_->BaseURL("rdp-proxy"), ca());
    ASSERT_TRUE(o);
    ASSERT_FALSE(Send(o->trans, ep::MSG_REGISTER, Registration("cid", "sec", "rdp-proxy")));
    auto m = ReadControl(o->trans);
    if (c.wantType < 0) {
      ASSERT_TRUE(m.err);
      EXPECT_EQ(m.err.CloseCode(), c.wantCloseCode) << m.err.Text();
    } else {
      ASSERT_FALSE(m.err) << m.err.Text();
      EXPECT_EQ(m.type, c.wantType);
      if (c.wantSize) EXPECT_EQ(m.payload.size(), c.wantSize);
      ep::RegistrationReply rep;
      ASSERT_FALSE(Decode(m.payload, rep));
      EXPECT_EQ(rep.Version, c.wantVersion);
      EXPECT_TRUE(rep.Success);
    }
    Close(o->trans);
  }
}

TEST_F(SimTest, RegistrationNeverAnsweredHoldsTheConnection) {
  RegistrationPolicy pol = srv_->GetRegistrationPolicy();
  pol.neverAnswer = true;
  srv_->SetRegistrationPolicy(pol);
  auto o = Open(srv_->BaseURL("ssh-proxy"), ca());
  ASSERT_TRUE(o);
  ASSERT_FALSE(Send(o->trans, ep::MSG_REGISTER, Registration("cid", "sec", "ssh-proxy")));
  const auto t0 = std::chrono::steady_clock::now();
  // A short limit, since running into it is the expected result. The timeout also closes this
  // connection, so the second half of the test opens another one.
  auto m = ReadControl(o->trans, Millis(500));
  ASSERT_TRUE(m.err);
  EXPECT_NE(m.err.Text().find("i/o timeout"), std::string::npos) << m.err.Text();
  // The bound is a little under the 500 ms limit to leave room for timer granularity; an early
  // return would mean that the connection ended on its own.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, Millis(450));
  // No reply marks the moment when the sim has handled the request, so the test waits for the log
  // entry before reading it.
  ASSERT_TRUE(srv_->WaitForRegistrationsBlocking(1, Millis(1000)));
  EXPECT_EQ(srv_->Registrations()[0].outcome, "not answered (policy)");
  EXPECT_TRUE(srv_->Sessions(false).empty());
  // a held connection ends with the server
  auto held = Open(srv_->BaseURL("ssh-proxy"), ca());
  ASSERT_TRUE(held);
  ASSERT_FALSE(Send(held->trans, ep::MSG_REGISTER, Registration("cid", "sec", "ssh-proxy")));
  // Stop must find a connection that is already held, so the sim has to have logged this second
  // registration first.
  ASSERT_TRUE(srv_->WaitForRegistrationsBlocking(2, Millis(2000)));
  srv_->Stop();
  auto end = ReadControl(held->trans, Millis(3000));
  ASSERT_TRUE(end.err);
  // The read has to end because the server went away, not because its own limit ran out.
  EXPECT_EQ(end.err.Text().find("i/o timeout"), std::string::npos) << end.err.Text();
}

// The queued policy survives the ssh-proxy registration, which it does not match, is used up by
// the first rdp-proxy one, and leaves the second rdp-proxy one to the standing policy.
TEST_F(SimTest, QueuedPolicyIsUsedOnceAndOnlyForItsService) {
  RegistrationPolicy busy = srv_->GetRegistrationPolicy();
  busy.onlyService = "rdp-proxy";
  busy.refuse = true;
  busy.refusalMessage = "busy";
  srv_->QueueRegistrationPolicy(busy);
  EXPECT_TRUE(Connect(srv_->BaseURL("ssh-proxy"), ca(), "cid", "sec", "ssh-proxy"));
  auto refused = Connect(srv_->BaseURL("rdp-proxy"), ca(), "cid", "sec", "rdp-proxy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "busy");
  EXPECT_TRUE(Connect(srv_->BaseURL("rdp-proxy"), ca(), "cid", "sec", "rdp-proxy"));
}

TEST_F(SimTest, CertificateRequestIsSignedByTheCA) {
  testsupport::TempDir dir;
  MustRun({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("agent.key"), "-out",
           dir.file("agent.csr"), "-subj", "/OU=Orvane Extender agent1/CN=double-host", "-addext",
           "subjectAltName=IP:10.1.2.3,DNS:double-host"});
  RegistrationPolicy pol = srv_->GetRegistrationPolicy();
  pol.crlDistributionPoints = {"http://127.0.0.1:1/first.crl", srv_->PublicURL() + "/crl/second.crl"};
  srv_->SetRegistrationPolicy(pol);
  auto req = Registration("cid", "sec", "ssh-proxy");
  req.CSR = testsupport::ReadFileOrEmpty(dir.file("agent.csr"));
  auto o = Open(srv_->BaseURL("ssh-proxy"), ca());
  ASSERT_TRUE(o);
  ASSERT_FALSE(Send(o->trans, ep::MSG_REGISTER, req));
  auto m = ReadControl(o->trans);
  ASSERT_FALSE(m.err) << m.err.Text();
  ep::RegistrationReply rep;
  ASSERT_FALSE(Decode(m.payload, rep));
  ASSERT_TRUE(rep.Success) << rep.Message;
  EXPECT_EQ(rep.CA, ca());
  ASSERT_FALSE(rep.Cert.empty());
  testsupport::WriteFile(dir.file("agent.crt"), rep.Cert);
  auto v = MustRun({"openssl", "verify", "-CAfile", pki_->caCert, dir.file("agent.crt")});
  EXPECT_NE(v.stdout_text.find(": OK"), std::string::npos) << v.stdout_text;
  // the subject and the alternative names of the request, 30 days
  auto cert = secsh::ParseX509PEMCertificate(rep.Cert);
  ASSERT_TRUE(cert);
  auto subject = secsh::FromX509Name(X509_get_subject_name(cert->get()));
  EXPECT_EQ(secsh::PKIXNameToString("/", "\\", subject), "OU=Orvane Extender agent1/CN=double-host");
  auto text = MustRun({"openssl", "x509", "-in", dir.file("agent.crt"), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(text.stdout_text.find("IP Address:10.1.2.3"), std::string::npos) << text.stdout_text;
  EXPECT_NE(text.stdout_text.find("DNS:double-host"), std::string::npos) << text.stdout_text;
  auto dps = MustRun({"openssl", "x509", "-in", dir.file("agent.crt"), "-noout", "-ext", "crlDistributionPoints"});
  const size_t first = dps.stdout_text.find("URI:http://127.0.0.1:1/first.crl");
  EXPECT_NE(first, std::string::npos) << dps.stdout_text;
  EXPECT_GT(dps.stdout_text.find("URI:" + srv_->PublicURL() + "/crl/second.crl"), first) << dps.stdout_text;
  EXPECT_EQ(misc::RunProcess(
                {"openssl", "x509", "-in", dir.file("agent.crt"), "-noout", "-checkend", std::to_string(29 * 86400)})
                .exit_code,
            0);
  EXPECT_NE(misc::RunProcess(
                {"openssl", "x509", "-in", dir.file("agent.crt"), "-noout", "-checkend", std::to_string(31 * 86400)})
                .exit_code,
            0);
  // the sim remembers it, and can revoke it
  auto s = srv_->LatestSession("ssh-proxy");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->IssuedCertPEM(), rep.Cert);
  auto issued = srv_->Issued();
  ASSERT_EQ(issued.size(), 1u);
  auto serial = MustRun({"openssl", "x509", "-in", dir.file("agent.crt"), "-noout", "-serial"});
  EXPECT_EQ(serial.stdout_text, "serial=" + issued[0].serialHex + "\n");
  srv_->Revoke(issued[0].serialHex);
  auto crl = srv_->CRL();
  ASSERT_TRUE(crl) << crl.error().Text();
  testsupport::WriteFile(dir.file("crl.der"), *crl);
  auto crlText = MustRun({"openssl", "crl", "-inform", "DER", "-in", dir.file("crl.der"), "-noout", "-text"});
  EXPECT_NE(crlText.stdout_text.find("Serial Number: " + issued[0].serialHex), std::string::npos)
      << crlText.stdout_text;
  Close(o->trans);
}

TEST_F(SimTest, InvalidCertificateRequestIsRefused) {
  auto req = Registration("cid", "sec", "ssh-proxy");
  // The PEM frame is intact but its content, three zero bytes, is not a certificate request. The
  // credentials are right, so the refusal comes from the CSR alone.
  req.CSR = "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n";
  auto o = Open(srv_->BaseURL("ssh-proxy"), ca());
  ASSERT_TRUE(o);
  ASSERT_FALSE(Send(o->trans, ep::MSG_REGISTER, req));
  auto m = ReadControl(o->trans);
  ASSERT_FALSE(m.err);
  ep::RegistrationReply rep;
  ASSERT_FALSE(Decode(m.payload, rep));
  EXPECT_FALSE(rep.Success);
  // Only the prefix is compared; the reason that follows it is left open.
  EXPECT_EQ(rep.Message.rfind("Certificate request refused: ", 0), 0u) << rep.Message;
  EXPECT_TRUE(srv_->Issued().empty());
  Close(o->trans);
}

// ---------------------------------------------------------------- bytes

std::string u32(uint32_t v) {
  // Big-endian, as the wire wants it: 300 becomes 00 00 01 2c. The braces build a string of
  // exactly four bytes, zeros included.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A length-prefixed string: str("cid") is 00 00 00 03 63 69 64, and an empty string is four zero
// bytes.
std::string str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; }
// One type byte and a four-byte payload length come before the payload, so the header takes 5
// bytes.
std::string framed(uint8_t type, const std::string& payload) {
  return std::string(1, static_cast<char>(type)) + u32(static_cast<uint32_t>(payload.size())) + payload;
}

// The sim's messages checked against byte sequences written by hand from the
// message layouts, not with the codec the sim itself uses.
TEST_F(SimTest, WireBytesWrittenByHand) {
  using wstransport::MessageType;
  RegistrationPolicy pol = srv_->GetRegistrationPolicy();
  pol.subnets = {"10.0.0.0/8"};
  srv_->SetRegistrationPolicy(pol);
  auto o = Open(srv_->BaseURL("rdp-mitm"), ca());
  ASSERT_TRUE(o);
  auto ws = o->trans->Ws();
  const std::string reg = u32(4) + str("cid") + str("sec") + str("hand-host") + str("rdp-mitm") + str("") + str("1.0") +
                          std::string("\x01\x01\x00", 3);
  ASSERT_FALSE(RunAsync(ws->WriteMessage(MessageType::Binary, framed(2, reg))));
  auto r = RunAsync(ws->ReadMessage());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data,
            framed(3, u32(1) + std::string("\x01", 1) + str("") + u32(1) + str("10.0.0.0/8") + str("") + str("")));
  auto s = srv_->LatestSession("rdp-mitm");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Registration().Hostname, "hand-host");
  EXPECT_EQ(s->Registration().Protocol, "rdp-mitm");
  EXPECT_EQ(s->Registration().ClientVersion, "1.0");
  EXPECT_TRUE(s->Registration().AllowRemoteUpgrades);
  EXPECT_TRUE(s->Registration().FipsCapable);
  EXPECT_FALSE(s->Registration().FipsMode);

  auto fut = std::async(std::launch::async, [&] { return s->DialBlocking("c1", "tcp", "10.0.0.1:22", Millis(3000)); });
  r = RunAsync(ws->ReadMessage());
  EXPECT_EQ(r.data, framed(0, u32(1) + str("c1") + str("tcp") + str("10.0.0.1:22")));
  ASSERT_FALSE(RunAsync(ws->WriteMessage(MessageType::Binary, framed(1, u32(1) + str("c1") + str("refused")))));
  auto d = fut.get();
  EXPECT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.status, "refused");

  // a successful reply for c1: 00 00 00 01, 00 00 00 02 63 31, 00 00 00 00, framed as type 01, length 14
  fut = std::async(std::launch::async, [&] { return s->DialBlocking("c1", "tcp", "10.0.0.1:22", Millis(300)); });
  (void)RunAsync(ws->ReadMessage());
  const std::string success(
      "\x01\x00\x00\x00\x0e\x00\x00\x00\x01\x00\x00\x00\x02"
      "c1\x00\x00\x00\x00",
      19);
  ASSERT_FALSE(RunAsync(ws->WriteMessage(MessageType::Binary, success)));
  // understood as success: the sim went on to wait for the data connection
  EXPECT_EQ(fut.get().err.Text(), "no data connection for c1 within 300ms");
  Close(o->trans);
}

// ---------------------------------------------------------------- dials

struct Established {
  DialResult result;
  // Stays null when the data WebSocket could not be opened.
  Transport data;
};

// Runs a dial from the sim and answers it by hand like the agent: the data
// WebSocket at the escaped ID, target registration, dial reply.
Established establish(const Transport& control, const std::shared_ptr<AgentSession>& s, const std::string& baseURL,
                      const std::string& caPEM, const std::string& id, const std::string& network) {
  Established out;
  auto fut = std::async(std::launch::async, [&] { return s->DialBlocking(id, network, "10.0.0.1:22", Millis(5000)); });
  auto m = ReadControl(control);
  EXPECT_FALSE(m.err) << m.err.Text();
  EXPECT_EQ(m.type, ep::MSG_DIAL);
  ep::DialRequest req;
  EXPECT_FALSE(Decode(m.payload, req));
  EXPECT_EQ(req.Version, 1u);
  EXPECT_EQ(req.ID, id);
  EXPECT_EQ(req.Network, network);
  EXPECT_EQ(req.Address, "10.0.0.1:22");
  auto d = Open(baseURL + "/" + netx::PathEscape(req.ID), caPEM, "SIMLB=data-cookie");
  EXPECT_TRUE(d) << d.error().Text();
  if (!d) return out;
  ep::TargetRegistrationRequest tr;
  tr.ClientID = "cid";
  tr.ClientSecret = "sec";
  EXPECT_FALSE(Send(d->trans, ep::MSG_TARGET_REGISTER, tr));
  auto rm = ReadControl(d->trans);
  EXPECT_FALSE(rm.err) << rm.err.Text();
  EXPECT_EQ(rm.type, ep::MSG_TARGET_REGISTER_REPLY);
  ep::TargetRegistrationReply rep;
  EXPECT_FALSE(Decode(rm.payload, rep));
  EXPECT_EQ(rep.Version, 1u);
  EXPECT_TRUE(rep.Success) << rep.Message;
  ep::DialReply dr;
  dr.ID = req.ID;
  EXPECT_FALSE(Send(control, ep::MSG_DIAL_REPLY, dr));
  out.result = fut.get();
  out.data = d->trans;
  RunAsync(out.data->SetReadDeadline(platform::Deadline{}));
  return out;
}

TEST_F(SimTest, DialRoundTripWithEndOfStreamBothWays) {
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  // A slash, a space and a percent sign all change under escaping, so the ID below matches only if
  // the sim undoes it correctly.
  const std::string id = "conn/with space%";
  auto e = establish(ctl.trans, s, srv_->BaseURL("ssh-proxy"), ca(), id, "tcp");
  ASSERT_TRUE(e.result.ok()) << e.result.err.Text() << e.result.status;
  auto conn = e.result.conn;
  EXPECT_EQ(e.result.replyType, ep::MSG_DIAL_REPLY);
  EXPECT_EQ(conn->ID(), id);
  EXPECT_EQ(conn->Service(), "ssh-proxy");
  // This is the cookie of the data WebSocket's own request; the control connection was opened
  // without one.
  EXPECT_EQ(conn->Cookie(), "SIMLB=data-cookie");
  EXPECT_EQ(conn->Registration().ClientID, "cid");

  ASSERT_FALSE(conn->WriteBlocking("hello"));
  auto got = ReadData(e.data);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.data, "hello");
  ASSERT_FALSE(WriteData(e.data, "world"));
  auto r = conn->ReadBlocking();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data, "world");

  // the server's end of stream: the agent reads end of input, and can still send
  ASSERT_FALSE(conn->SendEOFBlocking());
  // End of stream closes one direction only, so the reads and writes that follow use the direction
  // that is still open.
  EXPECT_TRUE(ReadData(e.data).err.Is(ErrEOF()));
  // After its own end of stream the sim's side refuses to write.
  EXPECT_TRUE(conn->WriteBlocking("more").Text().find("closed for writing") != std::string::npos);
  ASSERT_FALSE(WriteData(e.data, "after"));
  // Two separate messages, which ReadAllBlocking must join in order up to the marker.
  ASSERT_FALSE(WriteData(e.data, " the end"));
  // the agent's end of stream is the marker, on a WebSocket that stays open
  ASSERT_FALSE(SendEOF(e.data));
  r = conn->ReadAllBlocking();
  EXPECT_EQ(r.data, "after the end");
  EXPECT_TRUE(r.eof);
  // Tells the explicit marker apart from a stream that ended because the connection closed.
  EXPECT_TRUE(r.eofMarker);
  EXPECT_FALSE(r.err);
  Close(e.data);
  conn->CloseBlocking();
}

// The blocks share one session and therefore use different IDs. Each of them also reads its dial
// request from the control connection, as a request left over would be taken for that of the next
// block.
TEST_F(SimTest, DialFailuresAreReported) {
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  {
    SCOPED_TRACE("failure status");
    auto fut = std::async(std::launch::async, [&] { return s->DialBlocking("f1", "tcp", "10.9.9.9:1", Millis(3000)); });
    auto m = ReadControl(ctl.trans);
    ASSERT_EQ(m.type, ep::MSG_DIAL);
    ep::DialReply dr;
    dr.ID = "f1";
    dr.Status = "dial tcp 10.9.9.9:1: connect: connection refused";
    ASSERT_FALSE(Send(ctl.trans, ep::MSG_DIAL_REPLY, dr));
    auto r = fut.get();
    // The agent's failure text ends up in status, while err is kept for dials that went wrong in
    // the protocol or in time.
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.status, dr.Status);
    EXPECT_EQ(r.replyType, ep::MSG_DIAL_REPLY);
    EXPECT_FALSE(r.conn);
  }
  {
    SCOPED_TRACE("reply with version 2");
    auto fut = std::async(std::launch::async, [&] { return s->DialBlocking("f2", "tcp", "x:1", Millis(3000)); });
    ASSERT_EQ(ReadControl(ctl.trans).type, ep::MSG_DIAL);
    ep::DialReply dr;
    dr.Version = 2;
    dr.ID = "f2";
    ASSERT_FALSE(Send(ctl.trans, ep::MSG_DIAL_REPLY, dr));
    auto r = fut.get();
    EXPECT_EQ(r.err.Text(), "dial reply with version 2");
  }
  {
    SCOPED_TRACE("no reply");
    const auto t0 = std::chrono::steady_clock::now();
    // Nobody has to answer, so the call can run on this thread; the request waits unread in the
    // connection meanwhile.
    auto r = s->DialBlocking("f3", "tcp", "x:1", Millis(300));
    EXPECT_EQ(r.err.Text(), "no dial reply for f3 within 300ms");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Millis(2000));
    // Takes the unanswered f3 request off the connection so that the next block reads its own.
    ASSERT_EQ(ReadControl(ctl.trans).type, ep::MSG_DIAL);
  }
  {
    SCOPED_TRACE("the same ID twice");
    auto fut = std::async(std::launch::async, [&] { return s->DialBlocking("f4", "tcp", "x:1", Millis(1500)); });
    // Reading the request proves that the first dial is under way before the second one uses its
    // ID.
    ASSERT_EQ(ReadControl(ctl.trans).type, ep::MSG_DIAL);
    auto r = s->DialBlocking("f4", "tcp", "x:1", Millis(300));
    EXPECT_EQ(r.err.Text(), "a dial for f4 is already waiting");
    // Nobody answers the first dial, so this waits for its 1500 ms to run out; its result does not
    // matter.
    fut.get();
  }
  {
    SCOPED_TRACE("the session ends");
    auto fut = std::async(std::launch::async, [&] { return s->DialBlocking("f5", "tcp", "x:1", Millis(5000)); });
    ASSERT_EQ(ReadControl(ctl.trans).type, ep::MSG_DIAL);
    const auto t0 = std::chrono::steady_clock::now();
    Close(ctl.trans);
    auto r = fut.get();
    EXPECT_EQ(r.err.Text().rfind("the control session ended: ", 0), 0u) << r.err.Text();
    // The dial itself would allow 5 s, so an end within 3 s shows that the closed session released
    // it and not the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Millis(3000));
    EXPECT_TRUE(s->WaitClosedBlocking(Millis(2000)));
    // A new dial on an ended session is turned down with another text than a dial that was
    // interrupted.
    EXPECT_EQ(s->DialBlocking("f6", "tcp", "x:1", Millis(300)).err.Text().rfind("the control session has ended", 0),
              0u);
  }
}

TEST_F(SimTest, TargetRegistrationIsCheckedAndHandedToTheDial) {
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  auto targetRegister = [&](const std::string& id, const std::string& secret) {
    auto d = Open(srv_->BaseURL("ssh-proxy") + "/" + netx::PathEscape(id), ca());
    EXPECT_TRUE(d);
    ep::TargetRegistrationRequest tr;
    tr.ClientID = "cid";
    tr.ClientSecret = secret;
    EXPECT_FALSE(Send(d->trans, ep::MSG_TARGET_REGISTER, tr));
    return d->trans;
  };
  struct Case {
    std::string name, secret;
    serversim::TargetRegistrationPolicy policy;
    bool success;
    std::string message;
  };
  serversim::TargetRegistrationPolicy refuse;
  refuse.refuse = true;
  refuse.refusalMessage = "not now";
  for (const Case& c :
       {Case{"wrong secret", "bad", {}, false, "Target registration refused: invalid client credentials"},
        Case{"refused by policy", "sec", refuse, false, "not now"}, Case{"good", "sec", {}, true, ""}}) {
    SCOPED_TRACE(c.name);
    srv_->SetTargetRegistrationPolicy(c.policy);
    auto t = targetRegister("t-" + c.name, c.secret);
    auto m = ReadControl(t);
    ASSERT_FALSE(m.err) << m.err.Text();
    ASSERT_EQ(m.type, ep::MSG_TARGET_REGISTER_REPLY);
    ep::TargetRegistrationReply rep;
    ASSERT_FALSE(Decode(m.payload, rep));
    EXPECT_EQ(rep.Success, c.success);
    EXPECT_EQ(rep.Message, c.message);
    if (c.success) {
      // no dial waits for this ID: the sim closes the connection
      EXPECT_TRUE(ReadData(t).err);
      EXPECT_EQ(srv_->OrphanDataConnections(), 1);
    }
    Close(t);
  }
  {
    SCOPED_TRACE("never answered");
    serversim::TargetRegistrationPolicy silent;
    silent.neverAnswer = true;
    srv_->SetTargetRegistrationPolicy(silent);
    auto t = targetRegister("t-silent", "sec");
    auto m = ReadControl(t, Millis(400));
    EXPECT_NE(m.err.Text().find("i/o timeout"), std::string::npos) << m.err.Text();
  }
}

// A carrier dial can be settled by its own reply type or by a plain dial reply, and the result
// says in replyType which one came. The data connection is registered in the same way as for an
// ordinary dial.
TEST_F(SimTest, CarrierDialRepliesOfBothTypes) {
  auto [ctl, s] = connect("extender-service");
  ASSERT_TRUE(s);
  ep::CarrierDialRequest req;
  req.ID = "web-1";
  req.Network = "tcp";
  req.Address = "127.0.0.1:0";
  req.SessionID = "sess-1";
  req.Browser = "chromium";
  req.WebIdleTimeLimit = 600;
  auto fut = std::async(std::launch::async, [&] { return s->CarrierDialBlocking(req, Millis(5000)); });
  auto m = ReadControl(ctl.trans);
  ASSERT_EQ(m.type, ep::MSG_CARRIER_DIAL);
  ep::CarrierDialRequest got;
  ASSERT_FALSE(Decode(m.payload, got));
  // Compares the whole record at once, so a field that was lost or altered on the way is noticed.
  EXPECT_EQ(got, req);
  EXPECT_EQ(got.Version, 101u);
  auto d = Open(srv_->BaseURL("extender-service") + "/web-1", ca());
  ASSERT_TRUE(d);
  ep::TargetRegistrationRequest tr;
  tr.ClientID = "cid";
  tr.ClientSecret = "sec";
  ASSERT_FALSE(Send(d->trans, ep::MSG_TARGET_REGISTER, tr));
  // The registration reply is awaited before the dial reply is sent, so the data connection is
  // known to the sim by then.
  ASSERT_EQ(ReadControl(d->trans).type, ep::MSG_TARGET_REGISTER_REPLY);
  ep::CarrierDialReply cr;
  cr.ID = "web-1";
  cr.CarrierFileTransferEnabled = true;
  ASSERT_FALSE(Send(ctl.trans, ep::MSG_CARRIER_DIAL_REPLY, cr));
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.replyType, ep::MSG_CARRIER_DIAL_REPLY);
  EXPECT_TRUE(r.carrierFileTransferEnabled);
  r.conn->CloseBlocking();

  // failures come as a plain dial reply
  req.ID = "web-2";
  auto fut2 = std::async(std::launch::async, [&] { return s->CarrierDialBlocking(req, Millis(5000)); });
  ASSERT_EQ(ReadControl(ctl.trans).type, ep::MSG_CARRIER_DIAL);
  ep::DialReply dr;
  dr.ID = "web-2";
  dr.Status = "container failed";
  ASSERT_FALSE(Send(ctl.trans, ep::MSG_DIAL_REPLY, dr));
  auto r2 = fut2.get();
  EXPECT_EQ(r2.replyType, ep::MSG_DIAL_REPLY);
  EXPECT_EQ(r2.status, "container failed");
  EXPECT_FALSE(r2.conn);
}

// Each datagram travels as one record in one data message, with the peer's address as its key, in
// both directions.
TEST_F(SimTest, UDPDatagramsAreWholeDataMessages) {
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  auto e = establish(ctl.trans, s, srv_->BaseURL("ssh-proxy"), ca(), "u1", "udp");
  ASSERT_TRUE(e.result.ok());
  auto conn = e.result.conn;
  // The length is given because the payload holds a zero byte, which must not cut the datagram
  // short.
  ASSERT_FALSE(conn->WriteDatagramBlocking("peer-1", std::string("ping\0x", 6)));
  auto m = ReadData(e.data);
  ASSERT_FALSE(m.err);
  ep::UDPDatagram d;
  ASSERT_FALSE(Decode(m.data, d));
  EXPECT_EQ(d.Version, 5u);
  EXPECT_EQ(d.Addr, "peer-1");
  EXPECT_EQ(std::string(d.Payload.View()), std::string("ping\0x", 6));
  // 4 + (4 + 6) + (4 + 6): nothing but the record
  EXPECT_EQ(m.data.size(), 24u);

  ep::UDPDatagram back;
  back.Addr = "peer-2";
  back.Payload = secsh::Bytes::From("pong");
  ASSERT_FALSE(WriteData(e.data, std::string(secsh::Marshal(back)->View())));
  auto g = conn->ReadDatagramBlocking();
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.key, "peer-2");
  EXPECT_EQ(g.payload, "pong");
  // The same record with another version must be reported as an error rather than delivered; the
  // sim's own datagrams carry version 5.
  back.Version = 4;
  ASSERT_FALSE(WriteData(e.data, std::string(secsh::Marshal(back)->View())));
  EXPECT_EQ(conn->ReadDatagramBlocking().err.Text(), "datagram with version 4");
  Close(e.data);
}

// ---------------------------------------------------------------- control messages

TEST_F(SimTest, ReceivedControlMessagesAreKeptAndStatusesDecoded) {
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  ep::StatusMessageRequest_v6 st;
  st.ClientID = "cid";
  st.ClientVersion = "42.3-test";
  st.Status = "Extender v42.3-test started at now";
  // A detail that no default would supply, so the wait below can recognise this very status.
  st.StatusDetails.ActiveConnections = 3;
  st.StatusDetails.DiskMountStatuses.push_back({"/", 10, 20, 5});
  st.StatusDetails.UpgradeStatus = "SUCCESS";
  ep::CarrierKioskPasswordRequest kiosk;
  kiosk.SessionID = "s-9";
  ep::CarrierFileDownloadRequest dl;
  dl.ID = "dl-1";
  dl.Filename = "report.pdf";
  // Differs from the good status in its version only, so nothing else can explain why it is not
  // decoded.
  ep::StatusMessageRequest_v6 wrongVersion = st;
  wrongVersion.Version = 5;
  ASSERT_FALSE(Send(ctl.trans, ep::MSG_STATUS_MESSAGE_REQUEST, st));
  ASSERT_FALSE(Send(ctl.trans, ep::MSG_CARRIER_KIOSK_PASSWORD_REQUEST, kiosk));
  ASSERT_FALSE(Send(ctl.trans, ep::MSG_CARRIER_FILE_DOWNLOAD_REQUEST, dl));
  // A type that the sim has no record for, with content that is not a record, must still be kept
  // byte for byte.
  ASSERT_FALSE(WriteControl(ctl.trans, 42, "\x01\x02garbage"));
  ASSERT_FALSE(Send(ctl.trans, ep::MSG_STATUS_MESSAGE_REQUEST, wrongVersion));

  auto got = s->WaitStatusBlocking([](const auto& m) { return m.StatusDetails.ActiveConnections == 3; }, Millis(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, st);
  // Waits for the second status, which is the last of the five messages sent. The connection keeps
  // their order, so the other four have arrived when Messages is read.
  ASSERT_TRUE(s->WaitMessageBlocking(ep::MSG_STATUS_MESSAGE_REQUEST, Millis(3000), 1));
  auto msgs = s->Messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[1].type, ep::MSG_CARRIER_KIOSK_PASSWORD_REQUEST);
  EXPECT_EQ(msgs[1].payload, std::string(secsh::Marshal(kiosk)->View()));
  EXPECT_EQ(msgs[2].type, ep::MSG_CARRIER_FILE_DOWNLOAD_REQUEST);
  EXPECT_EQ(msgs[3].type, 42);
  EXPECT_EQ(msgs[3].payload, "\x01\x02garbage");
  // the status with a wrong version is kept raw only
  EXPECT_EQ(s->StatusMessages().size(), 1u);
  // a wait for something that does not come ends in time
  EXPECT_FALSE(s->WaitMessageBlocking(ep::MSG_UPGRADE_UPLOAD_RESPONSE, Millis(200)));
}

TEST_F(SimTest, KioskPasswordQuestionsAreAnsweredByPolicy) {
  using Mode = serversim::KioskPolicy::Mode;
  struct Case {
    const char* what;
    Mode mode;
    Millis delay;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"answer", Mode::Answer, Millis(0), {"pw-answer"}},
      {"delayed", Mode::Answer, Millis(300), {"pw-delayed"}},
      {"double", Mode::Double, Millis(0), {"pw-double", "pw-double-again"}},
      {"none", Mode::NoAnswer, Millis(0), {}},
  };
  std::vector<std::string> asked;
  // Each mode gets a session of its own, since the check for silence at the end of a round closes
  // the connection.
  for (const auto& c : cases) {
    serversim::KioskPolicy p;
    p.mode = c.mode;
    // The password is derived from the case name, so an answer left from another round would not
    // match.
    p.password = std::string("pw-") + c.what;
    p.delay = c.delay;
    srv_->SetKioskPolicy(p);
    auto [ctl, s] = connect();
    ASSERT_TRUE(s) << c.what;
    ep::CarrierKioskPasswordRequest q;
    q.SessionID = std::string("cs-") + c.what;
    // Taken before the question is sent, so that the measured time covers the whole delay.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_FALSE(Send(ctl.trans, ep::MSG_CARRIER_KIOSK_PASSWORD_REQUEST, q));
    asked.push_back(q.SessionID);
    // With NoAnswer the list is empty and the loop does nothing; that mode is tested by the silent
    // read below.
    for (const auto& want : c.answers) {
      auto m = ReadControl(ctl.trans);
      ASSERT_FALSE(m.err) << c.what << ": " << m.err.Text();
      ASSERT_EQ(m.type, ep::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE) << c.what;
      ep::CarrierKioskPasswordResponse r;
      ASSERT_FALSE(Decode(m.payload, r));
      EXPECT_EQ(r.SessionID, q.SessionID) << c.what;
      EXPECT_EQ(r.Password, want) << c.what;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, c.delay) << c.what;
    // nothing more comes (the read that runs out of time ends this connection)
    EXPECT_TRUE(ReadControl(ctl.trans, Millis(400)).err) << c.what;
  }
  // The questions are logged in the order they came, including the one that was never answered.
  EXPECT_EQ(srv_->KioskQuestions(), asked);
}

TEST_F(SimTest, RawMessagesReachTheAgentAsSent) {
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  // The payload is not a valid record of any kind and starts with a zero byte; it has to arrive
  // unchanged.
  ASSERT_FALSE(s->SendRawBlocking(12, std::string("\x00\x01", 2)));
  ep::DialRequest v2;
  v2.Version = 2;
  v2.ID = "x";
  // Send only writes the record and, unlike DialBlocking, starts no dial that would wait for a
  // reply, so a wrong version can be put on the wire.
  ASSERT_FALSE(RunAsync(s->Send(ep::MSG_DIAL, v2)));
  auto m = ReadControl(ctl.trans);
  EXPECT_EQ(m.type, 12);
  EXPECT_EQ(m.payload, std::string("\x00\x01", 2));
  m = ReadControl(ctl.trans);
  ep::DialRequest got;
  ASSERT_FALSE(Decode(m.payload, got));
  EXPECT_EQ(got.Version, 2u);
}

TEST_F(SimTest, SessionCloseCodesAsTheAgentSeesThem) {
  for (int code : {1000, 1001, 1011, 1006}) {
    SCOPED_TRACE(code);
    auto [ctl, s] = connect();
    ASSERT_TRUE(s);
    // the agent reads all the time; the close waits for its answer
    auto closing = std::async(std::launch::async, [&] { s->CloseBlocking(code); });
    auto m = ReadControl(ctl.trans);
    closing.get();
    ASSERT_TRUE(m.err);
    // A normal close (1000) reads as end of input, while the other codes stay visible in the
    // error. For 1006 the connection drops without a close frame.
    if (code == 1000) {
      EXPECT_TRUE(m.err.Is(ErrEOF())) << m.err.Text();
    } else {
      EXPECT_EQ(m.err.CloseCode(), code) << m.err.Text();
    }
    EXPECT_TRUE(s->WaitClosedBlocking(Millis(3000)));
    Close(ctl.trans);
  }
}

// Going away is close code 1001. Once stopped, the server also takes no new connections, so a
// later Open fails.
TEST_F(SimTest, StopClosesSessionsAsGoingAway) {
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  srv_->Stop();
  auto m = ReadControl(ctl.trans);
  EXPECT_EQ(m.err.CloseCode(), 1001) << m.err.Text();
  EXPECT_FALSE(Open(srv_->BaseURL("ssh-proxy"), ca()));
}

// ---------------------------------------------------------------- upgrade

TEST_F(SimTest, UpgradePushAsTheAgentSeesIt) {
  // With parts of 65536 bytes this makes three: 65536 + 65536 + 18928 = 150000. The last part is
  // short, which also tests the remainder.
  const std::string file = Pattern(150000, 3);
  struct Case {
    std::string name;
    std::function<void(serversim::UpgradeOptions&)> set;
    std::string refuse;  // the double's answer
    // The number of parts that the agent receives before the push ends. A faulty part is still
    // sent and counted, and nothing follows it: the wrong ID in part 2 gives 2, and the error in
    // part 1 gives 1. A foreign message before part 2 ends the push after 1.
    int wantParts;
  };
  const std::vector<Case> cases{
      {"accepted", [](auto&) {}, "", 3},
      {"refused", [](auto&) {}, "Invalid CPU architecture aarch64, RPM for x86_64 required. Upgrade aborted.", 0},
      {"corrupt hash", [](auto& o) { o.corruptHash = true; }, "", 3},
      {"wrong upload id in part 2", [](auto& o) { o.wrongUploadIDInPart = 2; }, "", 2},
      {"error in part 1", [](auto& o) { o.errorMsgInPart = 1; }, "", 1},
      {"foreign message before part 2", [](auto& o) { o.foreignMessageBeforePart = 2; }, "", 1},
      {"pause before the last part", [](auto& o) { o.pauseBeforeLast = Millis(2000); }, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctl, s] = connect();
    ASSERT_TRUE(s);
    serversim::UpgradeOptions o;
    o.data = file;
    o.partSize = 65536;
    o.arch = "aarch64";
    // Applied after the common settings, so a case can override them.
    c.set(o);
    auto fut = std::async(std::launch::async, [&] { return s->PushUpgradeBlocking(o); });
    auto m = ReadControl(ctl.trans);
    ASSERT_EQ(m.type, ep::MSG_UPGRADE_UPLOAD_REQUEST);
    ep::UpgradeUploadRequest offer;
    ASSERT_FALSE(Decode(m.payload, offer));
    EXPECT_EQ(offer.Version, 6u);
    EXPECT_EQ(offer.Filename, "orvane-extender.rpm");
    EXPECT_EQ(offer.Filesize, 150000);
    EXPECT_EQ(offer.Arch, "aarch64");
    EXPECT_EQ(offer.UploadID, "sim-upload-1");
    // Both sides are truth values: the hash must match the file exactly when the case did not ask
    // for a corrupt one.
    EXPECT_EQ(offer.Hash == sha256(file), !o.corruptHash) << offer.Hash;
    ep::UpgradeUploadResponse resp;
    resp.Filename = offer.Filename;
    // The answer repeats the offer's upload ID and filename; an empty ErrorMsg accepts the upload.
    resp.UploadID = offer.UploadID;
    resp.ErrorMsg = c.refuse;
    // Taken before the answer is sent, so that the pause before the last part lies fully inside
    // the measured time.
    const auto answeredAt = std::chrono::steady_clock::now();
    ASSERT_FALSE(Send(ctl.trans, ep::MSG_UPGRADE_UPLOAD_RESPONSE, resp));

    std::string assembled;
    std::chrono::steady_clock::time_point lastAt;
    // A refused offer expects no parts, so the loop is skipped and the silence check below does
    // the work.
    for (int i = 1; i <= c.wantParts; ++i) {
      auto p = ReadControl(ctl.trans);
      ASSERT_FALSE(p.err) << p.err.Text();
      lastAt = std::chrono::steady_clock::now();
      ASSERT_EQ(p.type, ep::MSG_UPGRADE_FILE_UPLOAD);
      ep::UpgradeFileUpload part;
      ASSERT_FALSE(Decode(p.payload, part));
      EXPECT_EQ(part.Version, 6u);
      EXPECT_EQ(part.PartNumber, static_cast<uint32_t>(i));
      EXPECT_EQ(part.TotalParts, 3u);
      EXPECT_EQ(part.LastMessage, i == 3);
      EXPECT_EQ(part.Filesize, 150000);
      EXPECT_EQ(part.Filename, "orvane-extender.rpm");
      // Holds for good and faulty parts alike: the ID may differ only in the part named by the
      // case. The error text is checked in the same way.
      EXPECT_EQ(part.UploadID == offer.UploadID, o.wrongUploadIDInPart != i);
      EXPECT_EQ(part.ErrorMsg.empty(), o.errorMsgInPart != i);
      assembled += std::string(part.Data.View());
    }
    // A push that was cut short holds only the beginning of the file, so the contents are compared
    // for complete pushes only.
    if (c.wantParts == 3) EXPECT_EQ(assembled, file);
    // the last part comes after the pause, the others at once: "at once" is
    // a wide bound (a busy machine), still well below the pause case's 2 s
    if (o.pauseBeforeLast > Millis(0)) {
      EXPECT_GE(lastAt - answeredAt, o.pauseBeforeLast);
    } else if (c.wantParts == 3) {
      EXPECT_LT(lastAt - answeredAt, Millis(1500));
    }
    // The foreign message has to be read here, or the check for silence would find it.
    if (o.foreignMessageBeforePart) EXPECT_EQ(ReadControl(ctl.trans).type, o.foreignType);
    // nothing more follows
    EXPECT_TRUE(ReadControl(ctl.trans, Millis(200)).err);
    auto r = fut.get();
    // Faults that the options asked for do not count as a failure of the push, so err stays empty
    // in all the cases, even when the agent refused.
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.response.ErrorMsg, c.refuse);
    // The sender's count must agree with what the agent received; the foreign message is not
    // counted as a part.
    EXPECT_EQ(r.partsSent, c.wantParts);
  }
}

// The agent never answers the offer, so the call may run on the test thread and must return by its
// own time limit, with err set and answered false.
TEST_F(SimTest, UpgradeWithoutResponseEndsInTime) {
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  serversim::UpgradeOptions o;
  o.data = "x";
  o.responseTimeout = Millis(300);
  auto r = s->PushUpgradeBlocking(o);
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.err.Text(), "no upgrade upload response within 300ms");
}

// ---------------------------------------------------------------- bridge

TEST_F(SimTest, BridgeRelaysClientsThroughTheAgent) {
  TcpTarget echo;
  auto [ctl, s] = connect();
  ASSERT_TRUE(s);
  // From here on the double reads the control connection on its own and answers the dials, so the
  // test must not read from ctl.trans itself.
  DialServer agent(ctl.trans, srv_->BaseURL("ssh-proxy"), ca(), "cid", "sec");
  auto b = srv_->BridgeTCP(s, echo.Address());
  ASSERT_TRUE(b) << b.error().Text();
  const int port = (*b)->Port();
  std::vector<std::future<std::pair<bool, bool>>> clients;
  for (unsigned i = 0; i < 4; ++i) {
    clients.push_back(std::async(std::launch::async, [port, i] {
      // Length and content differ from client to client (300000, 301000, 302000 and 303000 bytes),
      // so a stream that is mixed up with another or cut short does not compare equal.
      const std::string data = Pattern(300000 + i * 1000, i);
      bool ok = false;
      const std::string got = TcpRoundTrip(port, data, &ok);
      // The two results are kept apart: ok tells whether the connection ended properly, the other
      // whether the echo was complete.
      return std::make_pair(ok, got == data);
    }));
  }
  for (auto& c : clients) {
    auto [ok, same] = c.get();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(same);
  }
  EXPECT_EQ((*b)->Accepted(), 4);
  // One dial for each accepted client, so connections are neither shared nor dialled twice.
  EXPECT_EQ(agent.Dials(), 4);
  EXPECT_EQ((*b)->FailedDials(), 0);

  // a target that refuses: the client is closed, the dial status kept
  const int closedPort = testsupport::FreePort();
  auto b2 = srv_->BridgeTCP(s, "127.0.0.1:" + std::to_string(closedPort));
  ASSERT_TRUE(b2);
  bool ok = false;
  // The bridge has accepted the client before the dial fails, so the client sees a connection that
  // ends without data.
  EXPECT_EQ(TcpRoundTrip((*b2)->Port(), "lost", &ok), "");
  EXPECT_EQ((*b2)->FailedDials(), 1);
  // The text comes from the double's real attempt to connect and has passed through the dial reply
  // to the bridge.
  EXPECT_NE((*b2)->LastDialStatus().find("connection refused"), std::string::npos) << (*b2)->LastDialStatus();
}

// This bridge is bound to a service name instead of a session and picks the session when a client
// connects. It can therefore be started before there is an agent, and it outlives the agents that
// come and go.
TEST_F(SimTest, ServiceBridgeFollowsTheNewestSession) {
  TcpTarget echo;
  auto b = srv_->BridgeTCPService("rdp-proxy", echo.Address());
  ASSERT_TRUE(b);
  // no session yet
  EXPECT_EQ(TcpRoundTrip((*b)->Port(), "x"), "");
  // Without a session there is no dial to send, so the status is the bridge's own text.
  EXPECT_EQ((*b)->LastDialStatus(), "no live agent session");
  {
    auto [ctl, s] = connect("rdp-proxy");
    DialServer agent(ctl.trans, srv_->BaseURL("rdp-proxy"), ca(), "cid", "sec");
    ASSERT_TRUE(s);
    // The first agent and its connection are released when this block ends, so the next client
    // depends on the session made after it.
    EXPECT_EQ(TcpRoundTrip((*b)->Port(), "first"), "first");
  }
  auto [ctl2, s2] = connect("rdp-proxy");
  DialServer agent2(ctl2.trans, srv_->BaseURL("rdp-proxy"), ca(), "cid", "sec");
  EXPECT_EQ(TcpRoundTrip((*b)->Port(), "second"), "second");
  // The new double served the second client itself: its count starts at zero and does not include
  // the first agent's dial.
  EXPECT_EQ(agent2.Dials(), 1);
}

}  // namespace
}  // namespace orv::simtest
