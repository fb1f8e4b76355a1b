/*
 * Answers HTTP requests with JSON so that a caller can look into a running Server and steer it.
 * Admin::Start puts the Server's address into a State shared with the request callback, then runs
 * the listener in the background. For a request, handle parses the body, compares method and path
 * with its routes, and acts on the Server or on a session it looks up; reply and fail build the
 * response. A bridge opened by a request outlives it, parked in State until Admin::Stop. The
 * Server is not owned and must outlive the Admin and requests still running.
 */
#include "server-sim/admin.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "platform/runtime.hpp"

namespace orv::serversim {
namespace ep = extender_protocol;
using json = nlohmann::json;

// Held by shared_ptr from the Admin and from the request callback, so a request that is still
// running when the Admin is destroyed finds its state alive.
struct Admin::State {
  Server* server = nullptr;
  // Guards bridges alone; server is set once in Start, before the listener exists, and is read
  // without the lock.
  std::mutex mu;
  // Owning a bridge here is what keeps it alive after the request that made it. There is no
  // removal of a single bridge: they pile up until Stop takes the whole list.
  std::vector<std::unique_ptr<Bridge>> bridges;
};

namespace {

// dump throws a json exception on a string that is not valid UTF-8; for replies built inside
// handle's try block that ends as a 400 answer.
netx::HttpServerResponse reply(int status, const json& j) {
  return netx::HttpServerResponse{status, {{"Content-Type", "application/json"}}, j.dump() + "\n"};
}
netx::HttpServerResponse fail(int status, const std::string& text) { return reply(status, json{{"error", text}}); }

// Flattens one status message: the fields of StatusDetails stand beside those of the message,
// under the names they have in the structs. The lower-case "session" and "service" come from the
// session that received it, so that entries of several sessions can be told apart in one list.
json statusJSON(const ep::StatusMessageRequest_v6& s, const AgentSession& a) {
  const auto& d = s.StatusDetails;
  json mounts = json::array();
  for (const auto& m : d.DiskMountStatuses) {
    mounts.push_back({{"Path", m.Path},
                      {"FreeDiskSpace", m.FreeDiskSpace},
                      {"TotalDiskSpace", m.TotalDiskSpace},
                      {"AlertThresholdInGB", m.AlertThresholdInGB.value}});
  }
  return json{{"session", a.ID()},
              {"service", a.Service()},
              {"Version", s.Version},
              {"ClientID", s.ClientID},
              {"ClientVersion", s.ClientVersion},
              {"BuildDate", s.BuildDate},
              {"Status", s.Status},
              {"DiskMountStatuses", mounts},
              {"AvailableMemory", d.AvailableMemory},
              {"TotalMemory", d.TotalMemory},
              {"HostOS", d.HostOS},
              {"HostID", d.HostID},
              {"HostName", d.HostName},
              {"HostArch", d.HostArch},
              {"HostPlatform", d.HostPlatform},
              {"ActiveConnections", d.ActiveConnections.value},
              {"ExtenderUptime", d.ExtenderUptime},
              {"SSHProxies", d.SSHProxies},
              {"RDPProxies", d.RDPProxies},
              {"SSHBastions", d.SSHBastions},
              {"RDPBastions", d.RDPBastions},
              {"ExtenderServices", d.ExtenderServices},
              {"GitVersion", d.GitVersion},
              {"MaxInstances", d.MaxInstances.value},
              {"CookieRefreshInterval", d.CookieRefreshInterval.value},
              {"StatusDetailsRefreshInterval", d.StatusDetailsRefreshInterval.value},
              {"StatusMessage", d.StatusMessage},
              {"UpgradeStatus", d.UpgradeStatus},
              {"UpgradeTimestamp", d.UpgradeTimestamp},
              {"DockerVersion", d.DockerVersion},
              {"ContainerImagesInUse", d.ContainerImagesInUse}};
}

// The session a request names: "session" (id), "service", or the newest.
std::shared_ptr<AgentSession> pickSession(Server& srv, const json& j, std::string& why) {
  // An ID wins over "service", and an unknown ID gives null instead of falling back to another
  // session. On null, why holds the text the callers send with their 404. An ID of the wrong JSON
  // type throws, which handle answers with 400.
  if (j.contains("session")) {
    auto s = srv.SessionByID(j["session"].get<int>());
    if (!s) why = "no such session";
    return s;
  }
  auto s = srv.LatestSession(j.value("service", ""));
  if (!s) why = "no live session";
  return s;
}

// The first match wins and nothing is percent-decoded. For "a=1&session=7" and key "session" the
// second piece has its '=' at index 7, so the text from index 8 gives 7. A piece without '=' is
// skipped, a value that is not a number reads as 0, and def is returned when the key is absent.
int queryInt(const std::string& rawQuery, const std::string& key, int def) {
  std::istringstream in(rawQuery);
  std::string kv;
  while (std::getline(in, kv, '&')) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos && kv.substr(0, eq) == key) return std::atoi(kv.c_str() + eq + 1);
  }
  return def;
}

// st is taken by value, so the coroutine frame owns a share of the state across its suspensions;
// req is a reference and must stay valid until the coroutine ends.
awaitable<netx::HttpServerResponse> handle(std::shared_ptr<Admin::State> st, netx::HttpServerRequest& req) {
  Server& srv = *st->server;
  // Starts as an object, not null, because contains and value are called on it below; an empty
  // POST body is likewise read as {} and leaves every option at its default.
  json body = json::object();
  if (req.method == "POST") {
    body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    // Parsing runs with exceptions off, so bad syntax comes back as a discarded value. Valid JSON
    // such as [1] is refused too, since value() throws on anything but an object.
    if (body.is_discarded() || !body.is_object()) co_return fail(400, "the body is not a JSON object");
  }
  // value() gives its default only when the key is absent; a key of the wrong type, null included,
  // throws and becomes a 400 in the catch below. What a route did before the throw stays done.
  try {
    if (req.method == "GET" && req.path == "/agents") {
      // An explicit array, here and in the other lists, so that no entries answer [] and not null.
      json arr = json::array();
      for (const auto& s : srv.Sessions(true)) {
        const auto& r = s->Registration();
        arr.push_back({{"id", s->ID()},
                       {"service", s->Service()},
                       {"instance", s->Instance()},
                       {"cookie", s->Cookie()},
                       {"set_cookie", s->SetCookie()},
                       {"hostname", r.Hostname},
                       {"client_id", r.ClientID},
                       {"client_version", r.ClientVersion},
                       {"protocol", r.Protocol},
                       {"csr", !r.CSR.empty()},
                       {"allow_remote_upgrades", r.AllowRemoteUpgrades},
                       {"fips_mode", r.FipsMode},
                       {"remote_addr", s->RemoteAddr()}});
      }
      co_return reply(200, arr);
    }
    if (req.method == "GET" && req.path == "/registrations") {
      json arr = json::array();
      for (const auto& r : srv.Registrations()) {
        arr.push_back({{"service", r.service},
                       {"instance", r.instance},
                       {"cookie", r.cookie},
                       {"hostname", r.request.Hostname},
                       {"accepted", r.accepted},
                       {"outcome", r.outcome}});
      }
      co_return reply(200, arr);
    }
    if (req.method == "GET" && req.path == "/status-messages") {
      // 0 stands for no filter, so a missing or non-numeric "session" lists the messages of all
      // the sessions returned below.
      const int only = queryInt(req.rawQuery, "session", 0);
      json arr = json::array();
      for (const auto& s : srv.Sessions(false)) {
        if (only != 0 && s->ID() != only) continue;
        for (const auto& m : s->StatusMessages()) arr.push_back(statusJSON(m, *s));
      }
      co_return reply(200, arr);
    }
    if (req.method == "GET" && req.path == "/messages") {
      // Unlike in /status-messages, 0 is no wildcard here: without "session" the lookup is for ID
      // 0 and a miss is a 404.
      auto s = srv.SessionByID(queryInt(req.rawQuery, "session", 0));
      if (!s) co_return fail(404, "no such session");
      json arr = json::array();
      for (const auto& m : s->Messages()) {
        arr.push_back({{"type", m.type}, {"name", ep::MessageName(m.type)}, {"size", m.payload.size()}});
      }
      co_return reply(200, arr);
    }
    if (req.method == "GET" && req.path == "/hits") {
      json j = json::object();
      for (const auto& [p, n] : srv.RequestCounts()) j[p] = n;
      co_return reply(200, j);
    }
    if (req.method == "POST" && req.path == "/bridge") {
      const std::string address = body.value("address", "");
      if (address.empty()) co_return fail(400, "address missing");
      // The error is a placeholder that gives b a value to start from; both branches below either
      // assign b or leave with a 404.
      Result<std::unique_ptr<Bridge>> b = Error::New("no session");
      // A service alone is bridged by name, without choosing a session here. With "session"
      // present, or with neither key, the bridge is tied to the one session pickSession returns.
      if (body.contains("service") && !body.contains("session")) {
        b = srv.BridgeTCPService(body["service"].get<std::string>(), address);
      } else {
        std::string why;
        auto s = pickSession(srv, body, why);
        if (!s) co_return fail(404, why);
        b = srv.BridgeTCP(s, address);
      }
      if (!b) co_return fail(400, b.error().Text());
      // Read before the move below, which leaves *b empty.
      const int port = (*b)->Port();
      // No co_await may be added below this lock: the coroutine could suspend while holding the
      // mutex and resume on another thread.
      std::lock_guard lk(st->mu);
      st->bridges.push_back(std::move(*b));
      co_return reply(200, json{{"port", port}});
    }
    if (req.method == "POST" && req.path == "/dial") {
      std::string why;
      auto s = pickSession(srv, body, why);
      if (!s) co_return fail(404, why);
      auto r = co_await s->Dial(body.value("id", ""), body.value("network", "tcp"), body.value("address", ""),
                                Millis(body.value("timeout_ms", 10000)));
      // The HTTP status is 200 even when the dial failed; the result is in "connected" and
      // "error". "id" is added only if there is a connection, which is closed again before the
      // reply.
      json j{{"status", r.status},
             {"reply_type", r.replyType},
             {"connected", r.ok()},
             {"error", r.err ? r.err.Text() : ""}};
      if (r.conn) {
        j["id"] = r.conn->ID();
        co_await r.conn->Close(0);
      }
      co_return reply(200, j);
    }
    if (req.method == "POST" && req.path == "/carrier-dial") {
      std::string why;
      auto s = pickSession(srv, body, why);
      if (!s) co_return fail(404, why);
      ep::CarrierDialRequest cr;
      cr.ID = body.value("id", "");
      cr.Network = body.value("network", "tcp");
      cr.Address = body.value("address", "");
      cr.WebServiceName = body.value("web_service_name", "");
      cr.WebServiceURL = body.value("web_service_url", "");
      cr.SessionID = body.value("session_id", "");
      cr.ContainerSessionID = body.value("container_session_id", "");
      if (body.contains("profile")) {
        // A string is passed on as its bare characters, any other JSON value as its serialized
        // text: "abc" becomes abc, and the object {"a": 1} becomes {"a":1}.
        const json& p = body["profile"];
        cr.ProfileData = ep::Bytes::From(p.is_string() ? p.get<std::string>() : p.dump());
      }
      cr.Browser = body.value("browser", "");
      cr.BrowserKioskMode = body.value("kiosk_mode", false);
      cr.WebX11Backend = body.value("x11_backend", "");
      auto r = co_await s->CarrierDial(std::move(cr), Millis(body.value("timeout_ms", 120000)));
      json j{{"status", r.status},
             {"reply_type", r.replyType},
             {"connected", r.ok()},
             {"file_transfer_enabled", r.carrierFileTransferEnabled},
             {"error", r.err ? r.err.Text() : ""}};
      if (r.conn) {
        j["id"] = r.conn->ID();
        // an HTTP request through the relay, when asked: the page's first bytes
        if (body.contains("http_get")) {
          // HTTP/1.0 without keep-alive makes the server close after its response, which gives the
          // read loop below its end.
          const std::string path = body.value("http_get", "/");
          (void)co_await r.conn->Write("GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
          std::string page;
          for (;;) {
            auto rd = co_await r.conn->Read(Millis(10000));
            if (rd.err || rd.eof) break;
            page += rd.data;
            // Checked after appending, so this is a stop mark and not an exact cap: with 65000
            // bytes held, a read of 4096 makes 69096, and all of them are returned.
            if (page.size() > 65536) break;
          }
          j["page"] = page;
        }
        co_await r.conn->Close(0);
      }
      co_return reply(200, j);
    }
    if (req.method == "POST" && req.path == "/kiosk") {
      // Built afresh instead of read from the server, so a field left out goes back to its
      // default; /instances and /policy keep the current value.
      KioskPolicy k;
      const std::string mode = body.value("mode", "answer");
      if (mode == "answer") {
        k.mode = KioskPolicy::Mode::Answer;
      } else if (mode == "none") {
        k.mode = KioskPolicy::Mode::NoAnswer;
      } else if (mode == "double") {
        k.mode = KioskPolicy::Mode::Double;
      } else {
        // Leaves before SetKioskPolicy, so an unknown mode does not change the policy in force.
        co_return fail(400, "mode must be answer, none or double");
      }
      k.password = body.value("password", k.password);
      k.delay = Millis(body.value("delay_ms", 0));
      srv.SetKioskPolicy(k);
      co_return reply(200, json{{"mode", mode}});
    }
    if (req.method == "GET" && req.path == "/kiosk-questions") {
      // Parentheses matter: with some compilers json{...} would wrap the list in another array.
      co_return reply(200, json(srv.KioskQuestions()));
    }
    if (req.method == "POST" && req.path == "/upgrade") {
      std::string why;
      auto s = pickSession(srv, body, why);
      if (!s) co_return fail(404, why);
      UpgradeOptions o;
      // A path on the machine this program runs on; the package itself is not part of the request.
      const std::string file = body.value("file", "");
      // the package can be large: read it off the I/O threads
      auto data = co_await platform::RunBlocking([file] { return misc::ReadFile(file); });
      if (!data) co_return fail(400, data.error().Text());
      o.data = std::move(*data);
      // Passing the field as its own default keeps what UpgradeOptions sets when the key is
      // absent.
      o.filename = body.value("filename", o.filename);
      o.arch = body.value("arch", o.arch);
      o.partSize = body.value("part_size", o.partSize);
      o.uploadID = body.value("upload_id", o.uploadID);
      o.componentVersion = body.value("component_version", o.componentVersion);
      o.corruptHash = body.value("corrupt_hash", false);
      auto r = co_await s->PushUpgrade(std::move(o));
      co_return reply(200, json{{"answered", r.answered},
                                {"response", r.response.ErrorMsg},
                                {"parts_sent", r.partsSent},
                                {"error", r.err ? r.err.Text() : ""}});
    }
    if (req.method == "POST" && req.path == "/file-upload") {
      std::string why;
      auto s = pickSession(srv, body, why);
      if (!s) co_return fail(404, why);
      FileUploadOptions o;
      // "file" is read from this program's disk and wins over "data", which carries the content in
      // the request itself.
      if (body.contains("file")) {
        const std::string file = body.value("file", "");
        auto data = co_await platform::RunBlocking([file] { return misc::ReadFile(file); });
        if (!data) co_return fail(400, data.error().Text());
        o.data = std::move(*data);
      } else {
        o.data = body.value("data", "");
      }
      o.filename = body.value("filename", "");
      o.id = body.value("id", o.id);
      o.uploadID = body.value("upload_id", o.uploadID);
      o.partSize = body.value("part_size", o.partSize);
      o.corruptHash = body.value("corrupt_hash", false);
      o.errorMsgInPart = body.value("error_in_part", 0);
      auto r = co_await s->PushFile(std::move(o));
      co_return reply(200, json{{"connected", r.connected},
                                {"answered", r.answered},
                                {"max_buffer_size", r.response.MaxBufferSize},
                                {"max_file_size", r.response.MaxFileSize},
                                {"parts_sent", r.partsSent},
                                {"closed_by_agent", r.closedByAgent},
                                {"error", r.err ? r.err.Text() : ""}});
    }
    if (req.method == "POST" && req.path == "/file-delete") {
      std::string why;
      auto s = pickSession(srv, body, why);
      if (!s) co_return fail(404, why);
      if (Error e = co_await s->DeleteFile(body.value("id", "sim-conn-1"), body.value("filename", ""))) {
        co_return fail(400, e.Text());
      }
      co_return reply(200, json{{"sent", true}});
    }
    if (req.method == "POST" && req.path == "/auto-fetch") {
      std::string why;
      auto s = pickSession(srv, body, why);
      if (!s) co_return fail(404, why);
      // An empty body switches this on, for the newest session; switching off takes an explicit
      // "on": false.
      s->SetAutoFetch(body.value("on", true), body.value("save_dir", ""));
      co_return reply(200, json{{"session", s->ID()}});
    }
    if (req.method == "GET" && req.path == "/downloads") {
      auto s = srv.SessionByID(queryInt(req.rawQuery, "session", 0));
      if (!s) co_return fail(404, "no such session");
      json arr = json::array();
      for (const auto& d : s->Downloads()) {
        // "announced_size" is what the agent stated and "size" the bytes held so far, so a short
        // or unfinished download shows as a difference.
        arr.push_back({{"id", d.announcement.ID},
                       {"filename", d.announcement.Filename},
                       {"announced_size", d.announcement.Filesize},
                       {"size", d.data.size()},
                       {"parts", d.parts.size()},
                       {"complete", d.complete},
                       {"hash_matches", d.HashMatches()},
                       {"error", d.err ? d.err.Text() : ""}});
      }
      co_return reply(200, arr);
    }
    if (req.method == "POST" && req.path == "/close") {
      std::string why;
      auto s = pickSession(srv, body, why);
      if (!s) co_return fail(404, why);
      // Code 1000 is the normal closure of a WebSocket. The shared_ptr keeps the session object
      // valid for the ID read after the close.
      co_await s->Close(body.value("code", 1000));
      co_return reply(200, json{{"closed", s->ID()}});
    }
    if (req.method == "POST" && req.path == "/instances") {
      // Works on a copy that is stored at the end, so a value of the wrong type throws before
      // anything has changed on the server.
      LoadBalancer lb = srv.GetLoadBalancer();
      if (body.contains("cookie_name")) lb.cookieName = body["cookie_name"].get<std::string>();
      if (body.contains("instances")) {
        // The given list replaces the old one, and an empty one removes all instances. The
        // sequence is not reset along with it; send a new one in the same body if it has to
        // change.
        lb.instances.clear();
        for (const auto& i : body["instances"]) {
          lb.instances.push_back(Instance{i.value("app_id", ""), i.value("cookie", "")});
        }
      }
      if (body.contains("sequence")) lb.sequence = body["sequence"].get<std::vector<size_t>>();
      if (body.contains("extra_cookies")) lb.extraCookies = body["extra_cookies"].get<std::vector<std::string>>();
      lb.refreshOnVerify = body.value("refresh_on_verify", lb.refreshOnVerify);
      lb.refreshOnUpgrade = body.value("refresh_on_upgrade", lb.refreshOnUpgrade);
      srv.SetLoadBalancer(lb);
      co_return reply(200, json{{"instances", lb.instances.size()}});
    }
    if (req.method == "POST" && req.path == "/policy") {
      // Changed as a copy and stored whole, as in /instances. An empty "subnets" array clears the
      // list, while leaving the key out keeps it.
      RegistrationPolicy p = srv.GetRegistrationPolicy();
      p.clientID = body.value("client_id", p.clientID);
      p.clientSecret = body.value("client_secret", p.clientSecret);
      p.refuse = body.value("refuse", p.refuse);
      p.refusalMessage = body.value("message", p.refusalMessage);
      if (body.contains("subnets")) p.subnets = body["subnets"].get<std::vector<std::string>>();
      p.issueCertificates = body.value("issue_certificates", p.issueCertificates);
      srv.SetRegistrationPolicy(p);
      co_return reply(200, json{{"ok", true}});
    }
    if (req.method == "POST" && req.path == "/fail-status") {
      // With an empty body, one status request is made to fail with 503.
      srv.FailStatusRequests(body.value("status", 503), body.value("count", 1));
      co_return reply(200, json{{"ok", true}});
    }
  } catch (const json::exception& e) {
    co_return fail(400, e.what());
  }
  // A known path with the wrong method also ends here, so GET /bridge is a 404 and not a 405.
  co_return fail(404, "no such endpoint: " + req.method + " " + req.path);
}

}  // namespace

// Returns without waiting for requests. The listener is opened before the coroutine is spawned, so
// a failure to listen reaches the caller as an error instead of being lost in the detached
// coroutine.
Result<std::unique_ptr<Admin>> Admin::Start(Server& server, const std::string& listen) {
  auto st = std::make_shared<State>();
  st->server = &server;
  auto http = netx::HttpServer::Listen(listen, netx::HttpServerOptions{},
                                       [st](netx::HttpServerRequest& r) { return handle(st, r); });
  if (!http) return http.error();
  std::unique_ptr<Admin> a(new Admin());
  a->http_ = *http;
  a->st_ = st;
  // Captures the server handle and not the Admin, which may be destroyed while Serve still runs.
  // The lambda is handed over uncalled because co_spawn then keeps it, and with it the capture,
  // alive as long as the coroutine.
  asio::co_spawn(
      platform::IoExecutor(), [h = a->http_]() -> awaitable<void> { (void)co_await h->Serve(); }, orv::detached);
  return a;
}

Admin::~Admin() { Stop(); }

// May be called before the destructor calls it again: the second run finds the bridge list already
// empty.
void Admin::Stop() {
  if (http_) http_->Shutdown();
  std::vector<std::unique_ptr<Bridge>> bs;
  {
    std::lock_guard lk(st_->mu);
    // Swapped out under the lock and destroyed when bs goes out of scope, after the unlock, so
    // closing bridges does not hold up a request waiting for the mutex.
    bs.swap(st_->bridges);
  }
}

// Stop shuts the server down but does not clear http_, so the pointer is still set here
// afterwards.
uint16_t Admin::Port() const { return http_->Port(); }

}  // namespace orv::serversim
