/*
 * Turns text printed or sent by the container engine into IDs, ports, version strings and image
 * names. The parsers keep no state between calls, so they can run in any order and from any
 * thread. Those that read listings skip entries that do not fit, while those that expect a single
 * value return an error for it. Some are made to be chained: the ID list from
 * SelectContainersNamed has the form that ParseContainerID reads.
 */
#include "carrier/replies.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "misc/format.hpp"
#include "misc/strings.hpp"

namespace orv::carrier {

namespace {

std::string_view dropOneNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Go's strconv texts, which the engine errors of the settings quote.
template <class T>
Result<T> parseUnsigned(std::string_view s, int bits) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // For a number too large for 64 bits from_chars still moves p past all its digits. A long run of
  // digits followed by a letter is therefore a syntax error, and only a pure number gets to the
  // range check below.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s));
  }
  // The value is read as 64 bits and then checked against the narrower width: for 16 bits, 65535
  // >> 16 is 0 and passes, 65536 >> 16 is 1 and is refused. The test of bits comes first because
  // shifting a 64-bit value by 64 is undefined.
  if (ec == std::errc::result_out_of_range || (bits < 64 && v >> bits)) {
    return Errorf("strconv.ParseUint: parsing %q: value out of range", std::string(s));
  }
  return static_cast<T>(v);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One part of a dotted version: its digits without leading zeros (compared
// by length, then as text: no overflow however long); a part that is not a
// decimal number counts as 0.
std::string_view versionPart(std::string_view p) {
  if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  // "007" becomes "7", while "0" and "000" become empty, the same as a missing part.
  const size_t nonZero = p.find_first_not_of('0');
  return nonZero == std::string_view::npos ? std::string_view{} : p.substr(nonZero);
}

// "1.41" < "1.43"; parts compared in order, a missing part counts as 0.
bool versionLess(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view x = versionPart(a.substr(0, da)), y = versionPart(b.substr(0, db));
    // Without leading zeros the longer part is the larger number, so "1.9" is less than "1.10"
    // although '9' sorts after '1'. Parts of equal length sort as text just as they do as numbers.
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
    // A side that has run out stays empty and goes on giving empty parts, so "1" and "1.0" compare
    // as equal.
    a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
  }
  return false;
}

}  // namespace

std::string ResolveVersion(std::string_view output) {
  if (output.size() > 2048) return "";
  bool clientSeen = false, serverSeen = false;
  std::string client, server;
  for (const auto& line : misc::Split(output, '\n')) {
    if (line.find("Client:") != std::string::npos) {
      clientSeen = true;
    } else if (line.find("Server:") != std::string::npos) {
      serverSeen = true;
    } else if (auto at = line.find("Version:"); at != std::string::npos) {
      const std::string v(misc::TrimSpace(std::string_view(line).substr(at + 8)));
      // Only the first version after each heading is kept. Once the client has one, the next
      // "Version:" line counts for the server, but only after its heading; the versions of further
      // server components are ignored.
      if (clientSeen && client.empty()) {
        client = v;
      } else if (serverSeen && server.empty()) {
        server = v;
      }
    }
  }
  std::string out;
  if (!client.empty()) out += "Client: " + client + " ";
  if (!server.empty()) out += "Server: " + server;
  return out;
}

Result<std::string> ParseContainerID(std::string_view output) {
  output = dropOneNewline(output);
  if (output.empty()) return Error::New("No container found. Launching new one.");
  for (size_t i = 0; i < output.size(); ++i) {
    // A line feed inside the text is refused too, so a reply with two IDs is an error and never
    // yields the first of them.
    if (!isHex(output[i])) {
      return Errorf("encoding/hex: invalid byte: U+%04X %q",
                    static_cast<unsigned>(static_cast<unsigned char>(output[i])), std::string(1, output[i]));
    }
  }
  if (output.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  return std::string(output);
}

std::string SelectContainersNamed(std::string_view output, std::string_view name) {
  std::string ids;
  for (const auto& line : misc::Split(output, '\n')) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    for (const auto& n : misc::Split(std::string_view(line).substr(sp + 1), ',')) {
      // The whole name has to match: "web" does not select a container named "web2".
      if (misc::TrimSpace(n) == name) {
        // With one match the text passes ParseContainerID, which drops the final line feed. No
        // match gives its "No container found" error, and two matches fail on the line feed
        // between them.
        ids += line.substr(0, sp) + "\n";
        break;
      }
    }
  }
  return ids;
}

Result<uint16_t> ParseContainerPort(std::string_view output) {
  output = dropOneNewline(output);
  const auto pieces = misc::Split(output, ':');
  // Only the text after the last colon counts, so IPv6 addresses need no special care and, of
  // several lines, the last one gives the port.
  return parseUnsigned<uint16_t>(pieces.back(), 16);
}

std::set<int64_t> ResolveUsedPortsFromResponse(std::string_view output) {
  std::set<int64_t> used;
  for (const auto& line : misc::Split(output, '\n')) {
    for (const auto& item : misc::Split(line, ',')) {
      const auto arrow = item.find("->");
      if (arrow == std::string::npos) continue;
      if (item.find("->", arrow + 2) != std::string::npos) continue;  // not exactly two parts
      const auto hostPart = misc::Split(std::string_view(item).substr(0, arrow), ':');
      const std::string& last = hostPart.back();
      int64_t v = 0;
      auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
      if (!last.empty() && ec == std::errc() && p == last.data() + last.size()) used.insert(v);
    }
  }
  return used;
}

bool IsContainerPortTakenError(std::string_view s) {
  return s.find("failed: port is already allocated") != std::string_view::npos ||
         s.find("bind: address already in use") != std::string_view::npos;
}

std::vector<std::string> DistinctLines(std::string_view output) {
  std::vector<std::string> out;
  for (auto& line : misc::Split(output, '\n')) {
    if (line.empty() || std::find(out.begin(), out.end(), line) != out.end()) continue;
    out.push_back(std::move(line));
  }
  return out;
}

std::string NegotiateAPIVersion(std::string_view engineVersion, std::string_view clientVersion) {
  // An empty engine version would compare as 0, lower than the client's, and would be returned;
  // the first test makes it fall back to the client's. With a client at 1.43, an engine at 1.41
  // gives 1.41 and one at 1.44 gives 1.43.
  if (!engineVersion.empty() && versionLess(engineVersion, clientVersion)) return std::string(engineVersion);
  return std::string(clientVersion);
}

Result<std::vector<std::string>> ImagesFromContainerList(std::string_view body) {
  // With exceptions switched off, malformed text gives a discarded value. That is not an array
  // either, so it ends in the same error as a JSON object.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_array()) return Error::New("Error response from daemon: the container list is not a JSON array");
  std::vector<std::string> images;
  for (const auto& c : doc) {
    // The order of the tests matters: operator[] on a const object must not be used with a key
    // that is absent.
    if (!c.is_object() || !c.contains("Image") || !c["Image"].is_string()) continue;
    std::string image = c["Image"].get<std::string>();
    if (std::find(images.begin(), images.end(), image) == images.end()) images.push_back(std::move(image));
  }
  return images;
}

}  // namespace orv::carrier
