#include "rpm/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "logging/logging.hpp"
#include "misc/accounts.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"

namespace orv::rpm {

namespace {

// ---------------------------------------------------------------------------
// Reading the package file

// ---------------------------------------------------------------------------
// Paths of payload entries

std::vector<std::string> splitPath(std::string_view p) {
  // Empty and "." components are dropped, so "./usr//bin/" gives "usr" and "bin", while "/", "."
  // and "" give an empty list. ".." is kept, because confinedPath refuses it and resolvesInside
  // has to act on it.
  std::vector<std::string> out;
  size_t i = 0;
  // `i` may equal the size, as after a trailing slash: substr then yields an empty piece, which is
  // dropped, and `i` moves past the end.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// Joins the first `n` components without a leading slash; a larger `n` is cut to the list's
// length. checkParents uses this to build each parent prefix in turn.
std::string joinPath(const std::vector<std::string>& comps, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < comps.size(); ++i) {
    if (i) out.push_back('/');
    out += comps[i];
  }
  return out;
}

// The entry's path relative to the destination: leading slashes and "."
// components dropped; ".." refused.
Result<std::string> confinedPath(std::string_view name) {
  // Any ".." is refused, even in "a/../b", which would stay inside. The result is the one spelling
  // used as key in PayloadState, so "./usr/lib" and "/usr/lib" both become "usr/lib". A name such
  // as "/" gives an empty string, which callers must handle.
  const auto comps = splitPath(name);
  for (const auto& c : comps) {
    if (c == "..") return Errorf("payload entry %q leads outside the destination directory", name);
  }
  return joinPath(comps, comps.size());
}

struct PayloadLink {
  std::string target;
  std::string name;  // the entry's name as the payload gives it
};

struct PayloadState {
  std::string dest;                          // real path of the destination, no trailing slash
  std::map<std::string, PayloadLink> links;  // symbolic links made by the payload, by path
  std::set<std::string> dirs;                // directories made by the payload
  std::set<std::string> files;               // regular files made by the payload
  std::set<std::string> tops;                // top-level names of the payload's entries
};

std::string topName(const std::string& rel) { return rel.substr(0, rel.find('/')); }

// Records what the entry at `rel` makes: it replaces whatever was at its
// path, and what was beneath it unless it is a directory.
void record(PayloadState& st, const std::string& rel, std::set<std::string>* into) {
  st.links.erase(rel);
  st.dirs.erase(rel);
  st.files.erase(rel);
  if (into != &st.dirs) {
    // the paths beneath `rel` sort from rel + "/" up to rel + "0" ('/' + 1)
    const std::string from = rel + "/", to = rel + "0";
    st.links.erase(st.links.lower_bound(from), st.links.lower_bound(to));
    st.dirs.erase(st.dirs.lower_bound(from), st.dirs.lower_bound(to));
    st.files.erase(st.files.lower_bound(from), st.files.lower_bound(to));
  }
  if (into) into->insert(rel);
  st.tops.insert(topName(rel));
}

// The target of the symbolic link at `full` on disk, if there is one.
std::optional<std::string> diskLink(const std::string& full) {
  struct stat sb {};
  if (::lstat(full.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return std::nullopt;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
  if (n < 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::string("/");  // unreadable: leads anywhere
  return std::string(buf, static_cast<size_t>(n));
}

// The tree links are looked up in: while the payload is read, its entries so
// far over what is on disk; once all are known, the tree unpacking leaves
// behind: beneath the payload's top-level names its entries alone (moveEntries
// replaces those names whole), elsewhere what is on disk.
enum class Tree { SoFar, Final };

// The target of the symbolic link at `rel` in `tree`. `skip` is the entry
// being checked, which replaces whatever is at its path.
std::optional<std::string> linkAt(const PayloadState& st, const std::string& rel, const std::string& skip, Tree tree) {
  if (rel == skip) return std::nullopt;
  if (auto it = st.links.find(rel); it != st.links.end()) return it->second.target;
  if (st.dirs.count(rel) || st.files.count(rel)) return std::nullopt;
  if (tree == Tree::Final && st.tops.count(topName(rel))) return std::nullopt;
  return diskLink(st.dest + "/" + rel);
}

// Whether the symbolic link at `linkRel` with `target` resolves to a place
// inside the destination in `tree`, following the links it passes through,
// at most 40 (more is taken for a loop). The link itself is skipped while the
// payload is read (a later entry may replace it); in the final tree a way
// through it is a loop.
bool resolvesInside(const PayloadState& st, const std::string& linkRel, const std::string& target, Tree tree) {
  if (target.empty() || target[0] == '/') return false;
  const std::string skip = tree == Tree::SoFar ? linkRel : std::string();
  auto stack = splitPath(linkRel);
  stack.pop_back();  // the link's own name
  std::deque<std::string> todo;
  for (auto& c : splitPath(target)) todo.push_back(std::move(c));
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(c));
    const auto next = linkAt(st, joinPath(stack, stack.size()), skip, tree);
    if (!next) continue;
    if (++hops > 40 || next->empty() || (*next)[0] == '/') return false;
    stack.pop_back();
    const auto comps = splitPath(*next);
    todo.insert(todo.begin(), comps.begin(), comps.end());
  }
  return true;
}

// Refuses a path one of whose parent directories is a symbolic link.
Error checkParents(const PayloadState& st, const std::string& rel, std::string_view name) {
  const auto comps = splitPath(rel);
  // Stops before the full path: for "a/b/c" it tests "a" and "a/b". The entry itself may be a link
  // or replace one.
  for (size_t n = 1; n < comps.size(); ++n) {
    const std::string prefix = joinPath(comps, n);
    if (st.links.count(prefix)) {
      return Errorf("payload entry %q lies beneath the symbolic link %q", name, prefix);
    }
    // A directory the payload has already supplied takes the place of what is on disk, so the disk
    // is not consulted.
    if (st.dirs.count(prefix)) continue;
    struct stat sb {};
    const std::string full = st.dest + "/" + prefix;
    if (::lstat(full.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
      return Errorf("payload entry %q lies beneath the symbolic link %q", name, prefix);
    }
  }
  return Error();
}

using ReadArchive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// Where a payload is read from: bytes in memory, or a file from an offset on
// (read in pieces, never whole).
struct PayloadSource {
  // Not owned: the caller's memory must stay valid through both passes.
  std::string_view bytes;
  std::string path;  // when not empty: the file
  off_t offset = 0;
};

// A file read by libarchive in pieces.
struct FileReader {
  // Owned by this object and closed by its destructor; -1 means nothing is open.
  int fd = -1;
  // libarchive reads straight from this buffer after the callback returns, so it must stay
  // unchanged until the next call.
  std::vector<char> buf = std::vector<char>(64 * 1024);
  ~FileReader() {
    if (fd >= 0) ::close(fd);
  }
  // libarchive's read callback: a positive result is the number of bytes at `*out`, 0 is the end
  // of the file and a negative one is an error. An interrupted read is repeated rather than
  // reported.
  static la_ssize_t read(struct archive* a, void* self, const void** out) {
    auto* r = static_cast<FileReader*>(self);
    for (;;) {
      const ssize_t n = ::read(r->fd, r->buf.data(), r->buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) archive_set_error(a, errno, "read: %s", std::strerror(errno));
      *out = r->buf.data();
      return n;
    }
  }
};

// An open payload; the file (if any) outlives the archive reading it.
struct OpenPayload {
  // Members are destroyed in reverse order, so `a` is freed while the reader it was given still
  // exists. Keep this declared before `a`.
  std::unique_ptr<FileReader> file;
  ReadArchive a{nullptr, archive_read_free};
  struct archive* get() const { return a.get(); }
};

// Returns a reader positioned before the first entry. Each pass opens its own, because the archive
// is read as a forward stream.
Result<std::unique_ptr<OpenPayload>> openPayload(const PayloadSource& src) {
  auto p = std::make_unique<OpenPayload>();
  p->a.reset(archive_read_new());
  if (!p->a) return Errorf("payload: cannot create archive reader");
  // Any compression filter libarchive knows is detected from the data, but cpio is the only
  // archive format enabled.
  archive_read_support_filter_all(p->get());
  archive_read_support_format_cpio(p->get());
  int r;
  if (src.path.empty()) {
    r = archive_read_open_memory(p->get(), src.bytes.data(), src.bytes.size());
  } else {
    p->file = std::make_unique<FileReader>();
    p->file->fd = ::open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (p->file->fd < 0) return misc::PathError("open", src.path, errno);
    // The headers come before the payload in the file; libarchive starts reading at the
    // descriptor's current position and so sees only the payload.
    if (::lseek(p->file->fd, src.offset, SEEK_SET) != src.offset) return misc::PathError("seek", src.path, errno);
    r = archive_read_open(p->get(), p->file.get(), nullptr, &FileReader::read, nullptr);
  }
  if (r != ARCHIVE_OK) return Errorf("payload: %s", archive_error_string(p->get()));
  return p;
}

// libarchive gives a null pointer when it has recorded no error text.
std::string archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Every symbolic link of the tree that unpacking leaves behind resolves inside
// the destination: the payload's, judged once all its entries are known (a
// later entry can change what an earlier link passes through), and those
// already on disk beside the payload's top-level names, whose way the
// payload may change too.
Error checkFinalTree(const PayloadState& st) {
  for (const auto& [rel, link] : st.links) {
    if (!resolvesInside(st, rel, link.target, Tree::Final)) {
      return Errorf("payload entry %q is a symbolic link to %q, outside the destination directory", link.name,
                    link.target);
    }
  }
  namespace fs = std::filesystem;
  const std::string top = st.dest.empty() ? "/" : st.dest;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().string().substr(st.dest.size() + 1);
    if (it.depth() == 0 && st.tops.count(rel)) {
      it.disable_recursion_pending();  // replaced by the payload's own
      continue;
    }
    const auto target = diskLink(it->path().string());
    if (target && !resolvesInside(st, rel, *target, Tree::Final)) {
      return Errorf("symbolic link %q to %q in the destination directory would lead outside it", rel, *target);
    }
  }
  if (ec) return Errorf("extract: look through %s: %s", top, ec.message());
  return Error();
}

// First pass: every entry is checked before anything is written.
Error checkPayload(const PayloadSource& payload, PayloadState& st) {
  auto a = openPayload(payload);
  if (!a) return a.error();
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header((*a)->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Errorf("payload: %s", archiveError((*a)->get()));
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    auto rel = confinedPath(name);
    if (!rel) return rel.error();
    const mode_t type = archive_entry_filetype(entry);
    if (rel->empty()) {
      if (type == AE_IFDIR) continue;  // the top directory itself
      return Errorf("payload entry %q has no name", name);
    }
    if (Error err = checkParents(st, *rel, name)) return err;

    if (const char* hl = archive_entry_hardlink(entry)) {
      auto target = confinedPath(hl);
      if (!target) return target.error();
      if (Error err = checkParents(st, *target, hl)) return err;
      if (!st.files.count(*target) || st.links.count(*target)) {
        return Errorf("payload entry %q is a hard link to %q, which is not a file of the package", name, hl);
      }
      record(st, *rel, &st.files);
      continue;
    }
    switch (type) {
      case AE_IFREG: record(st, *rel, &st.files); break;
      case AE_IFDIR: record(st, *rel, &st.dirs); break;
      case AE_IFLNK: {
        const char* t = archive_entry_symlink(entry);
        const std::string target = t ? t : "";
        if (!resolvesInside(st, *rel, target, Tree::SoFar)) {
          return Errorf("payload entry %q is a symbolic link to %q, outside the destination directory", name, target);
        }
        record(st, *rel, nullptr);
        st.links[*rel] = PayloadLink{target, name};
        break;
      }
      default: return Errorf("payload entry %q is not a file, directory or link", name);
    }
  }
  return checkFinalTree(st);
}

// Second pass: unpack.
Error unpackPayload(const PayloadSource& payload, const PayloadState& st) {
  auto a = openPayload(payload);
  if (!a) return a.error();
  WriteArchive w(archive_write_disk_new(), archive_write_free);
  if (!w) return Errorf("payload: cannot create archive writer");
  // Without ARCHIVE_EXTRACT_OWNER the files belong to the user running the process.
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header((*a)->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Errorf("payload: %s", archiveError((*a)->get()));
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    auto rel = confinedPath(name);
    if (!rel) return rel.error();
    if (rel->empty()) continue;
    const std::string full = st.dest + "/" + *rel;
    // The writer takes its paths from the entry, so both the name and a hard link's target must be
    // rewritten to lie beneath `st.dest`, here the staging directory. A symbolic link's target
    // stays as it is.
    archive_entry_set_pathname(entry, full.c_str());
    if (const char* hl = archive_entry_hardlink(entry)) {
      auto target = confinedPath(hl);
      if (!target) return target.error();
      const std::string fullTarget = st.dest + "/" + *target;
      archive_entry_set_hardlink(entry, fullTarget.c_str());
    }
    // Keeps only the rwx bits: 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(w.get(), entry) < ARCHIVE_WARN) {
      return Errorf("extract %s: %s", *rel, archiveError(w.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // Blocks come with their offset in the file, which is passed on so that gaps in a sparse
        // file keep their place.
        const int rr = archive_read_data_block((*a)->get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return Errorf("payload: %s", archiveError((*a)->get()));
        if (archive_write_data_block(w.get(), buf, size, offset) < ARCHIVE_WARN) {
          return Errorf("extract %s: %s", *rel, archiveError(w.get()));
        }
      }
    }
    if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN) {
      return Errorf("extract %s: %s", *rel, archiveError(w.get()));
    }
  }
  // Closing applies what libarchive had put off, such as the times and modes of directories, so it
  // has to happen before the entries are moved. Freeing the writer alone would lose the error.
  if (archive_write_close(w.get()) < ARCHIVE_WARN) return Errorf("extract: %s", archiveError(w.get()));
  return Error();
}

// Moves the entries of `from` into `to`, replacing what is there under the
// same names (a symbolic link is replaced, not followed). On a failure the
// entries moved so far are removed again.
Error moveEntries(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> entries, moved;
  // The names are collected first, since renaming entries out of a directory while iterating over
  // it gives unspecified results.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const fs::path& e : entries) {
    if (ec) break;
    const fs::path target = fs::path(to) / e.filename();
    // rename cannot replace a directory that is not empty. An existing top-level directory is thus
    // replaced as a whole, not merged with the new one.
    fs::remove_all(target, ec);
    if (!ec) fs::rename(e, target, ec);
    if (!ec) moved.push_back(target);
  }
  if (!ec) return Error();
  // The message is built before the clean-up, which overwrites `ec`.
  Error err = Errorf("extract: move into %s: %s", to, ec.message());
  for (const auto& p : moved) fs::remove_all(p, ec);
  return err;
}

// ---------------------------------------------------------------------------
// The incoming directory

// Creates `path` and its missing parents; the directories made get exactly
// `mode`.
bool mkdirAll(const std::string& path, mode_t mode) {
  const auto comps = splitPath(path);
  // "/opt/a" is built as "/opt", then "/opt/a"; the relative "a/b" as "./a", then "./a/b".
  std::string cur = path.size() && path[0] == '/' ? "" : ".";
  for (const auto& c : comps) {
    cur += "/" + c;
    // mkdir's mode is reduced by the umask, hence the chmod after it. Directories that already
    // exist keep their mode.
    if (::mkdir(cur.c_str(), mode) == 0) {
      ::chmod(cur.c_str(), mode);
      continue;
    }
    if (errno != EEXIST) return false;
    struct stat sb {};
    // stat follows links, so a symbolic link to a directory is accepted as a parent.
    if (::stat(cur.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  }
  return true;
}

// A decimal integer: optional sign, decimal digits only, 64-bit range.
std::optional<int64_t> atoi64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // The negative range reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At v = 922337203685477580 with the positive limit,
    // digit 7 gives (limit - 7) / 10 equal to v and passes, while digit 8 gives one less and is
    // refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic also works for 2^63, whose positive value does not fit in
  // int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

void PrintHeader(const RpmReader& reader, std::string_view label, int tag) {
  auto values = reader.HeaderStrings(tag);
  if (!values) return;
  logging::Debugf(label);
  for (const auto& v : *values) logging::Debugf(v);
}

Error checkPackageVersion(const std::string& version) {
  const auto dot = version.find('.');
  // Without a dot, `dot` is npos and the whole string is taken. "36.9" gives 36 and is refused,
  // "37" passes.
  const std::string_view first = std::string_view(version).substr(0, dot);
  const auto major = atoi64(first);
  if (major && *major < kMinimumVersion) {
    return Errorf("Invalid Extender version %s. Version 37 or above is required. Upgrade aborted.", version);
  }
  return Error();
}

namespace {

// `destDir` must already exist, since realpath fails otherwise. Resolving it first also matters to
// the writer, whose secure mode refuses paths that pass through a symbolic link.
Error extractPayload(const PayloadSource& payload, const std::string& destDir) {
  char* real = ::realpath(destDir.c_str(), nullptr);
  if (!real) return misc::PathError("realpath", destDir, errno);
  PayloadState st;
  st.dest = real;
  std::free(real);
  if (st.dest == "/") st.dest.clear();  // paths are built as dest + "/" + rel
  if (Error err = checkPayload(payload, st)) return err;
  // Staging inside the destination keeps both on one file system in the usual case, which rename
  // needs. mkdtemp replaces the X's in place, so `staging` then holds the real name.
  std::string staging = st.dest + "/.unpacking-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) return misc::PathError("mkdtemp", staging, errno);
  PayloadState into = st;
  into.dest = staging;
  Error err = unpackPayload(payload, into);
  // An empty `dest` stands for the root and is turned back into "/" here, where a real directory
  // name is needed.
  if (!err) err = moveEntries(staging, st.dest.empty() ? "/" : st.dest);
  // A separate error code, so that a failed clean-up does not hide the result. The staging
  // directory is removed after success as well as failure.
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  return err;
}

}  // namespace

Error ExtractPayload(std::string_view payload, const std::string& destDir) {
  return extractPayload(PayloadSource{payload, "", 0}, destDir);
}

Error ExtractPayloadFile(const std::string& path, uint64_t offset, const std::string& destDir) {
  return extractPayload(PayloadSource{{}, path, static_cast<off_t>(offset)}, destDir);
}

Error ExtractRPM(const std::string& path, const std::string& hostArch, const SignaturePolicy& signature,
                 const std::string& destDir) {
  // 1., 2. the package's headers and its identity; the payload is read from
  // the file in pieces when it is unpacked
  auto reader = NewRpmHeaderReader(path);
  if (!reader && (reader.error().Text().starts_with("open ") || reader.error().Text().starts_with("read "))) {
    logging::Errorf("Failed to open file: %s. Upgrade aborted.", reader.error());
    return reader.error();
  }
  if (!reader) {
    logging::Errorf("Failed to read RPM: %s", reader.error());
    return Errorf("RPM extract failed: %s. Upgrade aborted.", reader.error());
  }
  auto info = reader->Metadata();
  if (!info) {
    logging::Errorf("Failed to read metadata: %s. Upgrade aborted.", info.error());
    return info.error();
  }

  // 3. some header strings for the log
  PrintHeader(*reader, "Description", kTagDescription);
  PrintHeader(*reader, "Encoding", kTagEncoding);
  PrintHeader(*reader, "Compressor", kTagPayloadCompressor);

  // 4. signature present
  if (!IsSigned(*reader)) {
    logging::Infof("No signature found");
    if (signature.require) {
      return Errorf(
          "The Extender requires the RPM to be signed. Upgrade aborted. Please use signed RPMs only and ensure "
          "that your extender-config.toml file is up-to-date");
    }
  }

  // 5. digests and signature
  if (Error err = VerifyDigestsAndSignature(*reader, signature)) return Errorf("%s. Upgrade aborted.", err);

  // 6.-9. identity
  logging::Debugf("Name: %s", info->name);
  logging::Debugf("Arch: %s", info->arch);
  logging::Debugf("Version: %s", info->version);
  if (info->name != kPackageName) {
    return Errorf("Invalid package type. %s rpm required. Upgrade aborted.", kPackageName);
  }
  if (info->arch != hostArch) {
    return Errorf("Invalid CPU architecture, RPM for %s required. Upgrade aborted.", hostArch);
  }
  if (Error err = checkPackageVersion(info->version)) return err;

  // 10. payload
  if (Error err = ExtractPayloadFile(path, reader->PayloadOffset(), destDir)) {
    logging::Errorf("Failed to extract RPM: %s. Upgrade aborted.", err);
    return err;
  }
  return Error();
}

void createIncomingDir(const std::string& path, const std::string& user, const std::string& group) {
  // an error other than "does not exist" counts as existing
  if (misc::Exists(path).first) return;
  logging::Debugf("Directory missing, creating %s", path);
  // Ownership is changed only for a directory missing at the start, and only for `path` itself;
  // parents created on the way keep the process's owner.
  if (!mkdirAll(path, 0770)) return;
  const auto uid = misc::LookUpUserID(user);
  if (!uid) return;
  const auto gid = misc::LookUpGroupID(group);
  if (!gid) return;
  while (::chown(path.c_str(), *uid, *gid) != 0) {
    if (errno == EINTR) continue;
    logging::Errorf(misc::PathError("chown", path, errno));
    return;
  }
}

}  // namespace orv::rpm
