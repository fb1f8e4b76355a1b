// Fuzz target of payload unpacking (rpm/extract.hpp, ExtractPayload): cpio
// payloads (newc, as in RPM packages) of files, directories, symbolic links
// and hard links whose names and link targets come from a small alphabet, so
// that entries meet each other's paths often.
//
// The input, byte by byte (missing bytes read as 0):
//   flags   bit 0: gzip-compressed
//   then up to 16 entries, each
//     kind  bits 0-1: file, directory, symbolic link, hard link;
//           bits 2-3: the name starts with "", "./", "/" or "//";
//           bits 4-5: one to four name components follow
//     name components, one byte each: a b c d e . .. (empty)
//     a symbolic link: one byte, bits 0-2: zero to seven target components,
//           bit 3: a trailing "/", bit 7: absolute; then the components, one
//           byte each: a b c d e .. .. .
//     a hard link: one byte, the earlier entry it shares its inode with
//           (modulo their number; with none it is a file)
//
// Each payload is unpacked into a fresh directory inside a fresh parent on a
// RAM-backed file system. Checked, whether ExtractPayload succeeds or refuses:
//   - nothing appears outside the destination: the parent holds only the
//     destination, and the directory around the parent only the parent;
//   - a refused payload leaves the destination empty;
//   - every path beneath the destination resolves beneath it: realpath, and
//     openat2 with RESOLVE_BENEATH from the destination (which also catches
//     a dangling link whose way leads out).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "rpm/extract.hpp"

#include "require.hpp"

namespace {

namespace fs = std::filesystem;

struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink } kind;
  std::string name;
  std::string target;   // of a symbolic link
  size_t linkedTo = 0;  // of a hard link: an earlier entry
};

struct Reader {
  const uint8_t* p;
  size_t n;
  bool done() const { return n == 0; }
  uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

struct Payload {
  bool gzip = false;
  std::vector<Entry> entries;
};

Payload generate(Reader in) {
  static const char* const kNames[] = {"a", "b", "c", "d", "e", ".", "..", ""};
  static const char* const kTargets[] = {"a", "b", "c", "d", "e", "..", "..", "."};
  static const char* const kStarts[] = {"", "./", "/", "//"};
  Payload out;
  out.gzip = in.next() & 1;
  while (!in.done() && out.entries.size() < 16) {
    const uint8_t k = in.next();
    Entry e{static_cast<Entry::Kind>(k & 3), kStarts[(k >> 2) & 3], "", 0};
    const int comps = 1 + ((k >> 4) & 3);
    for (int i = 0; i < comps; ++i) {
      if (i) e.name += "/";
      e.name += kNames[in.next() & 7];
    }
    if (e.name.empty()) e.name = ".";  // cpio names are never empty
    if (e.kind == Entry::Symlink) {
      const uint8_t t = in.next();
      if (t & 0x80) e.target = "/";
      for (int i = 0; i < (t & 7); ++i) {
        if (i) e.target += "/";
        e.target += kTargets[in.next() & 7];
      }
      if (t & 8) e.target += "/";
    } else if (e.kind == Entry::Hardlink) {
      const uint8_t j = in.next();
      if (out.entries.empty()) {
        e.kind = Entry::File;
      } else {
        e.linkedTo = j % out.entries.size();
      }
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

// The payload as a cpio archive: a hard link is an entry with the inode of
// the entry it links to (readers name that earlier entry as its target).
std::string cpio(const Payload& p) {
  const size_t n = p.entries.size();
  std::vector<size_t> ino(n);
  std::vector<unsigned> nlink(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    ino[i] = p.entries[i].kind == Entry::Hardlink ? ino[p.entries[i].linkedTo] : i + 1;
    ++nlink[ino[i]];
  }
  struct archive* a = archive_write_new();
  archive_write_set_format_cpio_newc(a);
  if (p.gzip) archive_write_add_filter_gzip(a);
  std::vector<char> buf(256 * 1024);
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) std::abort();
  struct archive_entry* e = archive_entry_new();
  for (size_t i = 0; i < n; ++i) {
    const Entry& it = p.entries[i];
    archive_entry_clear(e);
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_ino(e, static_cast<la_int64_t>(ino[i]));
    archive_entry_set_nlink(e, nlink[ino[i]]);
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_size(e, 0);
    switch (it.kind) {
      case Entry::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, 1);
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        break;
      case Entry::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, it.target.c_str());
        break;
    }
    if (archive_write_header(a, e) < ARCHIVE_WARN) std::abort();
    if (it.kind == Entry::File) archive_write_data(a, "x", 1);
  }
  archive_entry_free(e);
  if (archive_write_close(a) != ARCHIVE_OK) std::abort();
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string describe(const Payload& p) {
  std::string s = p.gzip ? "gzip:" : "uncompressed:";
  static const char* const kKinds[] = {"file", "dir", "symlink", "hardlink"};
  for (const Entry& e : p.entries) {
    s += std::string("\n  ") + kKinds[e.kind] + " \"" + e.name + "\"";
    if (e.kind == Entry::Symlink) s += " -> \"" + e.target + "\"";
    if (e.kind == Entry::Hardlink) s += " => \"" + p.entries[e.linkedTo].name + "\"";
  }
  return s;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// The directory around the parents, made at the first input (on a RAM-backed
// file system where there is one) and removed at exit; its real path.
const std::string* gAround = nullptr;

const std::string& around() {
  if (gAround) return *gAround;
  std::string t = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  t += "/orv-fuzz-unpack-XXXXXX";
  if (!::mkdtemp(t.data())) std::abort();
  gAround = new std::string(fs::canonical(t).string());
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(*gAround, ec);
  });
  return *gAround;
}

// openat2 with RESOLVE_BENEATH: false when `rel` resolves outside `dirfd`
// (or openat2 is missing: then realpath alone checks).
bool staysBeneath(int dirfd, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  return errno != EXDEV;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const Payload payload = generate(Reader{data, size});
  auto require = [&](bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "payload: %s\n", describe(payload).c_str());
    orv::fuzz::Require(ok, what, input);
  };

  const std::string parent = around() + "/parent";
  const std::string dest = parent + "/incoming";
  require(::mkdir(parent.c_str(), 0755) == 0 && ::mkdir(dest.c_str(), 0755) == 0, "fresh directories");

  const orv::Error err = orv::rpm::ExtractPayload(cpio(payload), dest);

  require(names(around()) == std::vector<std::string>{"parent"}, "nothing appears beside the parent");
  require(names(parent) == std::vector<std::string>{"incoming"}, "nothing appears beside the destination");
  if (err) require(names(dest).empty(), "a refused payload leaves the destination empty");

  const int dirfd = ::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  require(dirfd >= 0, "the destination opens");
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    require(staysBeneath(dirfd, path.substr(dest.size() + 1)), "a path resolves beneath the destination (openat2)");
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      const std::string r = real;
      std::free(real);
      require(r == dest || r.rfind(dest + "/", 0) == 0, "a path resolves beneath the destination (realpath)");
    }
  }
  require(!ec, "the destination can be walked");
  ::close(dirfd);

  fs::remove_all(parent, ec);
  require(!ec, "the parent is removed");
  return 0;
}
