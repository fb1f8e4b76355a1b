/*
 * Checks from this host what the agent needs to reach its services, prints one line per step and
 * returns an exit status. RunDiagnose loads the settings first, because the list of services, the
 * TLS flags and most of the values to hide come from them. Each service then gets its own
 * checkService coroutine, in which a Chain runs the network steps in order and hands the socket,
 * then the TLS stream, from one step to the next. The coroutines run side by side, but their
 * results are collected in list order and printed through one function that redacts them. The
 * agent's own certificate files are checked last, and the printed text can also go into a support
 * bundle.
 */
#include "diagnose.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bundle.hpp"
#include "config/config.hpp"
#include "config/keys.hpp"
#include "config/schema.hpp"
#include "connections.hpp"
#include "extenderutil/cert.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/stdlog.hpp"
#include "misc/strings.hpp"
#include "misc/timefmt.hpp"
#include "netx/dial.hpp"
#include "netx/http.hpp"
#include "netx/lookup.hpp"
#include "netx/tls.hpp"
#include "netx/url.hpp"
#include "netx/ws.hpp"
#include "platform/runtime.hpp"
#include "redact.hpp"
#include "secsh/x509.hpp"
#include "startup.hpp"
#include "typedsettings.hpp"
#include "version/version.hpp"

namespace orv::agent {

namespace {

using namespace std::chrono;
using namespace asio::experimental::awaitable_operators;
using SteadyTime = steady_clock::time_point;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;

// Clocks further apart than this break certificates and tickets.
constexpr seconds kMaxClockDifference{60};
// 1 << 20 is 1,048,576 bytes, the body limit handed to the status request.
constexpr size_t kMaxStatusBody = 1 << 20;

// What a step's own code decides; the scope, step name and elapsed time are added by result(), so
// the step bodies deal with none of them.
struct Outcome {
  Verdict verdict;
  std::string detail;
};
Outcome pass(std::string d) { return {Verdict::Pass, std::move(d)}; }
Outcome warn(std::string d) { return {Verdict::Warn, std::move(d)}; }
Outcome fail(std::string d) { return {Verdict::Fail, std::move(d)}; }

// The four texts have the same length, which keeps the columns of StepLine aligned, as it prints
// the verdict without a width. With no default case, a compiler can warn when an enumerator is not
// handled.
const char* verdictText(Verdict v) {
  switch (v) {
    case Verdict::Pass: return "PASS";
    case Verdict::Warn: return "WARN";
    case Verdict::Fail: return "FAIL";
    case Verdict::Skip: return "SKIP";
  }
  return "?";
}

// The time is taken here, so call this right after the work is done. The duration is cut to whole
// milliseconds: 1.9 ms is reported as 1.
StepResult result(std::string scope, std::string step, SteadyTime start, Outcome o) {
  return StepResult{std::move(scope), std::move(step), o.verdict,
                    duration_cast<milliseconds>(steady_clock::now() - start), std::move(o.detail)};
}

// A step that needs nothing of the network.
StepResult localStep(std::string scope, std::string step, const std::function<Outcome()>& fn) {
  const SteadyTime start = steady_clock::now();
  // Runs on the calling thread with no time limit, unlike the steps of a Chain.
  Outcome o = fn();
  return result(std::move(scope), std::move(step), start, std::move(o));
}

// The steps of one service, one after the other, each within its time
// limit; once one has failed (or the run's time is up) the rest are skipped.
// Runs on one I/O context (serial, as the time limits need).
class Chain {
 public:
  // The deadline is a fixed point in time shared by the whole run, while stepLimit applies afresh
  // to each step.
  Chain(std::string scope, SteadyTime deadline, milliseconds stepLimit)
      : scope_(std::move(scope)), deadline_(deadline), stepLimit_(stepLimit) {}

  using StepFn = std::function<awaitable<Outcome>(milliseconds limit)>;

  // Adds exactly one result per call, also for a step that is skipped, so the report shows where a
  // service stopped. The function is taken by value because a lambda coroutine reads its captures
  // from the closure object, which must outlive the race below. The name must not be empty, since
  // an empty failed_ means that nothing has failed.
  awaitable<void> Step(std::string name, StepFn fn) {
    const SteadyTime start = steady_clock::now();
    if (!failed_.empty()) {
      results_.push_back(result(scope_, std::move(name), start, {Verdict::Skip, "the " + failed_ + " step failed"}));
      co_return;
    }
    // Cut to whole milliseconds, so less than one millisecond left counts as none.
    const auto left = duration_cast<milliseconds>(deadline_ - start);
    if (left <= milliseconds(0)) {
      results_.push_back(result(scope_, std::move(name), start, {Verdict::Skip, "the run's time limit is used up"}));
      co_return;
    }
    // With a step limit of 10 s and 4 s left of the run, the step gets 4 s. The step receives the
    // same limit, so that its own calls can use it.
    const milliseconds limit = std::min(stepLimit_, left);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first to finish cancels the other, and the operator waits until both have ended. A step
    // therefore no longer touches the shared locals once the chain goes on, but an operation that
    // ignores cancellation can hold the chain beyond the limit.
    auto raced = co_await (fn(limit) || timer.async_wait(use_nothrow));
    Outcome o = raced.index() == 0 ? std::move(std::get<0>(raced))
                                   : fail(Sprintf("no answer within %v", duration_cast<nanoseconds>(limit)));
    // Copies the name before the next line moves it away. A warning does not set failed_, so the
    // steps after it still run and must cope with what the warning step left unset.
    if (o.verdict == Verdict::Fail) failed_ = name;
    results_.push_back(result(scope_, std::move(name), start, std::move(o)));
  }

  // Callable on an rvalue only, as it empties the chain: use it once, after the last step.
  std::vector<StepResult> Results() && { return std::move(results_); }

 private:
  std::string scope_;
  SteadyTime deadline_;
  milliseconds stepLimit_;
  std::string failed_;  // the step that failed
  std::vector<StepResult> results_;
};

// One service the agent keeps connected.
struct Target {
  std::string service;
  std::string baseURL;         // the control WebSocket
  std::string statusURL;       // its status URL
  bool startupChecks = false;  // the status URL start-up checks before connecting
};

// What every service's check uses.
struct Common {
  std::string trustAnchor;      // API_CA_CRT
  bool insecure = false;        // tls.insecure: the control connections
  bool insecureVerify = false;  // tls.insecure_verify: the start-up check of the status URL
  SteadyTime deadline;
  milliseconds stepLimit{0};
};

std::string nameText(const X509_NAME* name) { return secsh::PKIXNameToString("/", "\\", secsh::FromX509Name(name)); }

std::string timeText(const ASN1_TIME* t) {
  auto tp = secsh::ASN1TimeToTimePoint(t);
  return tp ? misc::FormatRFC3339(*tp, true) : std::string("(invalid time)");
}

// "subject .., issuer .., expires .." of a certificate.
std::string certText(X509* cert) {
  // A TLS session can lack a peer certificate, in which case OpenSSL returns null.
  if (cert == nullptr) return "no certificate";
  return Sprintf("subject %s, issuer %s, expires %s", nameText(X509_get_subject_name(cert)),
                 nameText(X509_get_issuer_name(cert)), timeText(X509_get0_notAfter(cert)));
}

// Ports are left out, and an empty list gives an empty string.
std::string joinAddresses(const std::vector<tcp::endpoint>& eps) {
  std::string out;
  for (const auto& ep : eps) {
    if (!out.empty()) out += " ";
    out += ep.address().to_string();
  }
  return out;
}

// The variable the dialer took its proxy from for a wss:// URL, or "".
std::string proxyVariable() {
  // The upper-case name wins when both are set, and a variable set to an empty string counts as
  // not set.
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) return name;
  }
  return "";
}

// "3 s ahead of", "5m0s behind": this host's clock against the server's.
std::string differenceText(seconds d) {
  if (d == seconds(0)) return "the same as";
  return Sprintf("%v %s", d < seconds(0) ? -d : d, d < seconds(0) ? "behind" : "ahead of");
}

// The parameters are by value so that the coroutine frame owns them: the caller's loop moves on
// while the check is still running. The locals below carry state between steps. A step may
// dereference what an earlier one set, because a failure there means that the later step is
// skipped.
awaitable<std::vector<StepResult>> checkService(Target t, Common c) {
  Chain chain(t.service, c.deadline, c.stepLimit);
  std::optional<netx::Url> url;
  // An error in the proxy settings is kept here and reported by the proxy step, so that the DNS
  // step still gets its own line first.
  Result<std::optional<netx::Url>> proxyChoice = std::optional<netx::Url>();
  std::optional<netx::Url> proxy;
  std::vector<tcp::endpoint> addrs;
  std::optional<tcp::socket> sock;
  std::optional<netx::PreparedTls> tls;
  std::optional<netx::HttpResponse> status;
  system_clock::time_point answeredAt;

  co_await chain.Step("endpoint", [&](milliseconds) -> awaitable<Outcome> {
    auto u = netx::ParseUrl(t.baseURL);
    if (!u) co_return fail(Sprintf("%q: %v", netx::RedactURL(t.baseURL), u.error()));
    if (u->scheme != "wss" && u->scheme != "https") {
      co_return fail(Sprintf("%q is not a wss:// URL", netx::RedactURL(t.baseURL)));
    }
    url = std::move(*u);
    proxyChoice = netx::ProxyFromEnvironment(*url);
    // The outer test is for an error, the inner one for a proxy having been chosen. With neither,
    // proxy stays empty and the connection is direct.
    if (proxyChoice && *proxyChoice) proxy = **proxyChoice;
    co_return pass(netx::RedactURL(t.baseURL));
  });

  co_await chain.Step("DNS", [&](milliseconds limit) -> awaitable<Outcome> {
    // An address in the URL goes straight into addrs, which the TCP step needs when there is no
    // proxy.
    if (auto lit = netx::LiteralEndpoint(url->host, url->port)) {
      addrs = {*lit};
      co_return pass(Sprintf("%s is an address: nothing to look up", url->host));
    }
    auto found = co_await netx::Lookup(url->host, url->port, netx::LookupLane::Control, limit);
    if (!found) {
      const std::string why = Sprintf("lookup %s: %v", url->host, found.error());
      // behind a proxy the proxy looks the name up
      if (proxy) co_return warn(why + " (the proxy looks the name up itself)");
      co_return fail(why);
    }
    addrs = std::move(*found);
    co_return pass(Sprintf("%s: %s", url->host, joinAddresses(addrs)));
  });

  co_await chain.Step("proxy", [&](milliseconds) -> awaitable<Outcome> {
    if (!proxyChoice) co_return fail(proxyChoice.error().Text());
    const std::string var = proxyVariable();
    if (!proxy) {
      // No proxy although the variable is set means that the choice made for this URL was to go
      // direct, so the text points to NO_PROXY.
      co_return pass(var.empty() ? std::string("direct (HTTPS_PROXY is not set)")
                                 : Sprintf("direct (%s is set, NO_PROXY names %s)", var, url->host));
    }
    co_return pass(Sprintf("%s (from %s)", netx::RedactURL(proxy->text), var));
  });

  co_await chain.Step("TCP", [&](milliseconds) -> awaitable<Outcome> {
    Result<tcp::socket> s = Error::New("not connected");
    // The proxy's own name is looked up within this call. addrs is not used on this path, which is
    // why a failed lookup of the service's name may be a mere warning behind a proxy.
    if (proxy) {
      s = co_await netx::ConnectTCP(proxy->host, proxy->port, netx::LookupLane::Control);
    } else {
      s = co_await netx::ConnectEndpoints(addrs, url->host);
    }
    if (!s) co_return fail(s.error().Text());
    sock.emplace(std::move(*s));
    co_return pass(
        Sprintf("%s%s (from %s)", proxy ? "proxy " : "", netx::RemoteAddrText(*sock), netx::LocalAddrText(*sock)));
  });

  // Tested outside the chain, so a direct connection has no CONNECT line at all instead of a
  // skipped one. With a proxy chosen, the line appears even if an earlier step failed.
  if (proxy) {
    co_await chain.Step("CONNECT", [&](milliseconds) -> awaitable<Outcome> {
      if (Error e = co_await netx::ProxyConnect(*sock, *proxy, url->host, url->port)) co_return fail(e.Text());
      co_return pass(Sprintf("tunnel to %s open", url->HostPort()));
    });
  }

  // the control connection's TLS settings, as the session makes them
  netx::WsDialOptions opts;
  opts.trustSetting = "API_CA_CRT";
  opts.proxyFromEnvironment = true;
  co_await chain.Step("TLS", [&](milliseconds) -> awaitable<Outcome> {
    int added = 0;
    netx::TlsClientOptions to;
    to.roots = netx::StoreFromPEM(c.trustAnchor, &added);
    to.insecureSkipVerify = c.insecure;
    // Checked before the handshake and regardless of tls.insecure: an empty or unreadable
    // API_CA_CRT fails the step even when the server's certificate would not be verified.
    if (added == 0) {
      co_return fail(
          "API_CA_CRT holds no PEM certificate: the agent does not connect (\"Failed to parse Orvane "
          "trust anchor certificate\")");
    }
    auto ctx = netx::MakeClientContext(to);
    if (!ctx) co_return fail(ctx.error().Text());
    // opts outlives this step because the WebSocket step dials with the same options.
    opts.tls = *ctx;
    // The socket is moved into the TLS stream, so from here on the connection belongs to r and
    // then to tls. The optional is reset because it would otherwise still hold a moved-from
    // socket.
    auto r = co_await netx::StartTls(std::move(*sock), *url, opts);
    sock.reset();
    if (!r) co_return fail(r.error().Text());
    tls.emplace(std::move(*r));
    SSL* ssl = tls->ws->next_layer().native_handle();
    // The get0 call returns a pointer without raising the reference count, so the certificate must
    // not be freed here and is valid only while the session lives.
    const std::string d = Sprintf("%s %s, %s", SSL_get_version(ssl), SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)),
                                  certText(SSL_get0_peer_certificate(ssl)));
    if (c.insecure) {
      // OpenSSL records the verification result even when the handshake is allowed to go on, so
      // the warning can say what verification would have objected to.
      const long v = SSL_get_verify_result(ssl);
      co_return warn(d +
                     Sprintf("; not verified (tls.insecure is set)%s",
                             v == X509_V_OK ? std::string() : std::string(": ") + X509_verify_cert_error_string(v)));
    }
    co_return pass(d);
  });

  co_await chain.Step("WebSocket", [&](milliseconds limit) -> awaitable<Outcome> {
    opts.handshakeTimeout = limit;
    // Uses up the stream of the TLS step, so the upgrade runs over the connection already reported
    // above and no second one is opened for it.
    auto r = co_await netx::DialWebSocket(t.baseURL, opts, std::move(*tls));
    tls.reset();
    if (!r) co_return fail(r.error().Text());
    // no registration: the connection is closed at once
    r->ws->set_option(beast::websocket::stream_base::timeout{limit, beast::websocket::stream_base::none(), false});
    // Beast applies the handshake timeout set above to the closing handshake too, so a silent peer
    // cannot hold it open. The upgrade has already succeeded, so a failed close is mentioned but
    // still passes.
    auto [cec] = co_await r->ws->async_close(beast::websocket::close_code::normal, use_nothrow);
    co_return pass(cec ? Sprintf("HTTP 101 Switching Protocols; the close failed: %s", netx::ErrorText(cec))
                       : std::string("HTTP 101 Switching Protocols; closed at once (nothing registered)"));
  });

  co_await chain.Step("status", [&](milliseconds limit) -> awaitable<Outcome> {
    // as the start-up check: no proxy, API_CA_CRT only, tls.insecure_verify
    auto ctx = netx::PinnedClientContext(c.trustAnchor, c.insecureVerify);
    if (!ctx) co_return fail(ctx.error().Text());
    netx::HttpClientOptions ho;
    ho.tls = *ctx;
    ho.trustSetting = "API_CA_CRT";
    ho.timeout = limit;
    ho.maxBody = kMaxStatusBody;
    const system_clock::time_point sent = system_clock::now();
    auto r = co_await netx::HttpDo("GET", t.statusURL, {}, {}, ho);
    if (!r) co_return fail(r.error().Text());
    // The server set its Date somewhere between sending and answering, so the middle is the best
    // guess. Sent at 10:00:00.0 and answered at 10:00:00.4 gives 10:00:00.2, which is off by 0.2 s
    // at most.
    answeredAt = sent + (system_clock::now() - sent) / 2;
    // Kept for the clock step, which also runs after the warnings below and needs just the
    // headers.
    status = *r;
    std::string d = Sprintf("%s%s: %s", netx::RedactURL(t.statusURL), t.startupChecks ? " (checked at start-up)" : "",
                            r->StatusLine());
    if (r->status < 200 || r->status > 299) {
      co_return fail(d + ": start-up waits for a 2xx answer (10 tries over about 2 minutes)");
    }
    // With exceptions turned off, broken JSON yields a discarded value, which is not an object
    // either, so the one test below covers both cases.
    const auto body = nlohmann::json::parse(r->body, nullptr, false);
    if (!body.is_object()) co_return warn(d + ", the body is not a JSON object");
    // A field that is missing or not a string reads as empty: a body of {"version": 3} is reported
    // as version "".
    auto field = [&](const char* name) {
      auto it = body.find(name);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    d += Sprintf(", status %q, version %q", field("status"), field("version"));
    if (c.insecureVerify) co_return warn(d + "; not verified (tls.insecure_verify is set)");
    co_return pass(d);
  });

  co_await chain.Step("clock", [&](milliseconds) -> awaitable<Outcome> {
    const auto dates = status->HeaderValues("Date");
    if (dates.empty()) co_return warn("the status answer has no Date header: the difference is not known");
    const auto server = misc::ParseHTTPDate(dates.front());
    if (!server) co_return warn(Sprintf("the status answer's Date %q is not an HTTP date", dates.front()));
    // the Date header has whole seconds
    const seconds diff = duration_cast<seconds>(answeredAt - *server);
    const std::string d = Sprintf("this host's clock is %s the server's (Date: %s)", differenceText(diff),
                                  dates.front());
    if (diff > kMaxClockDifference || diff < -kMaxClockDifference) {
      co_return warn(d + ": certificates and tickets fail when clocks differ; set up time synchronisation");
    }
    co_return pass(d);
  });

  co_return std::move(chain).Results();
}

// The agent's certificate and key files, as start-up names them.
std::pair<std::string, std::string> ownCertificateFiles(bool carrier) {
  AgentFiles f = ReadAgentFiles(carrier);
  return {std::move(f.certFile), std::move(f.keyFile)};
}

// The nearest directory above `file` that exists.
std::string existingParent(std::string file) {
  // Drops the last path component on each turn until a directory exists. For /var/lib/a/b/cert.pem
  // with only /var/lib present it tries /var/lib/a/b, then /var/lib/a, and returns /var/lib. A
  // relative path with nothing left to drop gives the current directory.
  for (;;) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    file = slash == 0 ? "/" : file.substr(0, slash);
    if (file == "/" || ::access(file.c_str(), F_OK) == 0) return file;
  }
}

// The agent's own certificate and key: fine when both are absent (one is
// requested at the first registration) and when both are there, valid and
// a pair; anything else the agent mends by requesting a new certificate,
// which needs a directory it can write.
Outcome checkOwnCertificate(bool carrier) {
  const auto [certFile, keyFile] = ownCertificateFiles(carrier);
  auto [certThere, certErr] = misc::Exists(certFile);
  auto [keyThere, keyErr] = misc::Exists(keyFile);

  // what is wrong, when the agent will replace the pair
  std::string problem;
  // Exactly one of problem and good is filled by the chain below. Its order matters: each test
  // relies on the ones before it, and text and cert stay in scope for the later branches.
  std::string good;
  if (!certThere && !keyThere) {
    good = Sprintf("no certificate yet (%s, %s): the agent requests one at its first registration", certFile, keyFile);
  } else if (!certThere || !keyThere) {
    problem = Sprintf("%s is missing (%s is there)", certThere ? keyFile : certFile, certThere ? certFile : keyFile);
  } else if (auto text = misc::ReadFile(certFile); !text) {
    problem = text.error().Text();
  } else if (auto cert = secsh::ParseX509PEMCertificate(*text); !cert) {
    problem = Sprintf("%s: %v", certFile, cert.error());
  } else {
    const std::string about = Sprintf("%s: %s", certFile, certText(cert->get()));
    // OpenSSL returns a negative value for a time in the past and a positive one for a time still
    // to come.
    if (X509_cmp_current_time(X509_get0_notAfter(cert->get())) < 0) {
      problem = about + ": expired";
    } else if (X509_cmp_current_time(X509_get0_notBefore(cert->get())) > 0) {
      problem = about + ": not valid before " + timeText(X509_get0_notBefore(cert->get()));
    } else if (Error e = extenderutil::CheckKeyMatches(cert->get(), certFile, keyFile)) {
      problem = about + ": " + e.Text();
    } else {
      good = about + "; the key matches";
    }
  }
  // the agent writes a new pair into these directories (making them first)
  std::string unwritable;
  for (const std::string& f : {certFile, keyFile}) {
    const std::string d = existingParent(f);
    // Only the first directory that fails is kept, and the errno text belongs to that very call.
    // access() tests the real user of this process, so the answer holds for the user who runs the
    // diagnosis.
    if (unwritable.empty() && ::access(d.c_str(), W_OK) != 0) {
      unwritable = Sprintf("%s is not writable (%s)", d, misc::ErrnoText(errno));
    }
  }
  if (problem.empty()) {
    // good with no certificate there means that both files are absent, so the pair still has to be
    // written. With a valid pair in place an unwritable directory does not matter.
    if (!certThere && !unwritable.empty()) return fail(good + ", but " + unwritable + ": it cannot be stored");
    return pass(good);
  }
  if (!unwritable.empty()) return fail(problem + "; a new certificate cannot be stored: " + unwritable);
  return warn(problem + ": the agent requests a new certificate at its next start");
}

// The settings loaded as the agent loads them (without its log and event
// sinks), and the services start-up would connect.
Outcome loadSettings(const std::string& file, const std::string& refused, std::vector<Target>& targets) {
  // A reason passed in by the caller ends the step with that text, before the file is touched.
  if (!refused.empty()) return fail(refused);
  auto text = misc::ReadFile(file);
  if (!text) return fail(Sprintf("cannot read the settings file: %v", text.error()));
  // Fills the process-wide configuration that the config:: calls here and in RunDiagnose read, so
  // it has to come before them.
  if (std::string err = config::internal::LoadSettingsText(*text, file); !err.empty()) return fail(err);

  const extender::ClientParameters base = ReadClientParameters("");
  const auto endpoints = config::List("orvane_instance_endpoints");
  // as start-up builds the list, HA mode off (one instance per service)
  auto list = !endpoints.empty() ? getExtenderParams(false, false, endpoints, base)
                                 : getCarrierOrLegacyExtenderParams(false, false, base);
  if (!list) return fail(list.error().Text());
  if (list->services.empty()) return fail("No clients are enabled in config file, exiting");
  std::vector<std::string> names;
  for (size_t i = 0; i < list->services.size(); ++i) {
    const auto* f = dynamic_cast<const clientConnFactory*>(list->services[i].Factory.get());
    // A service of another factory type has no parameters to check and is left out. The index
    // still counts it, which keeps services and statusURLs in step.
    if (f == nullptr) continue;
    targets.push_back(
        Target{f->params.Protocol, f->params.BaseURL, list->statusURLs.at(i), i + 1 == list->services.size()});
    names.push_back(f->params.Protocol);
  }
  std::string d = Sprintf("%s: %d service%s %v", file, targets.size(), targets.size() == 1 ? "" : "s", names);
  std::vector<std::string> unknown;
  for (const std::string& key : config::AllKeys()) {
    if (!config::IsKnownKey(key)) unknown.push_back(key);
  }
  // A warning, not a failure, so the services found are still checked.
  if (!unknown.empty()) return warn(d + Sprintf("; unknown keys %v are ignored (see -check-config)", unknown));
  return pass(d);
}

// The values the report and the bundle must not show.
std::vector<std::string> knownSecrets(const std::string& settingsText, bool carrier) {
  // Starts from the environment and adds what the settings text, the loaded configuration and the
  // key file hold. A source that cannot be read adds nothing and does not stop the others.
  std::vector<std::string> out = EnvironmentSecrets();
  if (auto red = RedactSettings(settingsText)) out.insert(out.end(), red->secrets.begin(), red->secrets.end());
  const std::string id = config::String("auth_credentials_client_id");
  const std::string secret = config::String("auth_credentials_client_secret");
  if (!secret.empty()) {
    out.push_back(secret);
    // The encoded pair is a different string from the secret itself, so redacting the secret alone
    // would not catch it in a Basic authorization header.
    out.push_back(misc::Base64Encode(id + ":" + secret));
  }
  // each line of the agent's key, should any of it turn up
  if (auto key = misc::ReadFile(ownCertificateFiles(carrier).second)) {
    for (const std::string& line : misc::Split(*key, '\n')) {
      // The PEM marker lines are no secret, and lines under 16 characters are left out.
      if (line.size() >= 16 && !line.starts_with("-----")) out.push_back(line);
    }
  }
  return out;
}

}  // namespace

std::string StepLine(const StepResult& r) {
  // Fixed widths line up the columns; a longer scope or step name pushes the rest of its line to
  // the right.
  return Sprintf("%-16s  %-11s  %s  %5d ms  %s", r.scope, r.step, verdictText(r.verdict), r.took.count(), r.detail);
}

// Returns 0 when no step failed, warnings included, and 1 when one failed or the bundle could not
// be written. It blocks until the checks are done, so it must not be called from a thread that the
// I/O contexts need.
int RunDiagnose(const std::string& settingsFile, const std::string& settingsError, bool carrier,
                const std::string& bundleFile, DiagnoseLimits limits) {
  // Set before the settings are read, so the time spent on them counts against the services too.
  const SteadyTime deadline = steady_clock::now() + limits.run;
  std::string settingsText;
  if (settingsError.empty()) {
    if (auto t = misc::ReadFile(settingsFile)) settingsText = *t;
  }
  std::vector<Target> targets;
  const StepResult settings = localStep("agent", "settings",
                                        [&] { return loadSettings(settingsFile, settingsError, targets); });
  // Must be ready before the first line is printed. Settings that were read but refused may still
  // hold secrets, so their text is searched as well; with no text, just the environment is used.
  const std::vector<std::string> secrets = settings.verdict == Verdict::Fail && settingsText.empty()
                                               ? EnvironmentSecrets()
                                               : knownSecrets(settingsText, carrier);

  std::string report;
  std::vector<StepResult> all;
  // each line on standard output as soon as its service is done
  auto emit = [&](const std::string& line) {
    // The report gets the same redacted text as standard output. The results kept in all are not
    // redacted, so whatever is printed from them must pass through here.
    const std::string safe = RedactText(line, secrets) + "\n";
    report += safe;
    misc::StdoutWrite(safe);
  };
  auto add = [&](const StepResult& r) {
    all.push_back(r);
    emit(StepLine(r));
  };

  // One byte is held back and stays zero, because gethostname need not terminate a name that it
  // cuts short.
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  emit(Sprintf("Orvane %s %s diagnosis on %s at %s", carrier ? "Carrier" : "Extender", version::Version, host,
               misc::FormatRFC3339(system_clock::now(), true)));
  add(settings);

  if (settings.verdict != Verdict::Fail) {
    Common c;
    c.trustAnchor = config::String("API_CA_CRT");
    c.insecure = ReadTLSClientSettings().insecure;
    c.insecureVerify = config::Bool("tls.insecure_verify");
    c.deadline = deadline;
    c.stepLimit = limits.step;
    // the services are checked at the same time, each on an I/O context of its own
    std::vector<std::future<std::vector<StepResult>>> running;
    // The coroutines are started here and the next loop waits for them, so a slow service does not
    // delay the start of the others.
    for (const Target& t : targets) {
      running.push_back(asio::co_spawn(platform::NextExecutor(), checkService(t, c), asio::use_future));
    }
    for (auto& f : running) {
      // get() blocks until that service is done. Going through the futures in list order keeps
      // each service's lines together, though one that finishes early may have to wait for those
      // before it.
      for (const StepResult& r : f.get()) add(r);
    }
    add(localStep("agent", "certificate", [&] { return checkOwnCertificate(carrier); }));
  }

  int failed = 0, warned = 0;
  std::string firstFailure;
  for (const StepResult& r : all) {
    // The increment comes after the comparison, so the name is stored at the first failure alone
    // while the count goes on.
    if (r.verdict == Verdict::Fail && failed++ == 0) firstFailure = r.scope + " " + r.step;
    if (r.verdict == Verdict::Warn) ++warned;
  }
  const std::string warnings = warned == 0 ? "" : Sprintf(", %d warning%s", warned, warned == 1 ? "" : "s");
  emit(failed == 0 ? Sprintf("Result: PASS: no step failed%s", warnings)
                   : Sprintf("Result: FAIL: %d step%s failed, the first %s%s", failed, failed == 1 ? "" : "s",
                             firstFailure, warnings));

  // Also written when steps failed. The report is copied at this point, so the messages below
  // about the bundle itself are not in it.
  if (!bundleFile.empty()) {
    BundleContents b;
    b.report = report;
    b.settingsFile = settingsFile.empty() ? settingsError : settingsFile;
    b.settingsText = settingsText;
    b.carrier = carrier;
    b.secrets = secrets;
    // The configuration is consulted only if the settings step did not fail; otherwise the address
    // keeps its default.
    if (settings.verdict != Verdict::Fail && config::HasSetting("metrics.listen_address")) {
      b.metricsListenAddress = config::String("metrics.listen_address");
    }
    if (Error e = WriteSupportBundle(bundleFile, b)) {
      misc::StdoutWrite(Sprintf("Cannot write the support bundle %s: %v\n", bundleFile, e));
      return 1;
    }
    misc::StdoutWrite(Sprintf("Support bundle written to %s\n", bundleFile));
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace orv::agent
