// The simulated central server: the server side of the agent's wire protocol
// and of the HTTPS endpoints the agent calls, for tests, the demo and the
// benchmarks.
//
// One TLS listener serves, on one port:
//   - the control WebSocket of each service at its path ("/extender-service",
//     "/ssh-proxy", "/ssh-mitm", "/rdp-proxy", "/rdp-mitm"): the registration
//     (type 2) is read and answered (type 3) by the registration policy;
//     every accepted control connection becomes an AgentSession;
//   - the data WebSockets at "<service path>/<escaped ID>": the target
//     registration (type 4) is answered (type 5) and the connection is handed
//     to the dial that waits for that ID;
//   - plain HTTPS GETs: the status URL "<...>/<service>/api/v1/status" behind
//     a simulated load balancer (instances with app ids and stickiness
//     cookies), the CA list "<...>/authorizer/api/v1/extender/cas", the
//     fallback CRL "<...>/authorizer/api/v1/extender/cas/<id>/crl", and any
//     bytes registered with ServeBytes.
//
// Threads: everything runs on the process runtime (platform::Io()); every
// WebSocket and every bridged socket has a strand of its own. The coroutine
// operations may be awaited from any executor. The ...Blocking wrappers run
// the coroutine on the runtime and wait for it; never call them from an I/O
// thread. Every wait is bounded by a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extender_protocol/extender_protocol.hpp"
#include "misc/error.hpp"
#include "platform/asio.hpp"

namespace orv::extenderutil {
class ExtenderTransport;
}

namespace orv::serversim {

using Millis = std::chrono::milliseconds;

// SHA-256 of `data` as lower-case hexadecimal.
std::string SHA256Hex(std::string_view data);

// The services the server offers, in the order the agent knows them.
const std::vector<std::string>& KnownServices();

// ---------------------------------------------------------------------------
// Certificates.

struct PKI {
  std::string caCertPEM;
  std::string caKeyPEM;  // empty: no certificate issuance and no CRL
  std::string serverCertPEM, serverKeyPEM;
};

// A new RSA CA ("O=Orvane server-sim/CN=server-sim CA") and a server
// certificate for 127.0.0.1, ::1 and localhost signed by it.
Result<PKI> GeneratePKI();
// Reads the PEM files; caKeyPath may be empty.
Result<PKI> LoadPKI(const std::string& certPath, const std::string& keyPath, const std::string& caPath,
                    const std::string& caKeyPath);
// Writes ca.crt, ca.key (0600), server.crt and server.key (0600) into `dir`.
Error WritePKI(const PKI& pki, const std::string& dir);

// A certificate the sim issued for a CSR.
struct IssuedCert {
  std::string serialHex;  // upper-case hexadecimal, as openssl prints it
  std::string subject;    // one-line form, "OU=.../CN=..."
  std::string pem;
  std::string service;  // the service whose registration carried the CSR
};

// ---------------------------------------------------------------------------
// Policies.

// How a registration (type 2) is answered. The first matching policy of the
// queue is used once; otherwise the default policy.
struct RegistrationPolicy {
  std::string onlyService;  // queued policies: the service it applies to; empty: any
  // Accepted credentials; an empty clientID accepts any.
  std::string clientID, clientSecret;
  bool refuse = false;  // refuse whatever the credentials
  std::string refusalMessage = "Registration refused: invalid client credentials";
  std::vector<std::string> subnets;                // Subnets of the reply
  bool issueCertificates = true;                   // sign a CSR carried by the request
  std::vector<std::string> crlDistributionPoints;  // URLs put into issued certificates
  // Fault injection.
  int replyType = extender_protocol::MSG_REGISTER_REPLY;  // another type instead of 3
  uint32_t replyVersion = extender_protocol::RegistrationReply::kVersion;
  size_t replyPayloadSize = 0;  // non-zero: pad Message so the payload has exactly this size
  bool neverAnswer = false;     // hold the connection without an answer
  int closeCode = 0;            // close instead of answering (1006: drop the TCP connection)
};

// How a target registration (type 4) is answered.
struct TargetRegistrationPolicy {
  bool checkCredentials = true;  // compare with the registration policy's credentials
  bool refuse = false;
  std::string refusalMessage = "Target registration refused: invalid client credentials";
  bool neverAnswer = false;
};

// The load balancer in front of the instances.
struct Instance {
  std::string appID;
  std::string cookieValue;  // empty: "lb-" + appID
};
struct LoadBalancer {
  std::string cookieName = "SIMLB";  // empty: no cookies at all (a single server)
  std::vector<Instance> instances{{"sim-app-1", ""}};
  // Instance indices handed out in turn to requests without a known cookie;
  // empty: round robin.
  std::vector<size_t> sequence;
  // Set-Cookie values ("name=value") sent before the known cookie.
  std::vector<std::string> extraCookies;
  bool refreshOnVerify = false;   // a status request carrying the cookie gets a new value
  bool refreshOnUpgrade = false;  // so does a WebSocket upgrade carrying the cookie
  std::string version = "sim-1.0";
};

// ---------------------------------------------------------------------------
// Received control messages.

struct Received {
  uint8_t type = 0;
  std::string payload;
  std::chrono::system_clock::time_point at;
};

// A record of a registration attempt (accepted or not).
struct RegistrationRecord {
  std::string service;
  std::string instance;  // app id the connection was assigned to
  std::string cookie;    // the Cookie request header, as sent
  extender_protocol::RegistrationRequest_v4 request;
  bool decoded = false;  // a type-2 message with a record of version 4 arrived
  bool accepted = false;
  std::string outcome;  // "accepted", the refusal message, or what went wrong
};

// ---------------------------------------------------------------------------
// A data connection (one relayed connection) on the server side.

struct DataRead {
  std::string data;
  bool eof = false;        // end of input: the agent's "EOF" marker or a close with code 1000
  bool eofMarker = false;  // eof, and it was the peer's "EOF" marker (not its close)
  Error err;               // any other failure (close codes other than 1000 included)
};

struct Datagram {
  std::string key;
  std::string payload;
  Error err;
};

class DataConn : public std::enable_shared_from_this<DataConn> {
 public:
  struct Init;
  explicit DataConn(Init init);
  ~DataConn();

  const std::string& ID() const { return id_; }
  const std::string& Service() const { return service_; }
  const std::string& Cookie() const { return cookie_; }  // Cookie header of the data WebSocket
  const extender_protocol::TargetRegistrationRequest& Registration() const { return reg_; }
  const std::shared_ptr<extenderutil::ExtenderTransport>& Transport() const { return trans_; }

  // Each message is bounded by a 30 s write deadline.
  awaitable<Error> Write(std::string data);
  awaitable<Error> SendEOF();
  // One data message. A read that runs out of time ends the connection.
  awaitable<DataRead> Read(Millis timeout = Millis(10000));
  // code 0: the transport's orderly close (empty close frame); 1006: drop the
  // TCP connection; else a close frame with that status code.
  awaitable<void> Close(int code = 0);
  // UDP: one UDPDatagram record (Version 5 unless given) as the whole payload.
  awaitable<Error> WriteDatagram(std::string key, std::string payload,
                                 uint32_t version = extender_protocol::UDPDatagram::kVersion);
  awaitable<Datagram> ReadDatagram(Millis timeout = Millis(10000));

  Error WriteBlocking(std::string data);
  Error SendEOFBlocking();
  DataRead ReadBlocking(Millis timeout = Millis(10000));
  // Reads until end of input, error or `limit` bytes; the bytes and the end.
  DataRead ReadAllBlocking(Millis timeout = Millis(10000), size_t limit = 64u << 20);
  void CloseBlocking(int code = 0);
  Error WriteDatagramBlocking(std::string key, std::string payload);
  Datagram ReadDatagramBlocking(Millis timeout = Millis(10000));

 private:
  friend class AgentSession;
  friend struct ServerImpl;
  std::string id_, service_, cookie_;
  extender_protocol::TargetRegistrationRequest reg_;
  std::shared_ptr<extenderutil::ExtenderTransport> trans_;
  void* raw_ = nullptr;  // the WebSocket stream inside trans_ (netx::WsStream*)
  bool closed_ = false;  // strand only
};

// ---------------------------------------------------------------------------
// One accepted control connection.

struct DialResult {
  std::string status;                       // the reply's Status; empty on success
  int replyType = -1;                       // 1 or 7; -1 when no reply came
  bool carrierFileTransferEnabled = false;  // from a type-7 reply
  std::shared_ptr<DataConn> conn;           // the data connection on success
  Error err;                                // sending failed, time-out, session ended, bad reply
  bool ok() const { return !err && status.empty() && conn != nullptr; }
};

struct UpgradeOptions {
  std::string data;  // the file's bytes
  std::string filename = "orvane-extender.rpm";
  std::string arch = "x86_64";
  std::string componentVersion = "42.3-1";
  std::optional<std::string> hash;  // default: SHA-256 hex of data
  bool corruptHash = false;         // send a hash that does not match
  std::string uploadID = "sim-upload-1";
  size_t partSize = 64 * 1024;
  uint32_t partVersion = extender_protocol::UpgradeFileUpload::kVersion;
  // Faults, by 1-based part number (0: none). Sending stops after the faulty part.
  int wrongUploadIDInPart = 0;
  int errorMsgInPart = 0;
  std::string errorMsg = "Upload failed on the server";
  // A control message of another type sent before this part (sending stops there).
  int foreignMessageBeforePart = 0;
  uint8_t foreignType = extender_protocol::MSG_DIAL;
  std::string foreignPayload;
  // What the offer and the parts announce, when it should differ from the
  // truth (a larger file, more parts than announced).
  std::optional<int64_t> announcedSize;
  std::optional<uint32_t> announcedParts;
  Millis pauseBeforeLast{0};
  Millis responseTimeout{10000};
};

struct UpgradeResult {
  bool answered = false;  // a type-18 response arrived
  extender_protocol::UpgradeUploadResponse response;
  int partsSent = 0;
  Error err;
};

// A file pushed to a Carrier: announcement (11), the agent's transfer
// WebSocket at "<service path>/fileupload/<ID>/<UploadID>", its response
// (code 12), then the parts (13).
struct FileUploadOptions {
  std::string data;
  std::string id = "sim-conn-1";  // the announcement's ID
  std::string filename;           // as the server names it: "<container session>/<name>"
  std::string uploadID = "sim-upload-1";
  std::optional<std::string> hash;  // default: SHA-256 hex of data
  bool corruptHash = false;         // announce a hash that does not match
  size_t partSize = 0;              // 0: the MaxBufferSize of the agent's response
  uint32_t partVersion = extender_protocol::CarrierFileUpload::kVersion;
  // Faults, by 1-based part number (0: none).
  int errorMsgInPart = 0;  // that part carries errorMsg (and no data)
  std::string errorMsg = "Upload failed on the server";
  int otherFilenameInPart = 0;  // that part names otherFilename
  std::string otherFilename;
  int foreignMessageBeforePart = 0;  // a message of foreignType instead of that part; sending stops
  uint8_t foreignType = extender_protocol::MSG_DIAL;
  int holdBeforePart = 0;  // wait for `release` (set by the caller) before sending that part
  std::shared_ptr<std::atomic<bool>> release;
  Millis timeout{10000};  // each wait: the transfer connection, the response, the agent's close
};

struct FileUploadResult {
  bool connected = false;  // the agent opened the transfer WebSocket
  bool answered = false;   // its code-12 response arrived
  extender_protocol::CarrierFileUploadResponse response;
  int partsSent = 0;
  bool closedByAgent = false;  // the agent closed the transfer WebSocket afterwards
  Error err;
};

// One part of a file fetched from a Carrier.
struct FileDownloadPart {
  uint32_t version = 0, partNumber = 0, totalParts = 0;
  bool last = false;
  int64_t filesize = 0;
  std::string errorMsg, filename, clientID, clientSecret;
  size_t size = 0;
};

struct FileDownloadResult {
  extender_protocol::CarrierFileDownloadRequest announcement;  // what was answered
  std::string downloadID;
  bool connected = false;  // the agent opened the transfer WebSocket
  std::vector<FileDownloadPart> parts;
  std::string data;       // the parts' data, assembled in arrival order
  bool complete = false;  // a part with the last flag arrived
  bool closedByAgent = false;
  Error err;
  bool HashMatches() const { return SHA256Hex(data) == announcement.Hash; }
};

struct ServerImpl;

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  struct Init;
  explicit AgentSession(Init init);
  ~AgentSession();

  int ID() const { return id_; }  // 1, 2, ... in order of acceptance
  const std::string& Service() const { return service_; }
  const std::string& Instance() const { return instance_; }    // app id
  const std::string& Cookie() const { return cookie_; }        // Cookie request header, as sent
  const std::string& SetCookie() const { return setCookie_; }  // Set-Cookie sent in the 101, if any
  const extender_protocol::RegistrationRequest_v4& Registration() const { return reg_; }
  const std::string& IssuedCertPEM() const { return issuedCert_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }

  bool Closed() const;
  // The error that ended the session's reader (EOF for an orderly end).
  Error CloseError() const;
  bool WaitClosedBlocking(Millis timeout);

  // MSG_DIAL (Version 1) with `id` (a fresh one when empty); waits for the
  // reply and, on success, for the data WebSocket of that ID.
  awaitable<DialResult> Dial(std::string id, std::string network, std::string address, Millis timeout = Millis(10000));
  // MSG_CARRIER_DIAL (Version 101); ID, Network and Address as in `req`
  // (a fresh ID when empty).
  awaitable<DialResult> CarrierDial(extender_protocol::CarrierDialRequest req, Millis timeout = Millis(30000));
  // Waits for a data connection `id` that the agent opens on its own (no dial
  // is sent), as for a connection the agent's tests dial directly.
  awaitable<DialResult> AcceptDataConnection(std::string id, Millis timeout = Millis(10000));
  DialResult AcceptDataConnectionBlocking(std::string id, Millis timeout = Millis(10000));
  // A control message as given (unknown types, wrong versions, garbage).
  awaitable<Error> SendRaw(uint8_t type, std::string payload);
  template <class R>
  awaitable<Error> Send(uint8_t type, const R& record) {
    auto b = secsh::Marshal(record);
    if (!b) co_return b.error();
    co_return co_await SendRaw(type, std::string(b->View()));
  }
  // A close frame with `code` (1000, 1001, 1011, ...), or a dropped TCP
  // connection for 1006, or the transport's own close for 0.
  awaitable<void> Close(int code);
  // A server that stops reading its control connection (it still writes):
  // the reader pauses after the message it is reading now, and the socket's
  // receive buffer shrinks to the least the system allows, so what the agent
  // sends soon finds no room. false: the reader goes on.
  void PauseReading(bool on);

  // Received control messages, in order (dial replies included).
  std::vector<Received> Messages() const;
  // The first message of `type` at index >= from (0xff: any type).
  awaitable<std::optional<Received>> WaitMessage(uint8_t type, Millis timeout, size_t from = 0);
  std::optional<Received> WaitMessageBlocking(uint8_t type, Millis timeout, size_t from = 0);

  // Decoded status messages (type 16), in order.
  std::vector<extender_protocol::StatusMessageRequest_v6> StatusMessages() const;
  using StatusPredicate = std::function<bool(const extender_protocol::StatusMessageRequest_v6&)>;
  // The first status message at index >= from that satisfies `pred` (any when empty).
  awaitable<std::optional<extender_protocol::StatusMessageRequest_v6>> WaitStatus(StatusPredicate pred, Millis timeout,
                                                                                  size_t from = 0);
  std::optional<extender_protocol::StatusMessageRequest_v6> WaitStatusBlocking(StatusPredicate pred, Millis timeout,
                                                                               size_t from = 0);

  // The upgrade exchange: offer (17), response (18), parts (19).
  awaitable<UpgradeResult> PushUpgrade(UpgradeOptions o);

  // File transfer with a Carrier. PushFile announces a file and sends it.
  awaitable<FileUploadResult> PushFile(FileUploadOptions o);
  // Answers an announcement (type 8) with type 9 under `downloadID` and
  // assembles the parts that arrive on the agent's transfer WebSocket at
  // "<service path>/filedownload/<ID>/<downloadID>".
  awaitable<FileDownloadResult> FetchFile(extender_protocol::CarrierFileDownloadRequest announcement,
                                          std::string downloadID, Millis timeout = Millis(20000));
  // Asks the agent to delete a file (type 14).
  awaitable<Error> DeleteFile(std::string id, std::string filename);
  // From now on every announcement is answered and fetched as it arrives
  // (download IDs "sim-download-<n>"); with `saveDir`, each complete file is
  // also written there under its base name.
  void SetAutoFetch(bool on, std::string saveDir = "");
  std::vector<FileDownloadResult> Downloads() const;
  // The download at `index` of Downloads() once it has ended.
  std::optional<FileDownloadResult> WaitDownloadBlocking(size_t index, Millis timeout);

  FileUploadResult PushFileBlocking(FileUploadOptions o);
  FileDownloadResult FetchFileBlocking(extender_protocol::CarrierFileDownloadRequest announcement,
                                       std::string downloadID, Millis timeout = Millis(20000));
  Error DeleteFileBlocking(std::string id, std::string filename);

  DialResult DialBlocking(std::string id, std::string network, std::string address, Millis timeout = Millis(10000));
  DialResult CarrierDialBlocking(extender_protocol::CarrierDialRequest req, Millis timeout = Millis(30000));
  Error SendRawBlocking(uint8_t type, std::string payload);
  void CloseBlocking(int code);
  UpgradeResult PushUpgradeBlocking(UpgradeOptions o);

 private:
  friend struct ServerImpl;
  awaitable<void> readLoop();
  awaitable<DialResult> dialImpl(uint8_t type, std::string payload, std::string id, Millis timeout);
  void record(uint8_t type, std::string payload);
  void answerKiosk(ServerImpl& srv, const std::string& payload);

  std::weak_ptr<ServerImpl> server_;
  int id_ = 0;
  std::string service_, instance_, cookie_, setCookie_, issuedCert_, remoteAddr_;
  extender_protocol::RegistrationRequest_v4 reg_;
  std::shared_ptr<extenderutil::ExtenderTransport> trans_;
  void* raw_ = nullptr;  // netx::WsStream* inside trans_

  struct State;
  std::unique_ptr<State> st_;
  std::shared_ptr<struct TransferState> xfer_;
  void onAnnouncement(const std::string& payload);
};

// ---------------------------------------------------------------------------
// A local TCP listener whose every client is relayed through a new dial.

class Bridge {
 public:
  struct Impl;
  explicit Bridge(std::shared_ptr<Impl> impl);
  ~Bridge();  // closes the listener
  uint16_t Port() const;
  void Close();
  int Accepted() const;
  int FailedDials() const;
  std::string LastDialStatus() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// The server.

// How kiosk password questions (type 20) of a Carrier are answered.
struct KioskPolicy {
  enum class Mode { Answer, NoAnswer, Double };
  Mode mode = Mode::Answer;
  std::string password = "sim-kiosk-password";
  Millis delay{0};  // before the answer
};

struct Options {
  std::string listen = "127.0.0.1:0";
  PKI pki;  // an empty server certificate: GeneratePKI at start
  // Path of each service's control WebSocket; services not listed use "/<name>".
  std::map<std::string, std::string> servicePaths;
  std::string caID = "sim-ca-1";      // id of the sim's CA in the CA list
  Millis handshakeTimeout{10000};     // TLS handshake and request head
  Millis registrationTimeout{10000};  // wait for a registration / target registration
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Options o);
  ~Server();  // Stop()

  // Closes the listener, every session, data connection and bridge.
  void Stop();

  uint16_t Port() const;
  std::string PublicURL() const;                          // "https://127.0.0.1:<port>"
  std::string BaseURL(const std::string& service) const;  // "wss://127.0.0.1:<port><path>"
  std::string StatusURL(const std::string& service) const;
  std::string CAListURL() const;
  const PKI& Pki() const;

  // Policies (take effect for the next connections).
  void SetRegistrationPolicy(RegistrationPolicy p);
  RegistrationPolicy GetRegistrationPolicy() const;
  void QueueRegistrationPolicy(RegistrationPolicy p);
  void SetTargetRegistrationPolicy(TargetRegistrationPolicy p);
  void SetKioskPolicy(KioskPolicy p);
  KioskPolicy GetKioskPolicy() const;
  // Kiosk password questions received, by container session, in order.
  std::vector<std::string> KioskQuestions() const;
  void SetLoadBalancer(LoadBalancer lb);
  LoadBalancer GetLoadBalancer() const;
  // The next `count` status requests are answered with `status` (non-200).
  void FailStatusRequests(int status, int count);
  // Every plain HTTPS answer carries a Date header: the current time plus
  // `offset` (a server whose clock is off).
  void SetClockOffset(std::chrono::seconds offset);

  // Sessions (accepted control connections), in order of acceptance.
  std::vector<std::shared_ptr<AgentSession>> Sessions(bool liveOnly = true) const;
  std::shared_ptr<AgentSession> SessionByID(int id) const;
  // The newest live session of `service` (any when empty), or null.
  std::shared_ptr<AgentSession> LatestSession(const std::string& service = "") const;
  // Waits until at least `n` live sessions of `service` (any when empty) exist.
  std::vector<std::shared_ptr<AgentSession>> WaitForSessionsBlocking(size_t n, const std::string& service,
                                                                     Millis timeout);
  std::vector<RegistrationRecord> Registrations() const;
  bool WaitForRegistrationsBlocking(size_t n, Millis timeout) const;
  // Data WebSockets that named no waiting dial (closed at once).
  int OrphanDataConnections() const;
  // Connections past their TLS handshake, and those of them that ended (or
  // timed out) before sending any request.
  int TlsHandshakes() const;
  int EndedWithoutRequest() const;

  // HTTPS endpoints.
  int RequestCount(const std::string& path) const;  // requests per path, any method
  std::map<std::string, int> RequestCounts() const;
  // `headers` are added to the answer as given.
  void ServeBytes(const std::string& path, std::string body, std::string contentType = "application/octet-stream",
                  int status = 200, std::vector<std::pair<std::string, std::string>> headers = {});
  void AddListedCA(const std::string& id, const std::string& certPEM);
  void Revoke(const std::string& serialHex);
  std::vector<IssuedCert> Issued() const;
  Result<std::string> CRL() const;  // DER, signed by the CA

  // Bridges. The session variant dials on that session only; the service
  // variant picks the newest live session of the service for every client.
  Result<std::unique_ptr<Bridge>> BridgeTCP(std::shared_ptr<AgentSession> session, std::string address);
  Result<std::unique_ptr<Bridge>> BridgeTCPService(std::string service, std::string address);

 private:
  explicit Server(std::shared_ptr<ServerImpl> impl);
  std::shared_ptr<ServerImpl> impl_;
};

}  // namespace orv::serversim

// ---------------------------------------------------------------------------
// Request capture: the plain HTTPS requests (not WebSocket upgrades) that
// reach a server, as they arrived, for tests that check what a relay in front
// of the server forwarded.

namespace orv::serversim {

struct CapturedRequest {
  std::string method;
  std::string target;                                        // as received: the path and the query ("/p?x=1")
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  // The values of a header (name compared ignoring case), in order.
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

// Records the plain requests `server` receives while the capture lives (at
// most one capture per server at a time).
class RequestCapture {
 public:
  explicit RequestCapture(const Server& server);
  ~RequestCapture();
  RequestCapture(const RequestCapture&) = delete;
  RequestCapture& operator=(const RequestCapture&) = delete;

  std::vector<CapturedRequest> Requests() const;
  // The requests whose path (the target without its query) is `path`.
  std::vector<CapturedRequest> Requests(const std::string& path) const;

  struct State;

 private:
  uint16_t port_;
  std::shared_ptr<State> st_;
};

}  // namespace orv::serversim
