// The admin interface of the server-sim program: plain HTTP with JSON bodies
// on a loopback port, for drivers that run the sim out of process (the demo,
// the benchmarks, integration tests in other languages).
//
//   GET  /agents            live sessions: [{"id","service","instance","cookie","set_cookie","hostname",
//                           "client_id","client_version","protocol","csr","allow_remote_upgrades",
//                           "fips_mode","remote_addr"}]
//   GET  /registrations     every registration attempt: [{"service","instance","cookie","hostname",
//                           "accepted","outcome"}]
//   POST /bridge            {"session": id | "service": name, "address": "127.0.0.1:22"}
//                           → {"port": p}; a local TCP listener, every client dialled through the agent
//                           (with "service": the newest live session of that service at each client)
//   POST /dial              {"session"|"service", "network": "tcp", "address": "...", "timeout_ms"}
//                           → {"id", "status", "reply_type", "connected", "error"}; a successful data
//                           connection is closed again at once
//   POST /carrier-dial      {"session"|"service", "id", "address", "web_service_name", "web_service_url",
//                           "session_id", "container_session_id", "profile" (object or text), "browser",
//                           "kiosk_mode", "x11_backend", "timeout_ms", "http_get": path}
//                           → {"id", "status", "reply_type", "connected", "file_transfer_enabled", "error",
//                           "page"}; with "http_get" an HTTP/1.0 GET of that path goes through the relay
//                           and "page" holds the answer
//   POST /kiosk             {"mode": "answer"|"none"|"double", "password", "delay_ms"}: how kiosk
//                           password questions are answered (default: at once, "sim-kiosk-password")
//   GET  /kiosk-questions   ["<container session>", ...] every kiosk password question, in order
//   GET  /status-messages   [{"session","service","Status","StatusMessage","UpgradeStatus",
//                           "UpgradeTimestamp","ActiveConnections","ClientID","ClientVersion",...}]
//                           (?session=id for one session)
//   GET  /messages?session=id  [{"type","name","size"}] every control message received
//   POST /upgrade           {"session"|"service", "file": path, "filename", "arch", "part_size",
//                           "upload_id", "component_version", "corrupt_hash"}
//                           → {"answered", "response": ErrorMsg, "parts_sent", "error"}
//   POST /file-upload       {"session"|"service", "filename": "<container session>/<name>", "file": path
//                           | "data": text, "id", "upload_id", "part_size", "corrupt_hash", "error_in_part"}
//                           → {"connected", "answered", "max_buffer_size", "max_file_size", "parts_sent",
//                           "closed_by_agent", "error"}: a file pushed to a Carrier
//   POST /file-delete       {"session"|"service", "id", "filename"}: asks a Carrier to delete a file
//   POST /auto-fetch        {"session"|"service", "on": true, "save_dir": dir}: every file the Carrier
//                           announces is answered and fetched (and written into save_dir)
//   GET  /downloads?session=id  [{"id","filename","announced_size","size","parts","complete",
//                           "hash_matches","error"}] the files fetched so far
//   POST /close             {"session": id, "code": 1001}
//   POST /instances         {"cookie_name": "SIMLB", "instances": [{"app_id","cookie"}], "sequence": [..],
//                           "extra_cookies": [..], "refresh_on_verify", "refresh_on_upgrade"}
//   POST /policy            {"client_id","client_secret","refuse","message","subnets": [..],
//                           "issue_certificates"}: the default registration policy
//   POST /fail-status       {"status": 503, "count": 2}
//   GET  /hits              {path: count} of the TLS listener's requests
//
// A session is named by "session" (its id from /agents) or by "service" (the
// newest live session of that service); with neither, the newest live session.
// Errors answer 400/404 with {"error": text}.
#pragma once

#include <memory>
#include <string>

#include "netx/http.hpp"
#include "server-sim/serversim.hpp"

namespace orv::serversim {

class Admin {
 public:
  static Result<std::unique_ptr<Admin>> Start(Server& server, const std::string& listen);
  ~Admin();
  uint16_t Port() const;
  void Stop();

  struct State;

 private:
  Admin() = default;
  std::shared_ptr<netx::HttpServer> http_;
  std::shared_ptr<State> st_;
};

}  // namespace orv::serversim
