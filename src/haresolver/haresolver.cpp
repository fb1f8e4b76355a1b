#include "haresolver/haresolver.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/strings.hpp"
#include "netx/tls.hpp"
#include "netx/url.hpp"
#include "secsh/x509.hpp"
#include "tlsconfig/tlsconfig.hpp"

namespace orv::haresolver {
namespace {

using json = nlohmann::json;

// A string field: absent and null read as "".
Error stringField(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Errorf("cannot decode status: %q is not a string", key);
  out = it->get<std::string>();
  return Error();
}

}  // namespace

Result<Data> DecodeData(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    // the parser's own text says where the input went wrong
    try {
      (void)json::parse(body);
    } catch (const json::exception& e) {
      return Errorf("cannot decode status: %s", e.what());
    }
    return Errorf("cannot decode status: invalid JSON");
  }
  Data d;
  if (j.is_null()) return d;
  if (!j.is_object()) return Errorf("cannot decode status: not a JSON object");
  for (auto [key, field] : {std::pair{"version", &d.Version}, std::pair{"status", &d.Status},
                            std::pair{"status_message", &d.StatusMessage}, std::pair{"app_id", &d.AppID}}) {
    if (Error e = stringField(j, key, *field)) return e;
  }
  if (auto it = j.find("status_details"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("cannot decode status: %q is not a list", "status_details");
    for (const json& m : *it) {
      std::map<std::string, std::string> entry;
      if (!m.is_null()) {
        if (!m.is_object())
          return Errorf("cannot decode status: %q holds a value that is not an object", "status_details");
        for (const auto& [k, v] : m.items()) {
          if (v.is_null()) {
            entry[k] = "";
          } else if (v.is_string()) {
            entry[k] = v.get<std::string>();
          } else {
            return Errorf("cannot decode status: %q holds a value that is not a string", "status_details");
          }
        }
      }
      d.StatusDetails.push_back(std::move(entry));
    }
  }
  return d;
}

HAResolver::HAResolver(Params params, std::shared_ptr<https::HttpsClient> client)
    : params_(std::move(params)), httpsClient_(std::move(client)) {
  // Reads from params_ because the parameter has already been moved from. The set drops repeated
  // names and holds names only, since cookie values differ between instances.
  knownLBCookies_.insert(params_.KnownCookies.begin(), params_.KnownCookies.end());
}

Result<std::shared_ptr<HAResolver>> NewHAResolver(std::string APIEndPoint, std::string TrustAnchorCertificate,
                                                  const tlsconfig::ClientSettings& tls,
                                                  std::vector<std::string> KnownCookies, int MaxInstances) {
  const bool TLSInsecure = tls.insecure;
  if (KnownCookies.empty()) {
    Error e = Errorf("No known load balancer cookies specified");
    logging::Errorf(e);
    return e;
  }
  auto parsed = boost::urls::parse_uri_reference(APIEndPoint);
  if (!parsed) return Errorf("parse %q: %s", APIEndPoint, parsed.error().message());
  const std::string scheme = misc::ToLowerASCII(std::string(parsed->scheme()));
  if (scheme != "https" && scheme != "http") {
    Error e = Errorf("Invalid APIEndPoint url '%s'", APIEndPoint);
    logging::Errorf(e);
    return e;
  }
  if (!TrustAnchorCertificate.empty()) {
    if (auto cert = secsh::ParseX509PEMCertificate(TrustAnchorCertificate); !cert) {
      Error e = Errorf("Invalid TrustAnchorCertificate: %v", cert.error());
      logging::Errorf(e);
      return e;
    }
  }

  // The shared client (its time-out and redirect policy) with a transport of
  // the resolver's own.
  auto client = https::NewHttpsClient(tls);
  if (!client) return Errorf("Failed to create HTTPS client");
  auto ctx = netx::PinnedClientContext(TrustAnchorCertificate, TLSInsecure);
  if (!ctx) return ctx.error();
  https::ClientTransport transport;
  transport.tls = *ctx;
  // its probes are the control sessions' business: never behind the dials'
  transport.lookupLane = netx::LookupLane::Control;
  client->SetTransport(std::move(transport));

  Params p;
  p.APIEndPoint = std::move(APIEndPoint);
  p.TrustAnchorCertificate = std::move(TrustAnchorCertificate);
  p.TLSInsecure = TLSInsecure;
  p.KnownCookies = std::move(KnownCookies);
  p.MaxInstances = MaxInstances;
  return std::make_shared<HAResolver>(std::move(p), std::move(client));
}

awaitable<Result<HAResolver::Answer>> HAResolver::getResponse(netx::HeaderList headers) {
  auto res = co_await httpsClient_->Do("GET", params_.APIEndPoint, std::move(headers));
  if (!res) {
    logging::Errorf("%s", res.error());
    co_return res.error();
  }
  // Only 200 counts: another 2xx status, such as 204, is an error here because the body is needed
  // for the application id.
  if (res->status != 200) {
    logging::Errorf("Request failed with status %s", res->StatusLine());
    co_return Errorf("Request failed with status %s", res->StatusLine());
  }
  auto data = DecodeData(res->body);
  if (!data) {
    logging::Errorf("Content: %s", res->body);
    logging::Errorf("%s", data.error());
    co_return data.error();
  }
  logging::Debugf("Service version: %s, appid: %s, status: %s", data->Version, data->AppID, data->Status);
  Answer a;
  a.appID = data->AppID;
  for (const std::string& h : res->HeaderValues("Set-Cookie")) {
    // A Set-Cookie header that does not parse is skipped without failing the answer.
    if (auto c = netx::ParseSetCookie(h)) a.cookies.push_back(std::move(*c));
  }
  co_return a;
}

// With MaxInstances 4 and known cookie LB, the answers a with LB=1, b with LB=2, a, and a failed
// request give a → LB=1 and b → LB=2. The repeated id and the failure each use up a probe.
awaitable<Result<extenderutil::InstanceMap>> HAResolver::ResolveHAInstances() {
  logging::Infof("Connecting to Orvane at %s", params_.APIEndPoint);
  extenderutil::InstanceMap instances;
  std::map<std::string, std::string> owner;  // "name=value" → application id

  for (int attempt = 0; attempt < params_.MaxInstances; ++attempt) {
    // every probe on a connection of its own and without a cookie, so that
    // the balancer may pick any instance
    auto answer = co_await getResponse({{"Connection", "close"}});
    // getResponse has already logged the error. If every probe fails, the result is an empty map
    // and not an error, so callers must handle that case.
    if (!answer) continue;
    const std::string& id = answer->appID;
    if (instances.contains(id)) {
      logging::Debugf("AppID '%s' is already resolved", id);
      continue;
    }
    logging::Debugf("Got appID: '%s'", id);

    bool known = false;
    for (const netx::Cookie& c : answer->cookies) {
      // Copies just the name and value, so that the owner key and the cookie sent back later have
      // the form "name=value".
      const netx::Cookie cookie{c.Name, c.Value};
      if (!knownLBCookies_.contains(cookie.Name)) {
        logging::Debugf("Unknown cookie '%s', ignoring", cookie.String());
        continue;
      }
      logging::Debugf("Known LB cookie: %s", cookie.Name);
      known = true;
      const std::string key = cookie.String();
      auto other = owner.find(key);
      // One cookie pair cannot lead to two instances. If a and then b answer with LB=1, a is
      // removed and b is not added, as the cookie would not tell which of them is reached.
      if (other != owner.end() && other->second != id) {
        instances.erase(other->second);
        logging::Debugf("LB cookie for appID '%s' conflicts with appID '%s' cookie '%s'", id, other->second, key);
      } else {
        owner[key] = id;
        instances[id] = cookie;
        logging::Debugf("Resolved appID '%s' cookie '%s'", id, key);
      }
      // Only the first known cookie of an answer is used, even when it caused a conflict.
      break;
    }
    if (!known) {
      // An instance without a known cookie cannot be addressed on purpose, so it is accepted only
      // while the map is empty. If a was resolved with LB=1 and b then answers without a known
      // cookie, the whole resolve fails.
      if (!instances.empty()) {
        Error e = Errorf("Resolve found conflicting HA instances");
        logging::Errorf("%v", e);
        co_return e;
      }
      instances[id] = std::nullopt;
    }
  }
  logging::Infof("Resolved %d HA instances", instances.size());
  co_return instances;
}

awaitable<Result<std::optional<netx::Cookie>>> HAResolver::VerifyHAInstance(std::string appID,
                                                                            std::optional<netx::Cookie> cookie) {
  using R = Result<std::optional<netx::Cookie>>;
  if (!cookie) co_return R(std::optional<netx::Cookie>());
  logging::Debugf("Verifying appID '%s' using cookie '%s'", appID, cookie->String());
  auto answer = co_await getResponse({{"Cookie", cookie->String()}});
  if (!answer) co_return R(answer.error());
  if (answer->appID != appID) co_return R(extenderutil::ErrMismatchingAppID());
  netx::Cookie out{cookie->Name, cookie->Value};
  for (const netx::Cookie& c : answer->cookies) {
    if (c.Name == out.Name) out.Value = c.Value;
  }
  co_return R(std::optional<netx::Cookie>(std::move(out)));
}

}  // namespace orv::haresolver
