// Request capture: plain HTTPS requests recorded per listening port while a
// RequestCapture for that server lives.
#include <map>
#include <mutex>

#include <boost/beast/core/string.hpp>

#include "server-sim/internal.hpp"

namespace orv::serversim {

// Holds the requests recorded for one port. A RequestCapture registers its State in a global map
// under the server's port, and CaptureRequest looks it up there and appends. Both share ownership,
// so a capture may be destroyed while a request is being recorded.
struct RequestCapture::State {
  mutable std::mutex m;
  std::vector<CapturedRequest> requests;
};

namespace {

// Guards the map alone; each State has its own mutex for its list.
std::mutex captureMu;
std::map<uint16_t, std::shared_ptr<RequestCapture::State>>& captures() {
  static std::map<uint16_t, std::shared_ptr<RequestCapture::State>> m;
  return m;
}

}  // namespace

// Names match without regard to case; repeated headers give one value each, in order.
std::vector<std::string> CapturedRequest::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) out.push_back(v);
  }
  return out;
}

void CaptureRequest(uint16_t port, const netx::HttpRequest& req) {
  std::shared_ptr<RequestCapture::State> st;
  {
    std::lock_guard lk(captureMu);
    auto it = captures().find(port);
    if (it == captures().end()) return;
    st = it->second;
  }
  CapturedRequest c;
  c.method = std::string(req.method_string());
  c.target = std::string(req.target());
  for (const auto& f : req.base()) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  c.body = req.body();
  std::lock_guard lk(st->m);
  st->requests.push_back(std::move(c));
}

RequestCapture::RequestCapture(const Server& server) : port_(server.Port()), st_(std::make_shared<State>()) {
  std::lock_guard lk(captureMu);
  // A second capture on the same port replaces the first, which then records nothing more.
  captures()[port_] = st_;
}

RequestCapture::~RequestCapture() {
  std::lock_guard lk(captureMu);
  auto it = captures().find(port_);
  // The pointer comparison keeps a replaced capture from removing its successor's entry.
  if (it != captures().end() && it->second == st_) captures().erase(it);
}

std::vector<CapturedRequest> RequestCapture::Requests() const {
  std::lock_guard lk(st_->m);
  return st_->requests;
}

std::vector<CapturedRequest> RequestCapture::Requests(const std::string& path) const {
  std::vector<CapturedRequest> out;
  for (auto& r : Requests()) {
    // "/a?x=1" matches path "/a"; without a '?' the whole target is compared.
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace orv::serversim
