// The messages exchanged between the agent and the server: type codes, names
// and one record per message type. Every payload is one of these records in
// the secsh encoding; the field order below is the wire order.
//
// Each record starts with its Version, set by default to the value senders
// write (kVersion); receivers compare it with VersionAccepted before use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "secsh/marshal.hpp"

namespace orv::extender_protocol {

using secsh::Bytes;
using secsh::Word;

// ---------------------------------------------------------------------------
// Message type codes (the type byte of a control message).

inline constexpr uint8_t MSG_DIAL = 0;
inline constexpr uint8_t MSG_DIAL_REPLY = 1;
inline constexpr uint8_t MSG_REGISTER = 2;
inline constexpr uint8_t MSG_REGISTER_REPLY = 3;
inline constexpr uint8_t MSG_TARGET_REGISTER = 4;
inline constexpr uint8_t MSG_TARGET_REGISTER_REPLY = 5;
inline constexpr uint8_t MSG_CARRIER_DIAL = 6;
inline constexpr uint8_t MSG_CARRIER_DIAL_REPLY = 7;
inline constexpr uint8_t MSG_CARRIER_FILE_DOWNLOAD_REQUEST = 8;
inline constexpr uint8_t MSG_CARRIER_FILE_DOWNLOAD_RESPONSE = 9;
inline constexpr uint8_t MSG_CARRIER_FILE_DOWNLOAD = 10;
inline constexpr uint8_t MSG_CARRIER_FILE_UPLOAD_REQUEST = 11;
// Code 12 carries CarrierFileUploadResponse (the first message on an upload
// WebSocket); it has no message name.
inline constexpr uint8_t CarrierFileUploadResponseCode = 12;
inline constexpr uint8_t MSG_CARRIER_FILE_UPLOAD = 13;
inline constexpr uint8_t MSG_CARRIER_FILE_DELETE_REQUEST = 14;
inline constexpr uint8_t MSG_CARRIER_GENERIC_ERROR = 15;
inline constexpr uint8_t MSG_STATUS_MESSAGE_REQUEST = 16;
inline constexpr uint8_t MSG_UPGRADE_UPLOAD_REQUEST = 17;
inline constexpr uint8_t MSG_UPGRADE_UPLOAD_RESPONSE = 18;
inline constexpr uint8_t MSG_UPGRADE_FILE_UPLOAD = 19;
inline constexpr uint8_t MSG_CARRIER_KIOSK_PASSWORD_REQUEST = 20;
inline constexpr uint8_t MSG_CARRIER_KIOSK_PASSWORD_RESPONSE = 21;

// The text for a type code in log lines: "MSG_DIAL[0]", or "{unknown 12}" for
// a code without a name.
std::string MessageName(int code);

// ---------------------------------------------------------------------------
// Version families.

inline constexpr uint32_t VersionBase = 1;           // dialling and target registration
inline constexpr uint32_t VersionRegistration = 4;   // registration request
inline constexpr uint32_t VersionUDP = 5;            // UDP datagrams
inline constexpr uint32_t VersionStatus = 6;         // status and upgrade messages
inline constexpr uint32_t VersionCarrierDial = 101;  // browser-session dial pair
inline constexpr uint32_t VersionCarrier = 102;      // file transfer, generic error, kiosk password

// ---------------------------------------------------------------------------
// Records.

// Code 0, in.
struct DialRequest {
  static constexpr uint32_t kVersion = VersionBase;
  uint32_t Version = kVersion;
  std::string ID;       // connection identifier; names the data WebSocket
  std::string Network;  // "tcp" or "udp"
  std::string Address;  // target as host and port

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Network);
    v(s.Address);
  }
  bool operator==(const DialRequest&) const = default;
};

// Code 1, out.
struct DialReply {
  static constexpr uint32_t kVersion = VersionBase;
  uint32_t Version = kVersion;
  std::string ID;
  std::string Status;  // empty when connected, else the error text

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Status);
  }
  bool operator==(const DialReply&) const = default;
};

// Code 2, out: the first message on a control WebSocket.
struct RegistrationRequest_v4 {
  static constexpr uint32_t kVersion = VersionRegistration;
  uint32_t Version = kVersion;
  std::string ClientID;
  std::string ClientSecret;
  std::string Hostname;
  std::string Protocol;  // server service name ("ssh-proxy", "extender-service", ...)
  std::string CSR;       // may be empty
  std::string ClientVersion;
  bool AllowRemoteUpgrades = false;
  bool FipsCapable = true;  // always true
  bool FipsMode = false;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ClientID);
    v(s.ClientSecret);
    v(s.Hostname);
    v(s.Protocol);
    v(s.CSR);
    v(s.ClientVersion);
    v(s.AllowRemoteUpgrades);
    v(s.FipsCapable);
    v(s.FipsMode);
  }
  bool operator==(const RegistrationRequest_v4&) const = default;
};

// Code 3, in: the answer to code 2.
struct RegistrationReply {
  static constexpr uint32_t kVersion = VersionBase;
  uint32_t Version = kVersion;
  bool Success = false;
  std::string Message;               // reason when not accepted
  std::vector<std::string> Subnets;  // CIDR; empty means no restriction
  std::string Cert;                  // issued certificate; empty when none
  std::string CA;                    // CA certificate that goes with Cert

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.Success);
    v(s.Message);
    v(s.Subnets);
    v(s.Cert);
    v(s.CA);
  }
  bool operator==(const RegistrationReply&) const = default;
};

// Code 4, out: the first message on a data WebSocket.
struct TargetRegistrationRequest {
  static constexpr uint32_t kVersion = VersionBase;
  uint32_t Version = kVersion;
  std::string ClientID;
  std::string ClientSecret;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ClientID);
    v(s.ClientSecret);
  }
  bool operator==(const TargetRegistrationRequest&) const = default;
};

// Code 5, in: the answer to code 4.
struct TargetRegistrationReply {
  static constexpr uint32_t kVersion = VersionBase;
  uint32_t Version = kVersion;
  bool Success = false;
  std::string Message;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.Success);
    v(s.Message);
  }
  bool operator==(const TargetRegistrationReply&) const = default;
};

// Code 6, in.
struct CarrierDialRequest {
  static constexpr uint32_t kVersion = VersionCarrierDial;
  uint32_t Version = kVersion;
  std::string ID;
  std::string Network;
  std::string Address;
  std::string WebServiceName;
  std::string WebServiceURL;
  std::string SessionID;
  std::string ContainerSessionID;
  Bytes ProfileData;  // a JSON document
  std::string Browser;
  bool BrowserKioskMode = false;
  bool BrowserUrlBar = false;
  bool BrowserNaviBar = false;
  bool BrowserNaviBarAutoHide = false;
  bool BrowserDevTools = false;
  bool BrowserPopups = false;
  bool BrowserWebCompatibleMode = false;
  Word WebIdleTimeLimit;
  std::string WebX11Backend;
  std::string WebVNCScreenSize;
  std::string WebVNCDPI;
  std::string WebVNCKeyMap;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Network);
    v(s.Address);
    v(s.WebServiceName);
    v(s.WebServiceURL);
    v(s.SessionID);
    v(s.ContainerSessionID);
    v(s.ProfileData);
    v(s.Browser);
    v(s.BrowserKioskMode);
    v(s.BrowserUrlBar);
    v(s.BrowserNaviBar);
    v(s.BrowserNaviBarAutoHide);
    v(s.BrowserDevTools);
    v(s.BrowserPopups);
    v(s.BrowserWebCompatibleMode);
    v(s.WebIdleTimeLimit);
    v(s.WebX11Backend);
    v(s.WebVNCScreenSize);
    v(s.WebVNCDPI);
    v(s.WebVNCKeyMap);
  }
  bool operator==(const CarrierDialRequest&) const = default;
};

// Code 7, out.
struct CarrierDialReply {
  static constexpr uint32_t kVersion = VersionCarrierDial;
  uint32_t Version = kVersion;
  std::string ID;
  std::string Status;  // empty on success, else the error text
  bool CarrierFileTransferEnabled = false;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Status);
    v(s.CarrierFileTransferEnabled);
  }
  bool operator==(const CarrierDialReply&) const = default;
};

// Code 8, out.
struct CarrierFileDownloadRequest {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  std::string ID;
  std::string Filename;
  int64_t Filesize = 0;
  std::string Hash;  // SHA-256 of the file, hexadecimal
  std::string ErrorMsg;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Filename);
    v(s.Filesize);
    v(s.Hash);
    v(s.ErrorMsg);
  }
  bool operator==(const CarrierFileDownloadRequest&) const = default;
};

// Code 9, in.
struct CarrierFileDownloadResponse {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  std::string ID;
  std::string Filename;
  std::string DownloadID;
  std::string ErrorMsg;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Filename);
    v(s.DownloadID);
    v(s.ErrorMsg);
  }
  bool operator==(const CarrierFileDownloadResponse&) const = default;
};

// Code 10, out (download WebSocket).
struct CarrierFileDownload {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  std::string ClientID;
  std::string ClientSecret;
  uint32_t PartNumber = 0;
  uint32_t TotalParts = 0;
  bool LastMessage = false;
  int64_t Filesize = 0;
  std::string ErrorMsg;
  std::string Filename;
  Bytes Data;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ClientID);
    v(s.ClientSecret);
    v(s.PartNumber);
    v(s.TotalParts);
    v(s.LastMessage);
    v(s.Filesize);
    v(s.ErrorMsg);
    v(s.Filename);
    v(s.Data);
  }
  bool operator==(const CarrierFileDownload&) const = default;
};

// Code 11, in.
struct CarrierFileUploadRequest {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  std::string ID;
  std::string Filename;
  int64_t Filesize = 0;
  std::string Hash;
  std::string UploadID;
  std::string ErrorMsg;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Filename);
    v(s.Filesize);
    v(s.Hash);
    v(s.UploadID);
    v(s.ErrorMsg);
  }
  bool operator==(const CarrierFileUploadRequest&) const = default;
};

// Code 12, out: the first message on an upload WebSocket.
struct CarrierFileUploadResponse {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  std::string ID;
  std::string ClientID;
  std::string ClientSecret;
  std::string UploadID;
  int64_t MaxBufferSize = 0;
  int64_t MaxFileSize = 0;
  int32_t TriggerDelay = 0;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.ClientID);
    v(s.ClientSecret);
    v(s.UploadID);
    v(s.MaxBufferSize);
    v(s.MaxFileSize);
    v(s.TriggerDelay);
  }
  bool operator==(const CarrierFileUploadResponse&) const = default;
};

// Code 13, in (upload WebSocket).
struct CarrierFileUpload {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  uint32_t PartNumber = 0;
  uint32_t TotalParts = 0;
  bool LastMessage = false;
  int64_t Filesize = 0;
  std::string ErrorMsg;
  std::string Filename;
  Bytes Data;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.PartNumber);
    v(s.TotalParts);
    v(s.LastMessage);
    v(s.Filesize);
    v(s.ErrorMsg);
    v(s.Filename);
    v(s.Data);
  }
  bool operator==(const CarrierFileUpload&) const = default;
};

// Code 14, in.
struct CarrierFileDeleteRequest {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  std::string ID;
  std::string Filename;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Filename);
  }
  bool operator==(const CarrierFileDeleteRequest&) const = default;
};

// Code 15, out.
struct CarrierGenericError {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  std::string ErrorMsg;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ErrorMsg);
  }
  bool operator==(const CarrierGenericError&) const = default;
};

// One disk mount in a status report.
struct MountPoints {
  std::string Path;
  int64_t FreeDiskSpace = 0;
  int64_t TotalDiskSpace = 0;
  Word AlertThresholdInGB;

  static void Fields(auto& s, auto& v) {
    v(s.Path);
    v(s.FreeDiskSpace);
    v(s.TotalDiskSpace);
    v(s.AlertThresholdInGB);
  }
  bool operator==(const MountPoints&) const = default;
};

// The details of a status report; written in place inside
// StatusMessageRequest_v6, without a version of its own.
struct StatusDetails_v6 {
  std::vector<MountPoints> DiskMountStatuses;
  int64_t AvailableMemory = 0;
  int64_t TotalMemory = 0;
  std::string HostOS;
  std::string HostID;
  std::string HostName;
  std::string HostArch;
  std::string HostPlatform;
  Word ActiveConnections;
  int64_t ExtenderUptime = 0;
  std::string SSHProxies;
  std::string RDPProxies;
  std::string SSHBastions;
  std::string RDPBastions;
  std::string ExtenderServices;
  std::string ClientVersion;
  std::string BuildDate;
  std::string GitVersion;
  Word MaxInstances;
  Word CookieRefreshInterval;
  Word StatusDetailsRefreshInterval;
  std::string StatusMessage;
  std::string UpgradeStatus;
  std::string UpgradeTimestamp;
  std::string DockerVersion;
  std::string ContainerImagesInUse;

  static void Fields(auto& s, auto& v) {
    v(s.DiskMountStatuses);
    v(s.AvailableMemory);
    v(s.TotalMemory);
    v(s.HostOS);
    v(s.HostID);
    v(s.HostName);
    v(s.HostArch);
    v(s.HostPlatform);
    v(s.ActiveConnections);
    v(s.ExtenderUptime);
    v(s.SSHProxies);
    v(s.RDPProxies);
    v(s.SSHBastions);
    v(s.RDPBastions);
    v(s.ExtenderServices);
    v(s.ClientVersion);
    v(s.BuildDate);
    v(s.GitVersion);
    v(s.MaxInstances);
    v(s.CookieRefreshInterval);
    v(s.StatusDetailsRefreshInterval);
    v(s.StatusMessage);
    v(s.UpgradeStatus);
    v(s.UpgradeTimestamp);
    v(s.DockerVersion);
    v(s.ContainerImagesInUse);
  }
  bool operator==(const StatusDetails_v6&) const = default;
};

// Code 16, out.
struct StatusMessageRequest_v6 {
  static constexpr uint32_t kVersion = VersionStatus;
  uint32_t Version = kVersion;
  std::string ClientID;
  std::string ClientVersion;
  std::string BuildDate;
  std::string Status;
  StatusDetails_v6 StatusDetails;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ClientID);
    v(s.ClientVersion);
    v(s.BuildDate);
    v(s.Status);
    v(s.StatusDetails);
  }
  bool operator==(const StatusMessageRequest_v6&) const = default;
};

// Code 17, in.
struct UpgradeUploadRequest {
  static constexpr uint32_t kVersion = VersionStatus;
  uint32_t Version = kVersion;
  std::string Filename;
  int64_t Filesize = 0;
  std::string Arch;
  std::string ComponentVersion;
  std::string Hash;
  std::string UploadID;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.Filename);
    v(s.Filesize);
    v(s.Arch);
    v(s.ComponentVersion);
    v(s.Hash);
    v(s.UploadID);
  }
  bool operator==(const UpgradeUploadRequest&) const = default;
};

// Code 18, out.
struct UpgradeUploadResponse {
  static constexpr uint32_t kVersion = VersionStatus;
  uint32_t Version = kVersion;
  std::string Filename;
  std::string UploadID;
  std::string ErrorMsg;  // empty when the upload is accepted

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.Filename);
    v(s.UploadID);
    v(s.ErrorMsg);
  }
  bool operator==(const UpgradeUploadResponse&) const = default;
};

// Code 19, in (read by the upgrade handler).
struct UpgradeFileUpload {
  static constexpr uint32_t kVersion = VersionStatus;
  uint32_t Version = kVersion;
  uint32_t PartNumber = 0;
  uint32_t TotalParts = 0;
  bool LastMessage = false;
  int64_t Filesize = 0;
  std::string ErrorMsg;
  std::string UploadID;
  std::string Filename;
  Bytes Data;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.PartNumber);
    v(s.TotalParts);
    v(s.LastMessage);
    v(s.Filesize);
    v(s.ErrorMsg);
    v(s.UploadID);
    v(s.Filename);
    v(s.Data);
  }
  bool operator==(const UpgradeFileUpload&) const = default;
};

// Code 20, out.
struct CarrierKioskPasswordRequest {
  static constexpr uint32_t kVersion = VersionCarrier;
  uint32_t Version = kVersion;
  std::string SessionID;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.SessionID);
  }
  bool operator==(const CarrierKioskPasswordRequest&) const = default;
};

// Code 21, in. Receivers accept any Version.
struct CarrierKioskPasswordResponse {
  static constexpr uint32_t kVersion = VersionCarrier;
  static constexpr bool kVersionChecked = false;
  uint32_t Version = kVersion;
  std::string SessionID;
  std::string Password;

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.SessionID);
    v(s.Password);
  }
  bool operator==(const CarrierKioskPasswordResponse&) const = default;
};

// The whole payload of a data message of a UDP connection (no control
// framing), both directions.
struct UDPDatagram {
  static constexpr uint32_t kVersion = VersionUDP;
  uint32_t Version = kVersion;
  std::string Addr;  // flow key: one UDP peer on the server side
  Bytes Payload;     // one datagram

  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.Addr);
    v(s.Payload);
  }
  bool operator==(const UDPDatagram&) const = default;
};

// Whether a received record's Version is one this side accepts.
template <class R>
constexpr bool VersionAccepted(const R& r) {
  if constexpr (requires { R::kVersionChecked; }) {
    if constexpr (!R::kVersionChecked) return true;
  }
  return r.Version == R::kVersion;
}

}  // namespace orv::extender_protocol
