// The listener of the simulated server: TLS, HTTPS GETs (status URL behind
// the load balancer, CA list, CRLs, served bytes), control and data
// WebSocket upgrades with the (target) registration exchange.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/timefmt.hpp"
#include "netx/dial.hpp"
#include "netx/http.hpp"
#include "server-sim/internal.hpp"
#include "server-sim/pki.hpp"

namespace orv::serversim {
namespace ep = extender_protocol;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;

// Start gives each of these a default path unless the options set one. The list is built on the
// first call and lives until the program ends, so the reference stays valid.
const std::vector<std::string>& KnownServices() {
  static const std::vector<std::string> s{"extender-service", "ssh-proxy", "ssh-mitm", "rdp-proxy", "rdp-mitm"};
  return s;
}

namespace {

// Cookie header pairs in order ("a=1; b=2").
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(const std::string& header) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // An empty header runs the loop once and adds nothing; after the last item `pos` is past the end
  // and the loop stops.
  while (pos <= header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(pos, end - pos);
    const size_t b = item.find_first_not_of(" \t");
    const size_t e = item.find_last_not_of(" \t");
    item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
    const size_t eq = item.find('=');
    // The first '=' splits the pair and later ones belong to the value: "a=1;; b=x=y" gives ("a",
    // "1") and ("b", "x=y"). Items without '=' or without a name are dropped.
    if (eq != std::string::npos && eq > 0) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

// Both constants are matched against the end of a path, so whatever service prefix precedes them
// is accepted.
const std::string kCAListSuffix = "/authorizer/api/v1/extender/cas";
const std::string kStatusSuffix = "/api/v1/status";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string pctDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hexadecimal digits after the '%': "%2F" gives 2 * 16 + 15 = 47, a slash.
    // Anything else, such as "%zz" or a trailing "%4", is copied as it stands. A '+' is not turned
    // into a space.
    if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Answer text(int status, std::string body) {
  return Answer{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// Reads and drops control messages until the connection fails (bounded by
// `timeout` when not zero), then closes it.
awaitable<void> drainAndClose(std::shared_ptr<extenderutil::ExtenderTransport> t, Millis timeout) {
  // The deadline is set once for the whole loop, so a peer that keeps sending can't extend it.
  // Without one, the loop lasts until the peer leaves or something else closes the transport, as
  // stop() does for held ones.
  if (timeout > Millis(0)) co_await t->SetReadDeadline(platform::Mono() + timeout);
  for (;;) {
    auto m = co_await t->ReadControlMessage();
    if (m.err) break;
  }
  (void)co_await t->Close();  // ending: a failed close changes nothing
}

}  // namespace

// ---------------------------------------------------------------- load balancer

std::string ServerImpl::cookieValueLocked(size_t idx) const {
  // The caller holds `mu` and passes a valid index. An instance "app1" with no cookie value of its
  // own gets "lb-app1".
  const auto& in = lb.instances[idx];
  return in.cookieValue.empty() ? "lb-" + in.appID : in.cookieValue;
}

// Chooses an instance for a request. A cookie that names one wins and leaves the rotation where it
// is; otherwise the next turn decides. The caller holds `mu` and must have checked that there are
// instances, since the turn is taken modulo their number.
size_t ServerImpl::pickInstanceLocked(const std::string& cookieHeader, bool& known, size_t& turn) {
  known = false;
  const size_t n = lb.instances.size();
  if (!lb.cookieName.empty()) {
    for (const auto& [name, value] : ParseCookieHeader(cookieHeader)) {
      if (name != lb.cookieName) continue;
      for (size_t i = 0; i < n; ++i) {
        // Values issued by earlier refreshes stay valid next to the base value, so a client that
        // returns an older cookie still reaches its instance. `refreshed` must have one entry per
        // instance.
        const auto& more = refreshed[i];
        if (value == cookieValueLocked(i) || std::find(more.begin(), more.end(), value) != more.end()) {
          known = true;
          return i;
        }
      }
    }
  }
  // With two instances and no sequence, turns 0, 1, 2 pick 0, 1, 0. A sequence {0, 0, 1} picks 0,
  // 0, 1 and starts over. The last modulo brings an entry beyond the list back into range: 5
  // becomes 1.
  size_t idx = lb.sequence.empty() ? turn % n : lb.sequence[turn % lb.sequence.size()] % n;
  ++turn;
  return idx;
}

ServerImpl::Pick ServerImpl::pickLocked(const std::string& cookieHeader, size_t& turn, bool refresh) {
  bool known = false;
  Pick p;
  p.idx = pickInstanceLocked(cookieHeader, known, turn);
  // A cookie goes out when the client showed no usable one, or when the caller wants it renewed.
  if (!lb.cookieName.empty() && (!known || refresh)) {
    std::string value = cookieValueLocked(p.idx);
    // Only a known client gets a new value: with the counter reaching 3, "lb-app1" becomes
    // "lb-app1-r3". It must be remembered, or the client's next request would count as unknown. A
    // new client gets the plain base value.
    if (known) {
      value += Sprintf("-r%d", ++refreshCounter);
      refreshed[p.idx].push_back(value);
    }
    p.setCookieValue = std::move(value);
  }
  return p;
}

// ---------------------------------------------------------------- dials

std::string ServerImpl::newDialID() {
  // A counter of 7 gives "sim-7". The counter is shared by all connections and so changes under
  // the lock; callers must not hold `mu`.
  std::lock_guard lk(mu);
  return Sprintf("sim-%d", nextDialID++);
}

// Stores the agent's answer to a dial and wakes whoever waits for it. The first reply counts; a
// second one, or one for an ID that is no longer pending, is logged and dropped. Takes `mu`, so it
// must be called without it.
void ServerImpl::completeDial(const std::string& id, int replyType, std::string status, bool fileTransfer, Error err) {
  std::lock_guard lk(mu);
  auto it = pending.find(id);
  if (it == pending.end()) {
    logging::Warningf("server-sim: dial reply for unknown connection %s (status %q)", id, status);
    return;
  }
  auto& pd = *it->second;
  if (pd.replied) {
    logging::Warningf("server-sim: second dial reply for %s (status %q)", id, status);
    return;
  }
  pd.replied = true;
  pd.replyType = replyType;
  pd.status = std::move(status);
  pd.fileTransfer = fileTransfer;
  // Assigned only when there is an error, so that a success doesn't wipe one already recorded,
  // such as the one stop() sets.
  if (err) pd.err = err;
  pd.waiters.NotifyAll();
}

// ---------------------------------------------------------------- connections

awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::string what, std::function<bool()> stopped,
                           std::function<void(tcp::socket, Strand)> serve) {
  for (;;) {
    // The executor is chosen before accepting because the new socket is bound to it; the
    // connection's coroutine then runs on the same strand.
    Strand s = platform::NextExecutor();
    auto [ec, sock] = co_await acceptor.async_accept(s, use_nothrow);
    if (ec) {
      // The two codes are what a closed acceptor reports; the flag covers other errors that arrive
      // during a stop.
      if (stopped() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      logging::Errorf("%s: %s", what, netx::ErrorText(ec));
      // Errors such as running out of file descriptors can last a while. The pause keeps the loop
      // from spinning and flooding the log, and then it tries again.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(use_nothrow);
      continue;
    }
    // small answers (the 101, registration replies) must not wait for a delayed ACK
    boost::system::error_code nd;
    // The error is ignored: without the option the connection still works, only with more delay.
    sock.set_option(tcp::no_delay(true), nd);
    serve(std::move(sock), std::move(s));
  }
}

awaitable<void> ServerImpl::acceptLoop() {
  // The coroutine and both callbacks hold a reference, so the object outlives a Server that is
  // destroyed while an accept is pending.
  auto self = shared_from_this();
  co_await AcceptLoop(
      acceptor, "server-sim: accept",
      [self] {
        std::lock_guard lk(self->mu);
        return self->stopped;
      },
      [self](tcp::socket sock, Strand s) {
        // The lambda owns the socket until handleConn takes it. It is mutable because moving the
        // socket out changes the capture.
        asio::co_spawn(
            s, [self, s, sock = std::move(sock)]() mutable { return self->handleConn(std::move(sock), s); },
            orv::detached);
      });
}

// Answers a plain request by the first rule that fits: bytes set with ServeBytes (for any method),
// 405 for other methods than GET, the status, the CA list, the CRL, then 404. Served bytes can
// thus replace a built-in answer.
Answer ServerImpl::answerHttp(const netx::HttpRequest& req, const std::string& path) {
  const std::string cookie(req.base()[http::field::cookie]);
  // Filled under the lock and used after it, so that parsing certificates and signing the CRL
  // don't hold up other connections.
  std::vector<std::pair<std::string, std::string>> cas;
  std::vector<std::string> rev;
  {
    std::lock_guard lk(mu);
    auto it = served.find(path);
    if (it != served.end()) {
      Answer a{it->second.status, {{"Content-Type", it->second.type}}, it->second.body};
      a.headers.insert(a.headers.end(), it->second.headers.begin(), it->second.headers.end());
      return a;
    }
    if (req.method() != http::verb::get) return text(405, "405 method not allowed\n");
    // The length test demands something ahead of the suffix, so the bare suffix is not a status
    // URL.
    if (path.ends_with(kStatusSuffix) && path.size() > kStatusSuffix.size()) {
      // After FailStatusRequests(503, 2) two requests get 503 and the third is answered normally.
      // Failed ones return before the pick and so use up no turn.
      if (failCount > 0) {
        --failCount;
        return text(failStatus, netx::StatusText(failStatus) + "\n");
      }
      if (lb.instances.empty()) return text(503, "no instances\n");
      const Pick pick = pickLocked(cookie, statusTurn, lb.refreshOnVerify);
      json j = {{"version", lb.version},
                {"status", "ok"},
                {"status_message", ""},
                {"status_details", json::array()},
                {"app_id", lb.instances[pick.idx].appID}};
      Answer a{200, {{"Content-Type", "application/json"}}, j.dump()};
      // Each cookie gets a header line of its own, the extra ones ahead of the load balancer's.
      for (const auto& c : lb.extraCookies) a.headers.emplace_back("Set-Cookie", c + "; Path=/");
      if (pick.setCookieValue) {
        a.headers.emplace_back("Set-Cookie", lb.cookieName + "=" + *pick.setCookieValue + "; Path=/");
      }
      return a;
    }
    // The server's own CA comes first in the list, followed by the added ones in their order.
    cas.emplace_back(opts.caID, opts.pki.caCertPEM);
    for (const auto& c : listedCAs) cas.push_back(c);
    rev = revoked;
  }
  if (path.ends_with(kCAListSuffix)) {
    json arr = json::array();
    for (const auto& [caID, pem] : cas) {
      auto der = pki::CertDER(pem);
      auto info = pki::CertKeyInfo(pem);
      // A CA whose PEM can't be parsed is left out, and the others are still listed.
      if (!der || !info) continue;
      arr.push_back({{"id", caID},
                     {"group_id", "server-sim"},
                     {"type", info->type},
                     {"size", info->bits},
                     {"public_key", info->spkiBase64},
                     {"comment", "server-sim CA " + caID},
                     {"public_key_string", info->publicPEM},
                     {"x509_certificate", pki::Base64(*der)}});
    }
    return Answer{200, {{"Content-Type", "application/json"}}, arr.dump()};
  }
  const std::string crlSuffix = kCAListSuffix + "/" + opts.caID + "/crl";
  if (path.ends_with(crlSuffix)) {
    // Built anew for each request, so a serial revoked in the meantime is in the next download.
    auto crl = pki::MakeCRL(opts.pki, rev);
    if (!crl) return text(500, crl.error().Text() + "\n");
    return Answer{200, {{"Content-Type", "application/pkix-crl"}}, *crl};
  }
  return text(404, "404 page not found\n");
}

// Serves one connection from the TLS handshake to its end. Plain requests are answered in a loop
// for as long as the client keeps the connection alive; an upgrade leaves the loop for good and
// hands the stream to the transfer, data or control handler.
awaitable<void> ServerImpl::handleConn(tcp::socket sock, Strand strand) {
  auto self = shared_from_this();
  const std::string remote = netx::RemoteAddrText(sock);
  // The WebSocket stream is created up front, and handshake and plain HTTP run on the TLS layer
  // inside it, so an upgrade can go on with the same stream.
  auto ws = std::make_unique<netx::WsStream>(std::move(sock), *tls);
  auto hs = co_await Within(ws->next_layer().async_handshake(asio::ssl::stream_base::server, use_nothrow),
                            opts.handshakeTimeout);
  // An empty result means that the time ran out, which is treated like any other handshake error.
  const boost::system::error_code hec = hs ? std::get<0>(*hs) : asio::error::timed_out;
  if (hec) {
    logging::Debugf("server-sim: TLS handshake with %s failed: %s", remote, netx::ErrorText(hec));
    co_return;
  }
  {
    std::lock_guard lk(mu);
    ++tlsHandshakes;
  }
  // Lives across requests, because one read may already bring in bytes of the next request.
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    auto read = co_await Within(netx::ReadRequest(ws->next_layer(), buf), opts.handshakeTimeout);
    if (!read || !*read) {
      // Counts only clients that finish the handshake and then send no complete request. The end
      // of a kept-alive connection after an answer is normal and not counted.
      if (first) {
        std::lock_guard lk(mu);
        ++endedWithoutRequest;
      }
      break;
    }
    auto& req = *read;
    const std::string target(req->target());
    // For "/ssh-proxy/a%2Fb?x=1" the raw path is "/ssh-proxy/a%2Fb" and the decoded one
    // "/ssh-proxy/a/b". Both are needed: the raw one shows where the segments end, the decoded one
    // serves for comparing and counting.
    const std::string rawPath = target.substr(0, target.find('?'));
    const std::string path = pctDecode(rawPath);
    {
      std::lock_guard lk(mu);
      // Upgrades are counted too, since this comes before the branch.
      ++counts[path];
    }

    if (beast::websocket::is_upgrade(*req)) {
      const std::string cookie(req->base()[http::field::cookie]);
      // control: the service's path; data: the service's path, "/", the escaped ID
      std::string service, id;
      bool data = false;
      for (const auto& [svc, p] : opts.servicePaths) {
        if (path == p) {
          service = svc;
          break;
        }
        // Matched on the raw path, so that an escaped slash stays part of the ID:
        // "/ssh-proxy/a%2Fb" is the data connection "a/b", while "/ssh-proxy/a/b" has one segment
        // too many and doesn't match.
        if (rawPath.size() > p.size() + 1 && rawPath.compare(0, p.size() + 1, p + "/") == 0 &&
            rawPath.find('/', p.size() + 1) == std::string::npos) {
          service = svc;
          id = pctDecode(rawPath.substr(p.size() + 1));
          data = true;
          break;
        }
      }
      // transfers: the service's path, "/fileupload/" or "/filedownload/", two escaped segments
      std::string transferKey;
      for (const auto& [svc, p] : opts.servicePaths) {
        // A control or data match above takes precedence, and once a transfer is found the
        // remaining services are skipped.
        if (!service.empty()) break;
        for (const std::string kind : {"fileupload", "filedownload"}) {
          const std::string pre = p + "/" + kind + "/";
          if (rawPath.compare(0, pre.size(), pre) != 0) continue;
          const std::string rest = rawPath.substr(pre.size());
          const size_t slash = rest.find('/');
          // Both segments must be non-empty and no third may follow: "s%201/f" after
          // "/fileupload/" gives the key "fileupload/s 1/f", while "s", "/f", "s/" and "s/f/g" are
          // passed over.
          if (slash == 0 || slash == std::string::npos || slash + 1 >= rest.size() ||
              rest.find('/', slash + 1) != std::string::npos) {
            continue;
          }
          service = svc;
          transferKey = kind + "/" + pctDecode(rest.substr(0, slash)) + "/" + pctDecode(rest.substr(slash + 1));
        }
      }
      // An unknown path is refused with a plain HTTP answer before any WebSocket handshake, and
      // the connection ends.
      if (service.empty()) {
        http::response<http::string_body> res{http::status::not_found, req->version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "404 page not found\n";
        res.keep_alive(false);
        res.prepare_payload();
        (void)co_await Within(http::async_write(ws->next_layer(), res, use_nothrow), opts.handshakeTimeout);
        break;
      }
      netx::HttpHeaders respHeaders;
      std::string instance, setCookie;
      // Data connections skip the load balancer: they belong to a dial and not to an instance. The
      // other upgrades use a turn counter separate from that of the status requests, so status
      // checks don't shift their rotation.
      if (!data) {
        std::lock_guard lk(mu);
        if (!lb.instances.empty()) {
          const Pick pick = pickLocked(cookie, upgradeTurn, lb.refreshOnUpgrade);
          instance = lb.instances[pick.idx].appID;
          if (pick.setCookieValue) {
            setCookie = lb.cookieName + "=" + *pick.setCookieValue;
            respHeaders.emplace_back("Set-Cookie", setCookie + "; Path=/");
          }
        }
      }
      // The cookie must be chosen before this call, since it travels in the headers of the upgrade
      // response.
      if (Error e = co_await netx::AcceptWebSocket(*ws, *req, respHeaders)) {
        logging::Errorf("server-sim: %s from %s: %v", path, remote, e);
        co_return;
      }
      // From here the handler owns the stream and `ws` is null, so the function must return and
      // not break to the closing lines after the loop, which use it.
      if (!transferKey.empty()) {
        co_await serveTransfer(std::move(ws), strand, transferKey, remote);
      } else if (data) {
        co_await serveData(std::move(ws), strand, service, id, remote, cookie);
      } else {
        co_await serveControl(std::move(ws), strand, service, remote, cookie, instance, setCookie);
      }
      co_return;
    }

    // a plain HTTPS request
    CaptureRequest(port, *req);
    Answer a = answerHttp(*req, path);
    http::response<http::string_body> res{static_cast<http::status>(a.status), req->version()};
    {
      std::lock_guard lk(mu);
      // The offset shifts only the date that clients are told, which makes the server's clock look
      // wrong to them.
      res.set(http::field::date, misc::FormatHTTPDate(std::chrono::system_clock::now() + clockOffset));
    }
    // insert() and not set(), because several Set-Cookie headers may be present and set() would
    // keep just the last one.
    for (const auto& [k, v] : a.headers) res.insert(k, v);
    res.body() = std::move(a.body);
    res.keep_alive(req->keep_alive());
    res.prepare_payload();
    auto wr = co_await Within(http::async_write(ws->next_layer(), res, use_nothrow), opts.handshakeTimeout);
    // Goes on only after a complete write on a connection that stays alive; a timeout or an error
    // ends it.
    if (!wr || std::get<0>(*wr) || !res.keep_alive()) break;
  }
  ws->next_layer().ShutdownNow();
  ws->next_layer().CloseSocket();
}

// Runs a control connection: read the registration, pick the policy, build the reply, create the
// session, record the outcome, send the reply, then read until the connection ends. Each way out
// records one outcome through `finish`.
awaitable<void> ServerImpl::serveControl(netx::WsStreamPtr ws, Strand strand, std::string service, std::string remote,
                                         std::string cookie, std::string instance, std::string setCookie) {
  auto self = shared_from_this();
  // The transport takes over the stream, so this pointer is good only as long as `trans` lives.
  netx::WsStream* raw = ws.get();
  auto trans = std::make_shared<extenderutil::ExtenderTransport>(std::move(ws), strand, remote);
  RegistrationRecord rec;
  rec.service = service;
  rec.instance = instance;
  rec.cookie = cookie;
  // Takes `mu`, so it must not be called with the lock held. The notification wakes those waiting
  // for registrations and also those waiting for sessions.
  auto finish = [&](std::string outcome) {
    rec.outcome = std::move(outcome);
    logging::Infof("server-sim: registration on %s from %s: %s", service, remote, rec.outcome);
    std::lock_guard lk(mu);
    registrations.push_back(rec);
    waiters.NotifyAll();
  };

  // The deadline covers only the first message. It is lifted afterwards, because a registered
  // agent may stay silent for long.
  co_await trans->SetReadDeadline(platform::Mono() + opts.registrationTimeout);
  auto m = co_await trans->ReadControlMessage();
  co_await trans->SetReadDeadline(platform::Deadline{});
  if (m.err) {
    finish(Sprintf("no registration: %v", m.err));
    (void)co_await trans->Close();  // ending: a failed close changes nothing
    co_return;
  }
  if (m.type != ep::MSG_REGISTER) {
    finish(Sprintf("unexpected message %s instead of the registration", ep::MessageName(m.type)));
    (void)co_await trans->Close();  // ending: a failed close changes nothing
    co_return;
  }
  ep::RegistrationRequest_v4 req;
  if (Error e = secsh::Unmarshal(m.payload, req)) {
    finish(Sprintf("undecodable registration: %v", e));
    (void)co_await trans->Close();  // ending: a failed close changes nothing
    co_return;
  }
  if (!ep::VersionAccepted(req)) {
    finish(Sprintf("registration with version %d", req.Version));
    (void)co_await trans->Close();  // ending: a failed close changes nothing
    co_return;
  }
  // The record gets the request only once it has been decoded and its version accepted; earlier
  // failures leave it without one.
  rec.request = req;
  rec.decoded = true;

  RegistrationPolicy pol;
  {
    std::lock_guard lk(mu);
    pol = regPolicy;
    // The first queued policy that fits this service is used once and removed; others keep their
    // place. With entries for "rdp-proxy" and for any service, an "ssh-proxy" registration takes
    // the second. The copy comes before the erase, which invalidates the iterator.
    for (auto it = regQueue.begin(); it != regQueue.end(); ++it) {
      if (it->onlyService.empty() || it->onlyService == service) {
        pol = *it;
        regQueue.erase(it);
        break;
      }
    }
  }
  if (pol.neverAnswer) {
    finish("not answered (policy)");
    co_await hold(trans);
    co_return;
  }
  if (pol.closeCode != 0) {
    finish(Sprintf("closed with code %d (policy)", pol.closeCode));
    bool closing = false;
    co_await CloseWebSocket(trans, raw, &closing, pol.closeCode);
    co_return;
  }

  ep::RegistrationReply rep;
  rep.Version = pol.replyVersion;
  // An empty client ID in the policy accepts whatever credentials the agent sends; otherwise both
  // ID and secret must match.
  bool ok = !pol.refuse &&
            (pol.clientID.empty() || (req.ClientID == pol.clientID && req.ClientSecret == pol.clientSecret));
  std::string issuedPEM;
  if (!ok) {
    rep.Message = pol.refusalMessage;
  } else {
    rep.Success = true;
    rep.Subnets = pol.subnets;
    if (!req.CSR.empty() && pol.issueCertificates) {
      // Key work is slow, so it runs away from the connection's strand. The inputs are copied into
      // the lambda, which then shares nothing with other threads.
      auto signedCert = co_await platform::RunBlocking(
          [pk = opts.pki, csr = req.CSR, dps = pol.crlDistributionPoints] { return pki::SignCSR(pk, csr, dps); });
      if (!signedCert) {
        // A failed signing turns the acceptance into a refusal, so the subnets set above have to
        // be taken back.
        ok = false;
        rep.Success = false;
        rep.Subnets.clear();
        rep.Message = Sprintf("Certificate request refused: %v", signedCert.error());
      } else {
        issuedPEM = signedCert->pem;
        rep.Cert = signedCert->pem;
        rep.CA = opts.pki.caCertPEM;
        std::lock_guard lk(mu);
        issued.push_back(IssuedCert{signedCert->serialHex, signedCert->subject, signedCert->pem, service});
      }
    }
  }
  // Pads the message until the encoded reply has exactly the wanted size: a base of 120 bytes and
  // a target of 1000 add 880 characters. This counts on each character adding one byte to the
  // encoding. A reply that is already larger is sent as it is, with a warning.
  if (pol.replyPayloadSize > 0) {
    auto base = secsh::Marshal(rep);
    if (base && base->size() <= pol.replyPayloadSize) {
      rep.Message += std::string(pol.replyPayloadSize - base->size(), 'p');
    } else {
      logging::Warningf("server-sim: a reply of %d bytes cannot be made smaller than %d", pol.replyPayloadSize,
                        base ? base->size() : 0);
    }
  }
  auto payload = secsh::Marshal(rep);
  if (!payload) {
    finish(Sprintf("cannot encode the reply: %v", payload.error()));
    (void)co_await trans->Close();  // ending: a failed close changes nothing
    co_return;
  }
  // Correct credentials are not enough: with another reply type or version injected by the policy,
  // the agent can't treat the answer as an acceptance, so no session is made.
  const bool accepted = ok && pol.replyType == ep::MSG_REGISTER_REPLY &&
                        pol.replyVersion == ep::RegistrationReply::kVersion;
  rec.accepted = accepted;
  // An accepted connection is a session before the agent reads the reply,
  // so that whoever waits for it can dial at once.
  std::shared_ptr<AgentSession> session;
  if (accepted) {
    AgentSession::Init init;
    init.server = self;
    init.service = service;
    init.instance = instance;
    init.cookie = cookie;
    init.setCookie = setCookie;
    init.issuedCert = issuedPEM;
    init.remoteAddr = remote;
    init.reg = req;
    init.trans = trans;
    init.raw = raw;
    std::lock_guard lk(mu);
    // Checked under the same lock that adds the session: either stop() finds it in the list and
    // closes it, or it is not created and the connection is closed further down.
    if (!stopped) {
      init.id = nextSessionID++;
      session = std::make_shared<AgentSession>(std::move(init));
      sessions.push_back(session);
    }
  }
  // Has to follow the insertion above, which doesn't notify by itself: the wake-up for a new
  // session comes from here.
  finish(accepted ? "accepted" : ok ? "answered with an injected fault" : rep.Message);
  if (Error e = co_await trans->WriteControlMessage(static_cast<uint8_t>(pol.replyType), payload->View())) {
    logging::Errorf("server-sim: registration on %s from %s: sending the reply failed: %v", service, remote, e);
    if (session) {
      co_await session->readLoop();  // fails at once and marks the session closed
    } else {
      (void)co_await trans->Close();  // ending: a failed close changes nothing
    }
    co_return;
  }
  if (!accepted) {
    // Gives the agent time to read the answer and hang up before this side closes.
    co_await drainAndClose(trans, opts.registrationTimeout);
    co_return;
  }
  if (!session) {
    (void)co_await trans->Close();  // ending: a failed close changes nothing
    co_return;
  }
  logging::Infof("server-sim: session %d: %s agent %q (client %s, version %s) on instance %s", session->ID(), service,
                 req.Hostname, req.ClientID, req.ClientVersion, instance);
  // Stays here for the life of the session, whose messages are read by this coroutine.
  co_await session->readLoop();
}

// Runs a data connection up to its handover: check the target registration, answer it, then attach
// the connection to the dial that waits under the same ID. The reply goes out before the dial is
// looked up, so an unknown ID is still answered first and closed afterwards.
awaitable<void> ServerImpl::serveData(netx::WsStreamPtr ws, Strand strand, std::string service, std::string id,
                                      std::string remote, std::string cookie) {
  auto self = shared_from_this();
  netx::WsStream* raw = ws.get();
  auto trans = std::make_shared<extenderutil::ExtenderTransport>(std::move(ws), strand, remote);
  co_await trans->SetReadDeadline(platform::Mono() + opts.registrationTimeout);
  auto m = co_await trans->ReadControlMessage();
  co_await trans->SetReadDeadline(platform::Deadline{});
  ep::TargetRegistrationRequest req;
  Error bad;
  // The checks form one chain, so the first that fails supplies the reason and the later ones,
  // which rely on it, are not run.
  if (m.err) {
    bad = Errorf("no target registration: %v", m.err);
  } else if (m.type != ep::MSG_TARGET_REGISTER) {
    bad = Errorf("unexpected message %s instead of the target registration", ep::MessageName(m.type));
  } else if (Error e = secsh::Unmarshal(m.payload, req)) {
    bad = Errorf("undecodable target registration: %v", e);
  } else if (!ep::VersionAccepted(req)) {
    bad = Errorf("target registration with version %d", req.Version);
  }
  if (bad) {
    logging::Errorf("server-sim: data connection %s: %v", id, bad);
    (void)co_await trans->Close();  // ending: a failed close changes nothing
    co_return;
  }
  TargetRegistrationPolicy tp;
  RegistrationPolicy creds;
  {
    std::lock_guard lk(mu);
    tp = targetPolicy;
    // Credentials are compared with the standing registration policy; queued ones play no part
    // here.
    creds = regPolicy;
  }
  if (tp.neverAnswer) {
    co_await hold(trans);
    co_return;
  }
  // The credentials matter only when the target policy asks for the check and the registration
  // policy names a client.
  const bool ok = !tp.refuse && (!tp.checkCredentials || creds.clientID.empty() ||
                                 (req.ClientID == creds.clientID && req.ClientSecret == creds.clientSecret));
  ep::TargetRegistrationReply rep;
  rep.Success = ok;
  if (!ok) rep.Message = tp.refusalMessage;
  auto payload = secsh::Marshal(rep);
  Error we = payload ? co_await trans->WriteControlMessage(ep::MSG_TARGET_REGISTER_REPLY, payload->View())
                     : payload.error();
  // Both a failed send and a refusal end here, but only the first is logged as an error.
  if (we || !ok) {
    if (we) logging::Errorf("server-sim: data connection %s: sending the reply failed: %v", id, we);
    co_await drainAndClose(trans, opts.registrationTimeout);
    co_return;
  }
  DataConn::Init init;
  init.id = id;
  init.service = service;
  init.cookie = cookie;
  init.reg = req;
  init.trans = trans;
  init.raw = raw;
  auto conn = std::make_shared<DataConn>(std::move(init));
  bool handed = false;
  {
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    // The dial must still be open: no connection attached yet, no error such as a timeout or stop
    // recorded, the same service, and a running server. A second connection for the same ID
    // therefore counts as an orphan.
    if (it != pending.end() && !it->second->conn && !it->second->err && it->second->service == service && !stopped) {
      it->second->conn = conn;
      it->second->waiters.NotifyAll();
      handed = true;
      // Drops entries whose connection is gone, so the list doesn't grow with every dial.
      std::erase_if(dataConns, [](const std::weak_ptr<DataConn>& w) { return w.expired(); });
      dataConns.push_back(conn);
    } else {
      ++orphans;
    }
  }
  if (!handed) {
    logging::Warningf("server-sim: data connection %s on %s names no waiting dial; closing it", id, service);
    // Done after the lock is released, because a coroutine must not suspend while it holds the
    // mutex.
    co_await conn->Close(0);
  }
}

// Keeps a connection open without answering it. Listing it lets stop() close it later. If the
// server has already stopped, stop() has been through the list and won't come back, so a deadline
// of one millisecond ends the wait instead.
awaitable<void> ServerImpl::hold(std::shared_ptr<extenderutil::ExtenderTransport> t) {
  bool stopping;
  {
    std::lock_guard lk(mu);
    std::erase_if(held, [](const auto& w) { return w.expired(); });
    stopping = stopped;
    if (!stopping) held.push_back(t);
  }
  co_await drainAndClose(t, stopping ? Millis(1) : Millis(0));
}

// Ends everything once; a second call finds the flag set and returns, so the destructor may follow
// an explicit Stop. The closings are started but not awaited, so connections may still be winding
// down when this returns.
void ServerImpl::stop() {
  std::vector<std::shared_ptr<AgentSession>> ss;
  std::vector<std::shared_ptr<DataConn>> dcs;
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    stopped = true;
    // Sessions and data connections are gathered under the lock and closed after it, as their code
    // may need `mu` itself.
    ss = sessions;
    for (auto& w : dataConns) {
      if (auto d = w.lock()) dcs.push_back(d);
    }
    for (auto& [id, pd] : pending) {
      // An error that a dial already has is kept; the others get this one, so their waiters don't
      // wake to an empty result.
      if (!pd->err) pd->err = Error::New("the server has stopped");
      pd->waiters.NotifyAll();
    }
    // Taken out of the object so that the callbacks run at the end without the lock.
    stops.swap(onStop);
    for (auto& w : transferConns) {
      if (auto t = w.lock())
        asio::co_spawn(
            platform::IoExecutor(), [t] { return t->Close(); }, orv::detached);
    }
    for (auto& [key, pt] : transfers) pt->waiters.NotifyAll();
    for (auto& w : held) {
      if (auto t = w.lock())
        asio::co_spawn(
            platform::IoExecutor(), [t] { return t->Close(); }, orv::detached);
    }
    waiters.NotifyAll();
  }
  auto self = shared_from_this();
  // The acceptor is not thread-safe and the accept loop uses it on this strand, so it is closed
  // there too. The pending accept then fails with operation_aborted and the loop ends.
  asio::post(acceptStrand, [self] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
  });
  // (the lambdas keep the objects alive until their coroutines have run)
  for (auto& s : ss)
    asio::co_spawn(
        platform::IoExecutor(), [s] { return s->Close(1001); }, orv::detached);
  for (auto& d : dcs)
    asio::co_spawn(
        platform::IoExecutor(), [d] { return d->Close(0); }, orv::detached);
  for (auto& f : stops) f();
}

// ---------------------------------------------------------------- Server

Server::Server(std::shared_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
void Server::Stop() { impl_->stop(); }

// Does all that can fail before the accept loop is started, so on an error no coroutine is left
// and the half-built object simply goes away.
Result<std::unique_ptr<Server>> Server::Start(Options o) {
  auto impl = std::make_shared<ServerImpl>(platform::NextExecutor());
  if (o.pki.serverCertPEM.empty()) {
    auto p = GeneratePKI();
    if (!p) return p.error();
    o.pki = *p;
  }
  for (const auto& s : KnownServices()) {
    // A path given in the options is kept; "ssh-proxy" without one gets "/ssh-proxy".
    if (!o.servicePaths.count(s)) o.servicePaths[s] = "/" + s;
  }
  netx::TlsServerOptions to;
  to.certPEM = o.pki.serverCertPEM;
  to.keyPEM = o.pki.serverKeyPEM;
  auto tls = netx::MakeServerContext(to);
  if (!tls) return tls.error();
  impl->tls = *tls;

  // Searched from the right because an IPv6 address has colons of its own: "[::1]:0" splits into
  // "[::1]" and "0", and the brackets are then removed.
  const size_t colon = o.listen.rfind(':');
  if (colon == std::string::npos) return Errorf("listen %s: missing port", o.listen);
  std::string host = o.listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (ec) return Errorf("listen %s: bad address", o.listen);
  const std::string portText = o.listen.substr(colon + 1);
  char* end = nullptr;
  const unsigned long portNum = std::strtoul(portText.c_str(), &end, 10);
  // The end pointer rejects trailing text such as "80x", and the range check must come before the
  // cast to 16 bits, where 65536 would turn into 0.
  if (portText.empty() || *end != '\0' || portNum > 65535) return Errorf("listen %s: bad port", o.listen);
  const tcp::endpoint ep(addr, static_cast<uint16_t>(portNum));
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` still holds the first error at the
  // end.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp %s: %s", o.listen, netx::ErrorText(ec));
  // Port 0 lets the system choose, so the real number is read back from the socket.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  // Must be in place before the accept loop starts: connections read the options without taking
  // the lock.
  impl->opts = std::move(o);
  // Gives the initial load balancer one list of refreshed values per instance, which
  // pickInstanceLocked indexes.
  impl->refreshed.resize(impl->lb.instances.size());
  asio::co_spawn(
      impl->acceptStrand, [impl] { return impl->acceptLoop(); }, orv::detached);
  logging::Infof("server-sim: listening on 127.0.0.1:%d", impl->port);
  return std::unique_ptr<Server>(new Server(impl));
}

uint16_t Server::Port() const { return impl_->port; }
std::string Server::PublicURL() const { return Sprintf("https://127.0.0.1:%d", impl_->port); }
std::string Server::BaseURL(const std::string& service) const {
  auto it = impl_->opts.servicePaths.find(service);
  // A service without a configured path gets the default form, which no upgrade may match.
  return Sprintf("wss://127.0.0.1:%d%s", impl_->port,
                 it != impl_->opts.servicePaths.end() ? it->second : "/" + service);
}
// Uses the service's name and not its configured path; answerHttp looks only at the suffix, so
// both would be answered.
std::string Server::StatusURL(const std::string& service) const { return PublicURL() + "/" + service + kStatusSuffix; }
std::string Server::CAListURL() const { return PublicURL() + kCAListSuffix; }
const PKI& Server::Pki() const { return impl_->opts.pki; }

// Applies to registrations that have not picked their policy yet; one already in progress works on
// its own copy.
void Server::SetRegistrationPolicy(RegistrationPolicy p) {
  std::lock_guard lk(impl_->mu);
  impl_->regPolicy = std::move(p);
}
RegistrationPolicy Server::GetRegistrationPolicy() const {
  std::lock_guard lk(impl_->mu);
  return impl_->regPolicy;
}
// A queued policy serves a single registration and goes ahead of the standing one.
void Server::QueueRegistrationPolicy(RegistrationPolicy p) {
  std::lock_guard lk(impl_->mu);
  impl_->regQueue.push_back(std::move(p));
}
void Server::SetTargetRegistrationPolicy(TargetRegistrationPolicy p) {
  std::lock_guard lk(impl_->mu);
  impl_->targetPolicy = std::move(p);
}
void Server::SetKioskPolicy(KioskPolicy p) {
  std::lock_guard lk(impl_->mu);
  impl_->kiosk = std::move(p);
}
KioskPolicy Server::GetKioskPolicy() const {
  std::lock_guard lk(impl_->mu);
  return impl_->kiosk;
}
std::vector<std::string> Server::KioskQuestions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->kioskQuestions;
}
void Server::SetLoadBalancer(LoadBalancer lb) {
  std::lock_guard lk(impl_->mu);
  impl_->lb = std::move(lb);
  // The list must match the new instances in length. Starting afresh also forgets the refreshed
  // cookie values issued before, and both rotations begin again at the first instance.
  impl_->refreshed.assign(impl_->lb.instances.size(), {});
  impl_->statusTurn = impl_->upgradeTurn = 0;
}
LoadBalancer Server::GetLoadBalancer() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lb;
}
void Server::FailStatusRequests(int status, int count) {
  std::lock_guard lk(impl_->mu);
  impl_->failStatus = status;
  impl_->failCount = count;
}
void Server::SetClockOffset(std::chrono::seconds offset) {
  std::lock_guard lk(impl_->mu);
  impl_->clockOffset = offset;
}

std::vector<std::shared_ptr<AgentSession>> Server::Sessions(bool liveOnly) const {
  std::vector<std::shared_ptr<AgentSession>> all;
  {
    std::lock_guard lk(impl_->mu);
    all = impl_->sessions;
  }
  // Filters the copy, after the lock is released; the stored list stays as it is.
  if (liveOnly) std::erase_if(all, [](const auto& s) { return s->Closed(); });
  return all;
}

std::shared_ptr<AgentSession> Server::SessionByID(int id) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& s : impl_->sessions) {
    if (s->ID() == id) return s;
  }
  return nullptr;
}

std::shared_ptr<AgentSession> Server::LatestSession(const std::string& service) const {
  auto all = Sessions(true);
  // Sessions are appended as they register, so going backwards finds the newest. An empty service
  // matches any.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (service.empty() || (*it)->Service() == service) return *it;
  }
  return nullptr;
}

namespace {
// Reads the list it is given by reference; when that is the server's own list, the caller must
// hold `mu`.
std::vector<std::shared_ptr<AgentSession>> liveOf(const std::vector<std::shared_ptr<AgentSession>>& all,
                                                  const std::string& service) {
  std::vector<std::shared_ptr<AgentSession>> out;
  for (const auto& s : all) {
    if ((service.empty() || s->Service() == service) && !s->Closed()) out.push_back(s);
  }
  return out;
}
}  // namespace

std::vector<std::shared_ptr<AgentSession>> Server::WaitForSessionsBlocking(size_t n, const std::string& service,
                                                                           Millis timeout) {
  // Also ends when the server stops or the time runs out, so the result can hold fewer than `n`
  // sessions. It is read anew after the wait, and a session may have closed in between.
  WaitUntilBlocking(
      impl_->mu, impl_->waiters, [&] { return impl_->stopped || liveOf(impl_->sessions, service).size() >= n; },
      timeout);
  std::lock_guard lk(impl_->mu);
  return liveOf(impl_->sessions, service);
}

std::vector<RegistrationRecord> Server::Registrations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->registrations;
}

// Counts every recorded attempt, refused and undecodable ones included. The condition doesn't look
// at the stop flag, so a stop alone doesn't satisfy it.
bool Server::WaitForRegistrationsBlocking(size_t n, Millis timeout) const {
  return WaitUntilBlocking(
      impl_->mu, impl_->waiters, [&] { return impl_->registrations.size() >= n; }, timeout);
}

int Server::OrphanDataConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->orphans;
}

int Server::TlsHandshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tlsHandshakes;
}

int Server::EndedWithoutRequest() const {
  std::lock_guard lk(impl_->mu);
  return impl_->endedWithoutRequest;
}

// `path` is the decoded path without the query, as handleConn counts it. Looking it up with find()
// adds no entry for a path that was not requested.
int Server::RequestCount(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, int> Server::RequestCounts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->counts;
}

// Replaces what was served at this path before, and goes ahead of the built-in answers. WebSocket
// upgrades to the same path are not affected.
void Server::ServeBytes(const std::string& path, std::string body, std::string contentType, int status,
                        std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lk(impl_->mu);
  impl_->served[path] = ServerImpl::Served{std::move(body), std::move(contentType), status, std::move(headers)};
}

// The certificate only appears in the CA list; signing goes on with the server's own CA.
void Server::AddListedCA(const std::string& id, const std::string& certPEM) {
  std::lock_guard lk(impl_->mu);
  impl_->listedCAs.emplace_back(id, certPEM);
}

// The text is not checked here. One that isn't hexadecimal makes building the CRL fail later, and
// the CRL request is then answered with 500.
void Server::Revoke(const std::string& serialHex) {
  std::lock_guard lk(impl_->mu);
  impl_->revoked.push_back(serialHex);
}

std::vector<IssuedCert> Server::Issued() const {
  std::lock_guard lk(impl_->mu);
  return impl_->issued;
}

Result<std::string> Server::CRL() const {
  std::vector<std::string> rev;
  {
    std::lock_guard lk(impl_->mu);
    // The serials are copied so that the slow signing runs without the lock.
    rev = impl_->revoked;
  }
  return pki::MakeCRL(impl_->opts.pki, rev);
}

}  // namespace orv::serversim
