// Message catalogue: names of the type codes, the layout of every record
// (checked against layouts written out independently of the records' field
// lists), fixed byte vectors decoded field by field, and version checks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "extender_protocol/extender_protocol.hpp"
#include "secsh/marshal.hpp"

namespace orv::extender_protocol {
namespace {

// ---------------------------------------------------------------------------
// Helpers

Bytes Hex(std::string_view hex) {
  Bytes out;
  // A value of -1 in hi means no half-byte is waiting; otherwise it holds the high half of the
  // byte being read.
  int hi = -1;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else continue;
    // Characters that are not hex digits have already been skipped, so spacing is free: "0A FF"
    // and "0AFF" both give 0x0A, 0xFF. The first digit of a pair is parked in hi, and the second
    // completes the byte, as in 0 << 4 | 10 = 0x0A.
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  // An unpaired last digit stays in hi and is dropped without an error, so vectors must be written
  // with an even number of digits.
  return out;
}

// Text as raw bytes, for writing expected vectors.
Bytes Txt(std::string_view s) { return Bytes::From(s); }

// Joins the parts in argument order, which lets a vector mix Hex() for numbers and lengths with
// Txt() for readable text. Nothing is inserted between the parts, so length prefixes have to be
// spelled out by the caller.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Byte strings are compared through this form so that a failing EXPECT_EQ prints readable hex
// instead of raw bytes. The bytes 0x0A, 0xFF become "0A FF", with a space between bytes but none
// at either end, and an empty input gives an empty string.
std::string ToHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// ---------------------------------------------------------------------------
// Names

TEST(MessageName, NamedAndUnnamedCodes) {
  // The position in this list is the type code, so inserting or removing an entry shifts the codes
  // after it. The empty string at position 12 keeps that place for a code that has no name.
  const std::vector<std::string> names = {
      "MSG_DIAL",
      "MSG_DIAL_REPLY",
      "MSG_REGISTER",
      "MSG_REGISTER_REPLY",
      "MSG_TARGET_REGISTER",
      "MSG_TARGET_REGISTER_REPLY",
      "MSG_CARRIER_DIAL",
      "MSG_CARRIER_DIAL_REPLY",
      "MSG_CARRIER_FILE_DOWNLOAD_REQUEST",
      "MSG_CARRIER_FILE_DOWNLOAD_RESPONSE",
      "MSG_CARRIER_FILE_DOWNLOAD",
      "MSG_CARRIER_FILE_UPLOAD_REQUEST",
      "",
      "MSG_CARRIER_FILE_UPLOAD",
      "MSG_CARRIER_FILE_DELETE_REQUEST",
      "MSG_CARRIER_GENERIC_ERROR",
      "MSG_STATUS_MESSAGE_REQUEST",
      "MSG_UPGRADE_UPLOAD_REQUEST",
      "MSG_UPGRADE_UPLOAD_RESPONSE",
      "MSG_UPGRADE_FILE_UPLOAD",
      "MSG_CARRIER_KIOSK_PASSWORD_REQUEST",
      "MSG_CARRIER_KIOSK_PASSWORD_RESPONSE",
  };
  for (int code = 0; code < static_cast<int>(names.size()); ++code) {
    // A named code is expected as its name with the number in brackets, such as "MSG_DIAL[0]", and
    // an empty entry as the unknown form, such as "{unknown 12}".
    const std::string want = names[code].empty() ? "{unknown " + std::to_string(code) + "}"
                                                 : names[code] + "[" + std::to_string(code) + "]";
    EXPECT_EQ(MessageName(code), want);
  }
  // The list ends at 21, so 22 is the first code past it. 255 is the largest value one byte can
  // hold, and -1 shows that a negative code must also give the unknown form rather than be used as
  // an index.
  EXPECT_EQ(MessageName(22), "{unknown 22}");
  EXPECT_EQ(MessageName(255), "{unknown 255}");
  EXPECT_EQ(MessageName(-1), "{unknown -1}");
}

TEST(MessageCodes, MatchTheirNames) {
  struct Case {
    int constant, code;
    const char* name;  // the constant's identifier: what MessageName must give
  };
#define CODE(constant, code) \
  Case { constant, code, #constant }
  const Case cases[] = {
      CODE(MSG_DIAL, 0),
      CODE(MSG_DIAL_REPLY, 1),
      CODE(MSG_REGISTER, 2),
      CODE(MSG_REGISTER_REPLY, 3),
      CODE(MSG_TARGET_REGISTER, 4),
      CODE(MSG_TARGET_REGISTER_REPLY, 5),
      CODE(MSG_CARRIER_DIAL, 6),
      CODE(MSG_CARRIER_DIAL_REPLY, 7),
      CODE(MSG_CARRIER_FILE_DOWNLOAD_REQUEST, 8),
      CODE(MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, 9),
      CODE(MSG_CARRIER_FILE_DOWNLOAD, 10),
      CODE(MSG_CARRIER_FILE_UPLOAD_REQUEST, 11),
      {CarrierFileUploadResponseCode, 12, ""},  // no name of its own
      CODE(MSG_CARRIER_FILE_UPLOAD, 13),
      CODE(MSG_CARRIER_FILE_DELETE_REQUEST, 14),
      CODE(MSG_CARRIER_GENERIC_ERROR, 15),
      CODE(MSG_STATUS_MESSAGE_REQUEST, 16),
      CODE(MSG_UPGRADE_UPLOAD_REQUEST, 17),
      CODE(MSG_UPGRADE_UPLOAD_RESPONSE, 18),
      CODE(MSG_UPGRADE_FILE_UPLOAD, 19),
      CODE(MSG_CARRIER_KIOSK_PASSWORD_REQUEST, 20),
      CODE(MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, 21),
  };
#undef CODE
  for (const auto& c : cases) {
    EXPECT_EQ(c.constant, c.code) << c.name;
    const std::string want = *c.name ? std::string(c.name) + "[" + std::to_string(c.code) + "]"
                                     : "{unknown " + std::to_string(c.code) + "}";
    EXPECT_EQ(MessageName(c.constant), want);
  }
}

// ---------------------------------------------------------------------------
// Layouts of every record
//
// Each record's wire layout is written out below, copied from the message
// table: field names and kinds in wire order. The n-th entry's field is set,
// by name, to a value made from n; the expected bytes are built from the
// kinds in table order with the same values. A difference in field order
// (even between two fields of one kind), count or kind (a word written as 8
// bytes, a bool as 4, ...) changes the bytes.

uint32_t U32(int n) { return 0x01000000u + static_cast<uint32_t>(n); }
// Negative values exercise the sign bits: I32(8) is -1008, which is FF FF FC 10 on the wire.
int32_t I32(int n) { return -1000 - n; }
// The magnitude is above 2^40, so a field cut to 32 bits anywhere on the way would not come back
// with the same value.
int64_t I64(int n) { return -(int64_t{1} << 40) - n; }
// The value is positive and fits in 32 bits because a word travels as four bytes and comes back
// unsigned. A negative value here would break the round trip comparison, as
// WordFieldsCarryTheLow32Bits shows.
int64_t WordValue(int n) { return 0x70000000 + n; }
// Odd numbers give true and even ones false, so two neighbouring bools get different values and
// swapping them changes the bytes.
bool BoolValue(int n) { return n % 2 == 1; }
std::string Str(int n) { return "s" + std::to_string(n); }
// The zero byte would expose code that treats the data as a terminated string, and 0xFF and 0x80
// would expose code that mishandles bytes above 0x7F.
Bytes Raw(int n) { return Bytes{static_cast<uint8_t>(n), 0x00, 0xFF, 0x80}; }

// One row of a record's layout. The kind text drives the expected bytes in Expect, while set
// writes the matching value into a real record; the two are kept apart so that a disagreement
// between them shows up as differing bytes.
template <class R>
struct FieldEntry {
  const char* name;
  std::string kind;
  // The counter is passed by reference because one entry may use up several numbers, as a nested
  // record does. A plain function pointer is enough since the lambdas made by FIELD capture
  // nothing.
  void (*set)(R&, int&);
};

// Declared without a general body, so a record passed to CheckRecord needs its own specialization
// below. The declaration comes first because SetAll and the nested Assign overloads refer to it.
template <class R>
std::vector<FieldEntry<R>> Table();

// Fills the record in table order, carrying the counter along from field to field. Expect walks
// the same table with its own counter, so both arrive at the same value for the same field.
template <class R>
void SetAll(R& r, int& n) {
  for (const auto& f : Table<R>()) f.set(r, n);
}

void Assign(uint32_t& f, int& n) { f = U32(++n); }
void Assign(int32_t& f, int& n) { f = I32(++n); }
void Assign(int64_t& f, int& n) { f = I64(++n); }
void Assign(Word& f, int& n) { f = WordValue(++n); }
void Assign(bool& f, int& n) { f = BoolValue(++n); }
void Assign(std::string& f, int& n) { f = Str(++n); }
void Assign(Bytes& f, int& n) { f = Raw(++n); }
void Assign(std::vector<std::string>& f, int& n) {
  ++n;
  f = {Str(n) + "a", Str(n) + "b"};
}
void Assign(std::vector<MountPoints>& f, int& n) {
  f.resize(2);
  for (auto& e : f) SetAll(e, n);
}
void Assign(StatusDetails_v6& f, int& n) { SetAll(f, n); }

#define FIELD(R, name, kind)                             \
  FieldEntry<R> {                                        \
    #name, kind, [](R& r, int& n) { Assign(r.name, n); } \
  }

// The order of entries is the wire order, here and in the tables below. This table is also used
// for the elements of the "list MountPoints" kind.
template <>
std::vector<FieldEntry<MountPoints>> Table() {
  using R = MountPoints;
  return {FIELD(R, Path, "string"), FIELD(R, FreeDiskSpace, "int64"), FIELD(R, TotalDiskSpace, "int64"),
          FIELD(R, AlertThresholdInGB, "word")};
}

// Inside StatusMessageRequest_v6 this table starts after five outer fields, so the two mount
// points take numbers 6 to 13 and AvailableMemory gets 14.
template <>
std::vector<FieldEntry<StatusDetails_v6>> Table() {
  using R = StatusDetails_v6;
  return {FIELD(R, DiskMountStatuses, "list MountPoints"),
          FIELD(R, AvailableMemory, "int64"),
          FIELD(R, TotalMemory, "int64"),
          FIELD(R, HostOS, "string"),
          FIELD(R, HostID, "string"),
          FIELD(R, HostName, "string"),
          FIELD(R, HostArch, "string"),
          FIELD(R, HostPlatform, "string"),
          FIELD(R, ActiveConnections, "word"),
          FIELD(R, ExtenderUptime, "int64"),
          FIELD(R, SSHProxies, "string"),
          FIELD(R, RDPProxies, "string"),
          FIELD(R, SSHBastions, "string"),
          FIELD(R, RDPBastions, "string"),
          FIELD(R, ExtenderServices, "string"),
          FIELD(R, ClientVersion, "string"),
          FIELD(R, BuildDate, "string"),
          FIELD(R, GitVersion, "string"),
          FIELD(R, MaxInstances, "word"),
          FIELD(R, CookieRefreshInterval, "word"),
          FIELD(R, StatusDetailsRefreshInterval, "word"),
          FIELD(R, StatusMessage, "string"),
          FIELD(R, UpgradeStatus, "string"),
          FIELD(R, UpgradeTimestamp, "string"),
          FIELD(R, DockerVersion, "string"),
          FIELD(R, ContainerImagesInUse, "string")};
}

template <>
std::vector<FieldEntry<DialRequest>> Table() {
  using R = DialRequest;
  return {FIELD(R, Version, "uint32"), FIELD(R, ID, "string"), FIELD(R, Network, "string"),
          FIELD(R, Address, "string")};
}

template <>
std::vector<FieldEntry<DialReply>> Table() {
  using R = DialReply;
  return {FIELD(R, Version, "uint32"), FIELD(R, ID, "string"), FIELD(R, Status, "string")};
}

template <>
std::vector<FieldEntry<RegistrationRequest_v4>> Table() {
  using R = RegistrationRequest_v4;
  return {FIELD(R, Version, "uint32"),       FIELD(R, ClientID, "string"),          FIELD(R, ClientSecret, "string"),
          FIELD(R, Hostname, "string"),      FIELD(R, Protocol, "string"),          FIELD(R, CSR, "string"),
          FIELD(R, ClientVersion, "string"), FIELD(R, AllowRemoteUpgrades, "bool"), FIELD(R, FipsCapable, "bool"),
          FIELD(R, FipsMode, "bool")};
}

template <>
std::vector<FieldEntry<RegistrationReply>> Table() {
  using R = RegistrationReply;
  return {FIELD(R, Version, "uint32"),      FIELD(R, Success, "bool"), FIELD(R, Message, "string"),
          FIELD(R, Subnets, "list string"), FIELD(R, Cert, "string"),  FIELD(R, CA, "string")};
}

template <>
std::vector<FieldEntry<TargetRegistrationRequest>> Table() {
  using R = TargetRegistrationRequest;
  return {FIELD(R, Version, "uint32"), FIELD(R, ClientID, "string"), FIELD(R, ClientSecret, "string")};
}

template <>
std::vector<FieldEntry<TargetRegistrationReply>> Table() {
  using R = TargetRegistrationReply;
  return {FIELD(R, Version, "uint32"), FIELD(R, Success, "bool"), FIELD(R, Message, "string")};
}

// The seven bools are entries 11 to 17 and must appear as 01 00 01 00 01 00 01, one byte apiece.
// WebIdleTimeLimit follows as entry 18 and is expected as 70 00 00 12.
template <>
std::vector<FieldEntry<CarrierDialRequest>> Table() {
  using R = CarrierDialRequest;
  return {FIELD(R, Version, "uint32"),
          FIELD(R, ID, "string"),
          FIELD(R, Network, "string"),
          FIELD(R, Address, "string"),
          FIELD(R, WebServiceName, "string"),
          FIELD(R, WebServiceURL, "string"),
          FIELD(R, SessionID, "string"),
          FIELD(R, ContainerSessionID, "string"),
          FIELD(R, ProfileData, "bytes"),
          FIELD(R, Browser, "string"),
          FIELD(R, BrowserKioskMode, "bool"),
          FIELD(R, BrowserUrlBar, "bool"),
          FIELD(R, BrowserNaviBar, "bool"),
          FIELD(R, BrowserNaviBarAutoHide, "bool"),
          FIELD(R, BrowserDevTools, "bool"),
          FIELD(R, BrowserPopups, "bool"),
          FIELD(R, BrowserWebCompatibleMode, "bool"),
          FIELD(R, WebIdleTimeLimit, "word"),
          FIELD(R, WebX11Backend, "string"),
          FIELD(R, WebVNCScreenSize, "string"),
          FIELD(R, WebVNCDPI, "string"),
          FIELD(R, WebVNCKeyMap, "string")};
}

template <>
std::vector<FieldEntry<CarrierDialReply>> Table() {
  using R = CarrierDialReply;
  return {FIELD(R, Version, "uint32"), FIELD(R, ID, "string"), FIELD(R, Status, "string"),
          FIELD(R, CarrierFileTransferEnabled, "bool")};
}

template <>
std::vector<FieldEntry<CarrierFileDownloadRequest>> Table() {
  using R = CarrierFileDownloadRequest;
  return {FIELD(R, Version, "uint32"), FIELD(R, ID, "string"),   FIELD(R, Filename, "string"),
          FIELD(R, Filesize, "int64"), FIELD(R, Hash, "string"), FIELD(R, ErrorMsg, "string")};
}

template <>
std::vector<FieldEntry<CarrierFileDownloadResponse>> Table() {
  using R = CarrierFileDownloadResponse;
  return {FIELD(R, Version, "uint32"), FIELD(R, ID, "string"), FIELD(R, Filename, "string"),
          FIELD(R, DownloadID, "string"), FIELD(R, ErrorMsg, "string")};
}

// PartNumber and TotalParts are neighbours of the same kind; they get 0x01000004 and 0x01000005,
// so swapping them changes the bytes. Unlike CarrierFileUpload, this record carries ClientID and
// ClientSecret after the version.
template <>
std::vector<FieldEntry<CarrierFileDownload>> Table() {
  using R = CarrierFileDownload;
  return {FIELD(R, Version, "uint32"),    FIELD(R, ClientID, "string"),   FIELD(R, ClientSecret, "string"),
          FIELD(R, PartNumber, "uint32"), FIELD(R, TotalParts, "uint32"), FIELD(R, LastMessage, "bool"),
          FIELD(R, Filesize, "int64"),    FIELD(R, ErrorMsg, "string"),   FIELD(R, Filename, "string"),
          FIELD(R, Data, "bytes")};
}

template <>
std::vector<FieldEntry<CarrierFileUploadRequest>> Table() {
  using R = CarrierFileUploadRequest;
  return {FIELD(R, Version, "uint32"), FIELD(R, ID, "string"),   FIELD(R, Filename, "string"),
          FIELD(R, Filesize, "int64"), FIELD(R, Hash, "string"), FIELD(R, UploadID, "string"),
          FIELD(R, ErrorMsg, "string")};
}

template <>
std::vector<FieldEntry<CarrierFileUploadResponse>> Table() {
  using R = CarrierFileUploadResponse;
  return {FIELD(R, Version, "uint32"),      FIELD(R, ID, "string"),         FIELD(R, ClientID, "string"),
          FIELD(R, ClientSecret, "string"), FIELD(R, UploadID, "string"),   FIELD(R, MaxBufferSize, "int64"),
          FIELD(R, MaxFileSize, "int64"),   FIELD(R, TriggerDelay, "int32")};
}

template <>
std::vector<FieldEntry<CarrierFileUpload>> Table() {
  using R = CarrierFileUpload;
  return {FIELD(R, Version, "uint32"),   FIELD(R, PartNumber, "uint32"), FIELD(R, TotalParts, "uint32"),
          FIELD(R, LastMessage, "bool"), FIELD(R, Filesize, "int64"),    FIELD(R, ErrorMsg, "string"),
          FIELD(R, Filename, "string"),  FIELD(R, Data, "bytes")};
}

template <>
std::vector<FieldEntry<CarrierFileDeleteRequest>> Table() {
  using R = CarrierFileDeleteRequest;
  return {FIELD(R, Version, "uint32"), FIELD(R, ID, "string"), FIELD(R, Filename, "string")};
}

template <>
std::vector<FieldEntry<CarrierGenericError>> Table() {
  using R = CarrierGenericError;
  return {FIELD(R, Version, "uint32"), FIELD(R, ErrorMsg, "string")};
}

// The nested details come last and are written in place, with no length or marker in front of
// them.
template <>
std::vector<FieldEntry<StatusMessageRequest_v6>> Table() {
  using R = StatusMessageRequest_v6;
  return {FIELD(R, Version, "uint32"),   FIELD(R, ClientID, "string"), FIELD(R, ClientVersion, "string"),
          FIELD(R, BuildDate, "string"), FIELD(R, Status, "string"),   FIELD(R, StatusDetails, "StatusDetails_v6")};
}

template <>
std::vector<FieldEntry<UpgradeUploadRequest>> Table() {
  using R = UpgradeUploadRequest;
  return {FIELD(R, Version, "uint32"), FIELD(R, Filename, "string"),         FIELD(R, Filesize, "int64"),
          FIELD(R, Arch, "string"),    FIELD(R, ComponentVersion, "string"), FIELD(R, Hash, "string"),
          FIELD(R, UploadID, "string")};
}

template <>
std::vector<FieldEntry<UpgradeUploadResponse>> Table() {
  using R = UpgradeUploadResponse;
  return {FIELD(R, Version, "uint32"), FIELD(R, Filename, "string"), FIELD(R, UploadID, "string"),
          FIELD(R, ErrorMsg, "string")};
}

template <>
std::vector<FieldEntry<UpgradeFileUpload>> Table() {
  using R = UpgradeFileUpload;
  return {FIELD(R, Version, "uint32"),   FIELD(R, PartNumber, "uint32"), FIELD(R, TotalParts, "uint32"),
          FIELD(R, LastMessage, "bool"), FIELD(R, Filesize, "int64"),    FIELD(R, ErrorMsg, "string"),
          FIELD(R, UploadID, "string"),  FIELD(R, Filename, "string"),   FIELD(R, Data, "bytes")};
}

template <>
std::vector<FieldEntry<CarrierKioskPasswordRequest>> Table() {
  using R = CarrierKioskPasswordRequest;
  return {FIELD(R, Version, "uint32"), FIELD(R, SessionID, "string")};
}

template <>
std::vector<FieldEntry<CarrierKioskPasswordResponse>> Table() {
  using R = CarrierKioskPasswordResponse;
  return {FIELD(R, Version, "uint32"), FIELD(R, SessionID, "string"), FIELD(R, Password, "string")};
}

template <>
std::vector<FieldEntry<UDPDatagram>> Table() {
  using R = UDPDatagram;
  return {FIELD(R, Version, "uint32"), FIELD(R, Addr, "string"), FIELD(R, Payload, "bytes")};
}

#undef FIELD

// Writes the low width bytes of v, most significant first: Put(out, 0x01000002, 4) appends 01 00
// 00 02. Higher bits are dropped, which is what cuts a word down to four bytes.
void Put(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A text is a four-byte length followed by its bytes, without a terminator, so "s2" becomes 00 00
// 00 02 73 32 and an empty text is just four zero bytes.
void PutText(Bytes& out, std::string_view s) {
  Put(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}

// Reduces a table to its kinds, so that Expect needs no record type and can call itself for nested
// layouts.
template <class R>
std::vector<std::string> Kinds() {
  std::vector<std::string> k;
  for (const auto& f : Table<R>()) k.push_back(f.kind);
  return k;
}

// The expected bytes of a layout, with the values Assign gives.
void Expect(const std::vector<std::string>& kinds, int& n, Bytes& out) {
  // Each branch must advance n exactly as the matching Assign overload does. If they fall out of
  // step, the values of later fields no longer agree, and CheckRecord stops at its comparison of
  // the two counters.
  for (const std::string& kind : kinds) {
    if (kind == "uint32") {
      Put(out, U32(++n), 4);
    } else if (kind == "int32") {
      Put(out, static_cast<uint32_t>(I32(++n)), 4);
    } else if (kind == "int64") {
      Put(out, static_cast<uint64_t>(I64(++n)), 8);
    } else if (kind == "word") {
      // A word is assigned from a 64-bit value but takes four bytes on the wire.
      Put(out, static_cast<uint64_t>(WordValue(++n)), 4);
    } else if (kind == "bool") {
      out.push_back(BoolValue(++n) ? 1 : 0);
    } else if (kind == "string") {
      PutText(out, Str(++n));
    } else if (kind == "bytes") {
      // Raw bytes use the same form as text, a length and then the content, so PutText serves
      // both.
      PutText(out, Raw(++n).View());
    } else if (kind == "list string") {
      ++n;
      // This is the number of elements, not a byte length. The texts after it bring their own
      // lengths.
      Put(out, 2, 4);
      PutText(out, Str(n) + "a");
      PutText(out, Str(n) + "b");
    } else if (kind == "list MountPoints") {
      Put(out, 2, 4);
      // The elements follow one another with no length in between. The recursion shares n, so the
      // second element is built from fresh numbers, as in the Assign overload for this list.
      for (int i = 0; i < 2; ++i) Expect(Kinds<MountPoints>(), n, out);
    } else if (kind == "StatusDetails_v6") {
      Expect(Kinds<StatusDetails_v6>(), n, out);
    } else {
      // This catches a misspelled kind in a table. The failure does not stop the loop, and n is
      // not advanced, so the counter check in CheckRecord fails as well.
      ADD_FAILURE() << "unknown kind " << kind;
    }
  }
}

// Takes one record type through the whole check: default version, bytes against the table,
// decoding from memory and from a reader, and truncated input. A failing ASSERT leaves just this
// function, so the records after it are still checked.
template <class R>
void CheckRecord(const char* name, uint32_t version) {
  SCOPED_TRACE(name);
  // The version is checked on a fresh record because SetAll below overwrites it with 0x01000001.
  // That decoding still succeeds afterwards shows that Unmarshal leaves version checking to
  // VersionAccepted.
  EXPECT_EQ(R{}.Version, version);
  EXPECT_EQ(R::kVersion, version);

  R rec;
  int set = 0;
  SetAll(rec, set);
  Bytes want;
  int n = 0;
  Expect(Kinds<R>(), n, want);
  // Both walks of the table must have used the same count of numbers. If a kind and its field's
  // type count differently, this stops the check before a confusing byte comparison.
  ASSERT_EQ(n, set);

  Result<Bytes> wire = secsh::Marshal(rec);
  ASSERT_TRUE(wire.ok()) << wire.error().Text();
  // The real encoder works from the record's own field list and the expected bytes from the table,
  // so agreement here means the two descriptions match.
  EXPECT_EQ(ToHex(*wire), ToHex(want));

  R back;
  // Unmarshal returns an Error that tests as true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(secsh::Unmarshal(*wire, back));
  EXPECT_TRUE(back == rec);

  secsh::BytesReader reader(*wire);
  R streamed;
  // The same bytes are decoded through a reader, with the total length given separately, and must
  // yield an equal record.
  ASSERT_FALSE(secsh::UnmarshalReaderWithCondition(reader, wire->size(), streamed, {}));
  EXPECT_TRUE(streamed == rec);

  // No record has optional fields: every strict prefix fails.
  for (size_t cut = 0; cut < wire->size(); ++cut) {
    R part;
    // The span covers the first cut bytes, from none at all up to one short of the full record.
    Error err = secsh::Unmarshal(std::span<const uint8_t>(wire->data(), cut), part);
    // Which error appears depends on where the cut falls, so any of the three is accepted; the
    // message reports the cut position and the text received.
    EXPECT_TRUE(err == ErrEOF() || err == ErrUnexpectedEOF() || err.Text() == "Truncated input")
        << "cut at " << cut << ": " << err.Text();
  }
}

// The versions are literals rather than values taken from the records, so changing a record's
// default version has to be repeated here. Request and reply need not share one:
// RegistrationRequest_v4 has 4 and RegistrationReply has 1.
TEST(Records, LayoutsAndRoundTrips) {
  CheckRecord<DialRequest>("DialRequest", 1);
  CheckRecord<DialReply>("DialReply", 1);
  CheckRecord<RegistrationRequest_v4>("RegistrationRequest_v4", 4);
  CheckRecord<RegistrationReply>("RegistrationReply", 1);
  CheckRecord<TargetRegistrationRequest>("TargetRegistrationRequest", 1);
  CheckRecord<TargetRegistrationReply>("TargetRegistrationReply", 1);
  CheckRecord<CarrierDialRequest>("CarrierDialRequest", 101);
  CheckRecord<CarrierDialReply>("CarrierDialReply", 101);
  CheckRecord<CarrierFileDownloadRequest>("CarrierFileDownloadRequest", 102);
  CheckRecord<CarrierFileDownloadResponse>("CarrierFileDownloadResponse", 102);
  CheckRecord<CarrierFileDownload>("CarrierFileDownload", 102);
  CheckRecord<CarrierFileUploadRequest>("CarrierFileUploadRequest", 102);
  CheckRecord<CarrierFileUploadResponse>("CarrierFileUploadResponse", 102);
  CheckRecord<CarrierFileUpload>("CarrierFileUpload", 102);
  CheckRecord<CarrierFileDeleteRequest>("CarrierFileDeleteRequest", 102);
  CheckRecord<CarrierGenericError>("CarrierGenericError", 102);
  CheckRecord<StatusMessageRequest_v6>("StatusMessageRequest_v6", 6);
  CheckRecord<UpgradeUploadRequest>("UpgradeUploadRequest", 6);
  CheckRecord<UpgradeUploadResponse>("UpgradeUploadResponse", 6);
  CheckRecord<UpgradeFileUpload>("UpgradeFileUpload", 6);
  CheckRecord<CarrierKioskPasswordRequest>("CarrierKioskPasswordRequest", 102);
  CheckRecord<CarrierKioskPasswordResponse>("CarrierKioskPasswordResponse", 102);
  CheckRecord<UDPDatagram>("UDPDatagram", 5);
}

// ---------------------------------------------------------------------------
// Fixed vectors

TEST(Records, DialReplyFixedVector) {
  DialReply r;
  r.ID = "c1";
  Result<Bytes> wire = secsh::Marshal(r);
  ASSERT_TRUE(wire.ok());
  // Reads as version 1, the length 2 with "c1", then a zero length for the empty Status: 4 + 4 + 2
  // + 4 = 14 bytes.
  EXPECT_EQ(ToHex(*wire), "00 00 00 01 00 00 00 02 63 31 00 00 00 00");
  EXPECT_EQ(wire->size(), 14u);  // the length a control frame carries for it

  DialReply back;
  // Decoding into a record that already holds data must replace it: the zero length on the wire
  // has to clear this text, not leave it in place.
  back.Status = "stale";
  ASSERT_FALSE(secsh::Unmarshal(Hex("00 00 00 01 00 00 00 02 63 31 00 00 00 00"), back));
  EXPECT_EQ(back.Version, 1u);
  EXPECT_EQ(back.ID, "c1");
  EXPECT_EQ(back.Status, "");
}

TEST(Records, RegistrationReplyFromFixedBytes) {
  const Bytes wire = Cat({
      Hex("00 00 00 01"),                         // Version 1
      Hex("01"),                                  // Success
      Hex("00 00 00 00"),                         // Message ""
      Hex("00 00 00 02"),                         // two subnets
      Hex("00 00 00 0A"), Txt("10.0.0.0/8"),      //
      Hex("00 00 00 0E"), Txt("192.168.1.0/24"),  //
      Hex("00 00 00 04"), Txt("CERT"),            // Cert
      Hex("00 00 00 02"), Txt("CA"),              // CA
  });
  RegistrationReply r;
  ASSERT_FALSE(secsh::Unmarshal(wire, r));
  EXPECT_EQ(r.Version, 1u);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "");
  ASSERT_EQ(r.Subnets.size(), 2u);
  EXPECT_EQ(r.Subnets[0], "10.0.0.0/8");
  EXPECT_EQ(r.Subnets[1], "192.168.1.0/24");
  EXPECT_EQ(r.Cert, "CERT");
  EXPECT_EQ(r.CA, "CA");
  EXPECT_TRUE(VersionAccepted(r));

  Result<Bytes> again = secsh::Marshal(r);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ToHex(*again), ToHex(wire));

  // A refusal with no subnets and nothing after the list but the two texts.
  RegistrationReply refused;
  ASSERT_FALSE(secsh::Unmarshal(
      Cat({Hex("00 00 00 01 00 00 00 00 03"), Txt("bad"), Hex("00 00 00 00 00 00 00 00 00 00 00 00")}), refused));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "bad");
  EXPECT_TRUE(refused.Subnets.empty());
}

TEST(Records, StatusMessageFromFixedBytes) {
  const Bytes wire = Cat({
      Hex("00 00 00 06"),               // Version 6
      Hex("00 00 00 03"), Txt("cid"),   // ClientID
      Hex("00 00 00 04"), Txt("42.3"),  // ClientVersion
      Hex("00 00 00 01"), Txt("d"),     // BuildDate
      Hex("00 00 00 02"), Txt("ok"),    // Status
      // StatusDetails, in place
      Hex("00 00 00 01"),                 // one mount point
      Hex("00 00 00 01"), Txt("/"),       //   Path
      Hex("00 00 00 00 00 00 03 E8"),     //   FreeDiskSpace 1000
      Hex("00 00 00 00 00 00 07 D0"),     //   TotalDiskSpace 2000
      Hex("00 00 00 0A"),                 //   AlertThresholdInGB 10 (word)
      Hex("00 00 00 01 00 00 00 00"),     // AvailableMemory 2^32
      Hex("00 00 00 02 00 00 00 00"),     // TotalMemory 2^33
      Hex("00 00 00 05"), Txt("linux"),   // HostOS
      Hex("00 00 00 02"), Txt("id"),      // HostID
      Hex("00 00 00 01"), Txt("h"),       // HostName
      Hex("00 00 00 05"), Txt("amd64"),   // HostArch
      Hex("00 00 00 06"), Txt("debian"),  // HostPlatform
      Hex("00 00 00 03"),                 // ActiveConnections 3 (word)
      Hex("00 00 00 00 00 00 0E 10"),     // ExtenderUptime 3600
      Hex("00 00 00 01"), Txt("a"),       // SSHProxies
      Hex("00 00 00 01"), Txt("b"),       // RDPProxies
      Hex("00 00 00 00"),                 // SSHBastions
      Hex("00 00 00 00"),                 // RDPBastions
      Hex("00 00 00 01"), Txt("e"),       // ExtenderServices
      Hex("00 00 00 04"), Txt("42.3"),    // ClientVersion
      Hex("00 00 00 01"), Txt("d"),       // BuildDate
      Hex("00 00 00 03"), Txt("abc"),     // GitVersion
      Hex("00 00 00 05"),                 // MaxInstances 5 (word)
      Hex("00 00 01 2C"),                 // CookieRefreshInterval 300 (word)
      Hex("FF FF FF FF"),                 // StatusDetailsRefreshInterval (word)
      Hex("00 00 00 02"), Txt("hi"),      // StatusMessage
      Hex("00 00 00 00"),                 // UpgradeStatus
      Hex("00 00 00 00"),                 // UpgradeTimestamp
      Hex("00 00 00 02"), Txt("24"),      // DockerVersion
      Hex("00 00 00 03"), Txt("img"),     // ContainerImagesInUse
  });
  StatusMessageRequest_v6 m;
  ASSERT_FALSE(secsh::Unmarshal(wire, m));
  EXPECT_EQ(m.Version, 6u);
  EXPECT_EQ(m.ClientID, "cid");
  EXPECT_EQ(m.ClientVersion, "42.3");
  EXPECT_EQ(m.BuildDate, "d");
  EXPECT_EQ(m.Status, "ok");
  const StatusDetails_v6& d = m.StatusDetails;
  ASSERT_EQ(d.DiskMountStatuses.size(), 1u);
  EXPECT_EQ(d.DiskMountStatuses[0].Path, "/");
  EXPECT_EQ(d.DiskMountStatuses[0].FreeDiskSpace, 1000);
  EXPECT_EQ(d.DiskMountStatuses[0].TotalDiskSpace, 2000);
  EXPECT_EQ(d.DiskMountStatuses[0].AlertThresholdInGB.value, 10);
  EXPECT_EQ(d.AvailableMemory, int64_t{1} << 32);
  EXPECT_EQ(d.TotalMemory, int64_t{1} << 33);
  EXPECT_EQ(d.HostOS, "linux");
  EXPECT_EQ(d.HostID, "id");
  EXPECT_EQ(d.HostName, "h");
  EXPECT_EQ(d.HostArch, "amd64");
  EXPECT_EQ(d.HostPlatform, "debian");
  EXPECT_EQ(d.ActiveConnections.value, 3);
  EXPECT_EQ(d.ExtenderUptime, 3600);
  EXPECT_EQ(d.SSHProxies, "a");
  EXPECT_EQ(d.RDPProxies, "b");
  EXPECT_EQ(d.SSHBastions, "");
  EXPECT_EQ(d.RDPBastions, "");
  EXPECT_EQ(d.ExtenderServices, "e");
  EXPECT_EQ(d.ClientVersion, "42.3");
  EXPECT_EQ(d.BuildDate, "d");
  EXPECT_EQ(d.GitVersion, "abc");
  EXPECT_EQ(d.MaxInstances.value, 5);
  EXPECT_EQ(d.CookieRefreshInterval.value, 300);
  EXPECT_EQ(d.StatusDetailsRefreshInterval.value, 4294967295);
  EXPECT_EQ(d.StatusMessage, "hi");
  EXPECT_EQ(d.UpgradeStatus, "");
  EXPECT_EQ(d.UpgradeTimestamp, "");
  EXPECT_EQ(d.DockerVersion, "24");
  EXPECT_EQ(d.ContainerImagesInUse, "img");

  Result<Bytes> again = secsh::Marshal(m);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ToHex(*again), ToHex(wire));
}

TEST(Records, EmptyStatusDetails) {
  StatusDetails_v6 d;
  // The four words get different small values so that each can be recognised at its offset among
  // the zero bytes of the empty fields.
  d.ActiveConnections = 1;
  d.MaxInstances = 2;
  d.CookieRefreshInterval = 3;
  d.StatusDetailsRefreshInterval = 4;
  Result<Bytes> wire = secsh::Marshal(d);
  ASSERT_TRUE(wire.ok());
  // The empty list, then 2 x int64, 5 texts, a word, an int64, 8 texts,
  // 3 words and 5 texts: 18 empty texts of 4 bytes, 4 words of 4 bytes.
  ASSERT_EQ(wire->size(), 4u + 16 + 20 + 4 + 8 + 32 + 12 + 20);
  // The sum above is 116 bytes, and because it is asserted, the iterator ranges here stay inside
  // the buffer.
  EXPECT_EQ(ToHex(Bytes(wire->begin(), wire->begin() + 4)), "00 00 00 00");
  // Offset 40 is the list count, two int64 values and five empty texts: 4 + 16 + 20.
  EXPECT_EQ(ToHex(Bytes(wire->begin() + 40, wire->begin() + 44)), "00 00 00 01");  // ActiveConnections
  // Offset 84 is 40 plus the word, the int64 and eight empty texts: 4 + 8 + 32. The three words
  // fill 12 bytes, and the last five empty texts take the remaining 20.
  EXPECT_EQ(ToHex(Bytes(wire->begin() + 84, wire->begin() + 96)), "00 00 00 02 00 00 00 03 00 00 00 04");
}

TEST(Records, UDPDatagramFixedVector) {
  UDPDatagram d;
  d.Addr = "1.2.3.4:53";
  d.Payload = Hex("00 FF 10");
  Result<Bytes> wire = secsh::Marshal(d);
  ASSERT_TRUE(wire.ok());
  // The leading 5 is the record's default version, then come the length 10 with the address text
  // and the length 3 with the payload. The payload starts with a zero byte, which must not end it
  // early.
  EXPECT_EQ(ToHex(*wire), ToHex(Cat({Hex("00 00 00 05 00 00 00 0A"), Txt("1.2.3.4:53"), Hex("00 00 00 03 00 FF 10")})));
}

TEST(Records, WordFieldsCarryTheLow32Bits) {
  CarrierDialRequest r;
  r.WebIdleTimeLimit = -1;
  CarrierDialRequest back;
  Result<Bytes> wire = secsh::Marshal(r);
  ASSERT_TRUE(wire.ok());
  ASSERT_FALSE(secsh::Unmarshal(*wire, back));
  // The value -1 is sent as FF FF FF FF and read back without sign extension, so a negative word
  // does not survive a round trip.
  EXPECT_EQ(int64_t(back.WebIdleTimeLimit), 4294967295);
}

TEST(Records, VersionChecks) {
  DialRequest dial;
  EXPECT_TRUE(VersionAccepted(dial));
  dial.Version = 2;
  EXPECT_FALSE(VersionAccepted(dial));
  UDPDatagram udp;
  udp.Version = 1;
  EXPECT_FALSE(VersionAccepted(udp));

  // The kiosk password answer is accepted with any version.
  CarrierKioskPasswordResponse kiosk;
  ASSERT_FALSE(
      secsh::Unmarshal(Cat({Hex("00 00 03 E7 00 00 00 02"), Txt("s1"), Hex("00 00 00 02"), Txt("pw")}), kiosk));
  EXPECT_EQ(kiosk.Version, 999u);
  EXPECT_EQ(kiosk.Password, "pw");
  EXPECT_TRUE(VersionAccepted(kiosk));
}

}  // namespace
}  // namespace orv::extender_protocol
