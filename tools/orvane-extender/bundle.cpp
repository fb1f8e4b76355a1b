/*
 * Gathers diagnostic texts in memory, strips secrets from them and packs them into one compressed
 * archive. Each collector returns plain text and turns a failure into a note in parentheses, so a
 * host without systemd or a stopped agent still yields a bundle. The returned error comes only
 * from creating, writing or renaming the archive. WriteSupportBundle drives the order: collect the
 * entries, redact them all in one loop, then write a temporary file and rename it. Anything added
 * to the entries has to be added before that loop, or it goes out unredacted.
 */
#include "bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "metrics/server.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "misc/process.hpp"
#include "misc/timefmt.hpp"
#include "netx/http.hpp"
#include "platform/runtime.hpp"
#include "redact.hpp"
#include "version/version.hpp"

namespace orv::agent {

namespace {

using namespace std::chrono;

// Applies to each command on its own: the two systemd queries run one after the other, so together
// they may use twice this time.
constexpr auto kCommandLimit = seconds(10);
constexpr auto kMetricsLimit = seconds(3);
// 4 << 20 is 4194304 bytes (4 MiB); the body of the metrics reply is held to the same limit.
constexpr size_t kMaxCommandOutput = 4 << 20;
constexpr int kJournalLines = 200;

// The error text takes the place of the content, so callers can append the result without checking
// it.
std::string fileOrNote(const std::string& path) {
  auto text = misc::ReadFile(path);
  return text ? *text : Sprintf("(%v)\n", text.error());
}

std::string versionText(bool carrier) {
  return Sprintf("%s\nVersion %s (%s)\nBuild date %s\nVariant %q\n%s\n", carrier ? "Carrier" : "Extender",
                 version::Version, version::GitVersion, version::BuildDate, version::Variant,
                 OpenSSL_version(OPENSSL_VERSION));
}

// The interface addresses, "lo 127.0.0.1/8" one a line.
std::string addressesText() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Sprintf("(cannot list the addresses: %s)\n", misc::ErrnoText(errno));
  std::string out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs also lists interfaces with no address and, on Linux, link-layer entries; only
    // IPv4 and IPv6 can be printed below.
    if (a->ifa_addr == nullptr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    const socklen_t len = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char addr[NI_MAXHOST] = {};
    if (::getnameinfo(a->ifa_addr, len, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    int bits = 0;
    if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
      bits = std::popcount(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    } else if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET6) {
      for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr)
        bits += std::popcount(b);
    }
    out += Sprintf("  %s %s/%d%s\n", a->ifa_name, addr, bits, (a->ifa_flags & IFF_UP) ? "" : " (down)");
  }
  ::freeifaddrs(list);
  return out;
}

std::string hostText() {
  std::string out;
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  out += Sprintf("host name: %s\n", host);
  utsname u{};
  if (::uname(&u) == 0) out += Sprintf("kernel: %s %s %s %s\n", u.sysname, u.release, u.version, u.machine);
  const std::string uptime = fileOrNote("/proc/uptime");
  // atoll stops at the first character that is no digit, so "5025.17 9800.40" gives 5025 seconds;
  // the note of an unreadable file starts with "(" and gives 0.
  out += Sprintf("uptime: %v\n", seconds(std::atoll(uptime.c_str())));
  const auto now = system_clock::now();
  out += Sprintf("time: %s (local %s)\n", misc::FormatRFC3339(now, true), misc::FormatRFC3339(now, false));
  const char* tz = std::getenv("TZ");
  out += Sprintf("TZ: %q\n", tz ? tz : "");
  char zone[512] = {};
  // readlink adds no terminating zero, so the string is built from the returned length. It returns
  // -1 when the path is missing or is a regular file instead of a link, which prints "(no link)".
  const ssize_t n = ::readlink("/etc/localtime", zone, sizeof zone - 1);
  out += Sprintf("/etc/localtime: %s\n", n > 0 ? std::string(zone, static_cast<size_t>(n)) : std::string("(no link)"));
  // Not every distribution has this file, so its absence leaves no note.
  if (auto t = misc::ReadFile("/etc/timezone")) out += "/etc/timezone: " + *t;
  out += "addresses:\n" + addressesText();
  out += "\n/etc/os-release:\n" + fileOrNote("/etc/os-release");
  return out;
}

// What a command printed, or why there is nothing; bounded in time and size.
std::string commandText(const std::vector<std::string>& argv) {
  // Looked up first so that a host without the program gets a plain explanation and no process is
  // started.
  if (auto p = misc::LookPath(argv[0]); !p) return Sprintf("(%s is not on this host: %v)\n", argv[0], p.error());
  misc::ProcessOptions o;
  o.timeout = duration_cast<milliseconds>(kCommandLimit);
  o.max_output = kMaxCommandOutput;
  const misc::ProcessResult r = misc::RunProcess(argv, o);
  std::string out = r.stdout_text;
  if (!r.stderr_text.empty()) out += "\n(standard error)\n" + r.stderr_text;
  // systemctl status of a stopped unit ends with status 3: its text says more
  if (r.error) out += Sprintf("\n(%v)\n", r.error);
  return out;
}

// GET /metrics of the running agent, when it serves metrics.
std::string metricsText(const std::string& setting) {
  if (setting.empty()) return "(metrics.listen_address is not set: the agent serves no metrics)\n";
  auto addr = metrics::ListenAddress(setting);
  if (!addr) return Sprintf("(metrics.listen_address: %v)\n", addr.error());
  auto hp = misc::SplitHostPort(*addr);
  if (!hp) return Sprintf("(metrics.listen_address: %v)\n", hp.error());
  // an agent listening on every address answers on the loopback one
  std::string host = hp->first;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  const std::string url = "http://" + misc::JoinHostPort(host, hp->second) + "/metrics";
  netx::HttpClientOptions o;
  o.timeout = kMetricsLimit;
  o.maxRedirects = 0;
  o.maxBody = kMaxCommandOutput;
  // The request runs as a coroutine on the platform's executor while get() blocks this thread
  // until it ends. Calling this from the only thread serving that executor would wait forever.
  auto r = asio::co_spawn(platform::NextExecutor(), netx::HttpDo("GET", url, {}, {}, o), asio::use_future).get();
  if (!r) return Sprintf("(%s: %v; is the agent running?)\n", url, r.error());
  if (r->status != 200) return Sprintf("(%s: %s)\n", url, r->StatusLine());
  return Sprintf("# %s at %s\n", url, misc::FormatRFC3339(system_clock::now(), true)) + r->body;
}

// One file of the archive, held whole in memory; the name is relative until the bundle's top
// directory is put in front of it.
struct Entry {
  std::string name;
  std::string data;
};

// The entries as a gzip-compressed tar archive on `fd`.
Error writeTarGz(int fd, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (a == nullptr) return Error::New("cannot create the archive");
  // Builds the message before freeing, because the error string belongs to the archive object.
  // Every error return after creation goes through here, so the object is released exactly once.
  auto failed = [a](const char* what) {
    Error e = Errorf("%s: %s", what, archive_error_string(a) ? archive_error_string(a) : "unknown error");
    archive_write_free(a);
    return e;
  };
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK || archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) {
    return failed("cannot set up the archive");
  }
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) return failed("cannot open the archive");
  const time_t now = ::time(nullptr);
  for (const Entry& en : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    // The tar header precedes the data and states its length, so the size must be set before the
    // header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(en.data.size()));
    archive_entry_set_mtime(e, now, 0);
    // A short write counts as a failure too; an empty entry passes, as 0 bytes written equals its
    // size of 0.
    const bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
                    archive_write_data(a, en.data.data(), en.data.size()) == static_cast<la_ssize_t>(en.data.size());
    archive_entry_free(e);
    if (!ok) return failed("cannot write the archive");
  }
  // Closing writes the end-of-archive marker and flushes the gzip stream, so an error such as a
  // full disk may show up only here. The descriptor stays open for the caller.
  if (archive_write_close(a) != ARCHIVE_OK) return failed("cannot finish the archive");
  archive_write_free(a);
  return Error();
}

}  // namespace

Error WriteSupportBundle(const std::string& path, const BundleContents& c) {
  const std::string unit = c.carrier ? "orvane-carrier.service" : "orvane-extender.service";
  std::vector<Entry> entries;
  entries.push_back({"report.txt", c.report});
  // An empty text goes to the other branch even when redaction accepts it; there red.error() is
  // read only for a non-empty text, which means that redaction failed.
  if (auto red = RedactSettings(c.settingsText); red && !c.settingsText.empty()) {
    entries.push_back(
        {"settings/" + misc::BaseName(c.settingsFile),
         Sprintf("# %s with every secret value replaced by %s (comments are not kept)\n", c.settingsFile, kRedacted) +
             red->text});
  } else {
    entries.push_back({"settings/NOT-INCLUDED.txt",
                       Sprintf("%s is not included: %s\n", c.settingsFile,
                               c.settingsText.empty() ? std::string("it could not be read") : red.error().Text())});
  }
  entries.push_back({"version.txt", versionText(c.carrier)});
  entries.push_back({"host.txt", hostText()});
  entries.push_back({"unit-status.txt", commandText({"systemctl", "status", "--no-pager", "--full", unit})});
  entries.push_back({"journal.txt", commandText({"journalctl", "-u", unit, "-n", std::to_string(kJournalLines),
                                                 "--no-pager", "-o", "short-iso"})});
  entries.push_back({"metrics.txt", metricsText(c.metricsListenAddress)});

  // defence in depth: every file, the settings too, without the known secrets
  const std::string dir = Sprintf("orvane-diagnose-%s/", misc::FormatRFC3339(system_clock::now(), true));
  // The redactor is chosen by the "settings/" prefix, so it must run before the directory is put
  // in front of the name. That directory makes the archive unpack into a single folder.
  for (Entry& e : entries) {
    // (the settings keep their TOML form: only values are replaced there)
    e.data = e.name.starts_with("settings/") ? RedactValues(e.data, c.secrets) : RedactText(e.data, c.secrets);
    e.name = dir + e.name;
  }

  // a new file of our own (mode 0600), renamed over `path` when complete
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp replaces the X characters in place, so tmp then holds the real name used by the later
  // steps. Keeping it beside the target keeps both on one file system, which rename requires.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return misc::PathError("create", path, errno);
  Error err = writeTarGz(fd, entries);
  // From here each step runs only if all earlier ones succeeded, so the first error is the one
  // returned, while the descriptor is closed in either case.
  if (!err && ::fchmod(fd, 0600) != 0) err = misc::PathError("chmod", tmp, errno);
  // Flushed before the rename, so that a crash cannot leave the final name pointing at data that
  // never reached the disk.
  if (!err && ::fsync(fd) != 0) err = misc::PathError("sync", tmp, errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = misc::PathError("rename", path, errno);
  // Removes the partial file after any failure; a bundle already at the target path is left as it
  // was.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace orv::agent
