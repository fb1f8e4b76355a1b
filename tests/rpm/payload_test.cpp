// Unpacking of payloads: cpio archives written here with libarchive, so that
// they can hold what rpmbuild never produces ("..", absolute paths, links
// leading out, device nodes). Whatever a payload holds, nothing may appear
// outside the destination; a refused payload writes nothing at all.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "rpm/extract.hpp"
#include "stderr_capture.hpp"
#include "testsupport.hpp"
#include "testutil.hpp"

namespace orv::rpm {
namespace {

namespace fs = std::filesystem;

// Describes one archive entry for cpio() or one object that plant() makes on disk. The tests fill
// it by position, as {kind, path, data, mode}, so reordering the members would change the meaning
// of every table below. For Dir and Fifo `data` has no effect.
struct Item {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind;
  std::string path;
  std::string data;  // file contents, or the link target
  // cpio() takes 0644 on a Dir as "not given" and turns it into 0755, so a directory of mode 0644
  // cannot be asked for. plant() does not apply the mode at all.
  int mode = 0644;
};

// A cpio (newc, as in RPM payloads) archive of the items, optionally
// compressed ("gzip", "xz", "zstd", "bzip2"). cpio has no link names: a hard
// link is an entry with the inode number of an earlier entry, and readers
// name that earlier entry as the link's target. So a Hardlink item gets the
// inode of the item named by its `data`.
std::string cpio(const std::vector<Item>& items, const std::string& filter = "") {
  // Inode numbers are index + 1, so they are distinct unless a hard link takes over an earlier
  // one. With a file at index 2 and a link to it at index 3, both get inode 3 and nlink[2] rises
  // to 2.
  std::vector<int> ino(items.size()), nlink(items.size(), 1);
  for (size_t i = 0; i < items.size(); ++i) {
    ino[i] = static_cast<int>(i) + 1;
    if (items[i].kind != Item::Hardlink) continue;
    // Only earlier items are searched, since a reader can name only an entry it has already seen.
    // If the target's path occurs twice, the later occurrence gives the inode. If it does not
    // occur, the item keeps its own inode and is written as an empty regular file.
    for (size_t j = 0; j < i; ++j) {
      if (items[j].path == items[i].data) {
        ino[i] = ino[j];
        ++nlink[j];
      }
    }
  }
  // The first pass raised the count on the target alone; this one copies the total to the links.
  // It has to run after all links are counted: a file with two links ends with 3 on all three
  // entries. libarchive's cpio reader looks for hard links only among entries whose count is above
  // 1.
  for (size_t i = 0; i < items.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (ino[j] == ino[i]) nlink[i] = nlink[j];
    }
  }
  struct archive* a = archive_write_new();
  archive_write_set_format_cpio_newc(a);
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  if (filter == "xz") archive_write_add_filter_xz(a);
  if (filter == "zstd") archive_write_add_filter_zstd(a);
  if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  // The archive has to fit into this 1 MiB, because libarchive does not grow the buffer and
  // writing past its end fails. A test with bigger contents needs a bigger buffer.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK) << archive_error_string(a);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.path.c_str());
    archive_entry_set_ino(e, ino[i]);
    archive_entry_set_nlink(e, static_cast<unsigned>(nlink[i]));
    archive_entry_set_mtime(e, 1700000000, 0);
    // The newc writer refuses an entry without a size, so each kind starts at 0 and only File
    // replaces it.
    archive_entry_set_size(e, 0);
    int mode = it.mode;
    switch (it.kind) {
      case Item::File:
      case Item::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        // A hard link carries no bytes of its own here; its contents are those of the earlier
        // entry with the same inode.
        archive_entry_set_size(e, it.kind == Item::File ? static_cast<la_int64_t>(it.data.size()) : 0);
        break;
      case Item::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        if (mode == 0644) mode = 0755;
        break;
      case Item::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.data.c_str());
        break;
      case Item::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    // libarchive's codes fall as they get worse: OK is 0, WARN is negative, and FAILED and FATAL
    // are lower still. The check therefore lets warnings pass and reports real failures.
    EXPECT_GE(archive_write_header(a, e), ARCHIVE_WARN) << archive_error_string(a);
    // Only files have a body to write here. A symlink's target was already handed over with its
    // header.
    if (it.kind == Item::File && !it.data.empty()) {
      archive_write_data(a, it.data.data(), it.data.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the cpio trailer and flushes the compressor, so `used` holds the full length
  // only after this call. Taking the string earlier would give a truncated archive.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Gives each test a fresh destination and a sibling directory next to it, so that "../outside"
// seen from the destination is a real, writable place. An escape would then leave a file there to
// be found instead of failing for want of a directory.
class PayloadTest : public ::testing::Test {
 protected:
  // Has to stay ahead of `dest` and `outside`: members are initialised in declaration order, and
  // both paths are built from it.
  testsupport::TempDir root;
  std::string dest = root.file("incoming");
  std::string outside = root.file("outside");
  void SetUp() override {
    fs::create_directories(dest);
    fs::create_directories(outside);
  }
};

TEST_F(PayloadTest, UnpacksFilesDirectoriesAndLinksInEveryCompression) {
  const std::vector<Item> items = {
      {Item::Dir, "./opt", "", 0755},
      {Item::Dir, "./opt/orvane", "", 0750},
      {Item::File, "./opt/orvane/bin/tool", "binary contents\n", 0755},
      {Item::Hardlink, "./opt/orvane/bin/tool2", "./opt/orvane/bin/tool"},
      {Item::Symlink, "./opt/orvane/lib/current", "../bin"},
      {Item::Symlink, "./opt/orvane/self", "."},
      {Item::File, "/opt/orvane/abs", "made relative", 0600},
      {Item::File, "./opt/orvane/setuid", "x", 04755},
  };
  // The empty name matches none of the filters in cpio(), so the first round unpacks a bare
  // archive.
  for (const std::string filter : {"", "gzip", "xz", "zstd", "bzip2"}) {
    SCOPED_TRACE(filter.empty() ? "uncompressed" : filter);
    // Starting again from an empty destination keeps one round from passing on files that the
    // round before it left behind.
    fs::remove_all(dest);
    fs::create_directories(dest);
    Error err = ExtractPayload(cpio(items, filter), dest);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(testsupport::ReadFileOrEmpty(dest + "/opt/orvane/bin/tool"), "binary contents\n");
    EXPECT_EQ(testsupport::ReadFileOrEmpty(dest + "/opt/orvane/bin/tool2"), "binary contents\n");
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((dest + "/opt/orvane/bin/tool").c_str(), &a), 0);
    ASSERT_EQ(::stat((dest + "/opt/orvane/bin/tool2").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);  // a hard link, not a copy
    EXPECT_EQ(a.st_mode & 07777, 0755u);
    EXPECT_EQ(fs::read_symlink(dest + "/opt/orvane/lib/current"), "../bin");
    // The entry's path began with "/", and the file is found under the destination instead of at
    // the root of the file system.
    EXPECT_EQ(testsupport::ReadFileOrEmpty(dest + "/opt/orvane/abs"), "made relative");
    ASSERT_EQ(::stat((dest + "/opt/orvane/setuid").c_str(), &a), 0);
    EXPECT_EQ(a.st_mode & 07777, 0755u);  // no set-user-ID bit
    ASSERT_EQ(::stat((dest + "/opt/orvane").c_str(), &a), 0);
    // The mode comes from the directory's own entry, and files were put beneath it afterwards;
    // neither that nor the missing parent "bin" may change it.
    EXPECT_EQ(a.st_mode & 07777, 0750u);
    EXPECT_TRUE(testing::ListTree(outside).empty());
  }
}

// Each case has to leave the destination empty, so it is not recreated between cases. Several
// cases put a harmless "./opt/ok" first: code that checked entries one by one while writing them
// would leave that file behind and fail the test.
TEST_F(PayloadTest, HostilePayloadsAreRefusedBeforeAnythingIsWritten) {
  const std::string out = outside;
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string error;
  };
  // In the chain case, "b/.." shortened as text is "." and looks harmless. Followed on disk, b is
  // the destination itself, so "b/.." is its parent and "./c/outside/evil" would land in
  // `outside`. Targets therefore have to be resolved link by link, not cleaned up as strings.
  const std::vector<Case> cases = {
      {"dot-dot path",
       {{Item::File, "./opt/ok", "fine"}, {Item::File, "../outside/evil", "x"}},
       "payload entry \"../outside/evil\" leads outside the destination directory"},
      {"dot-dot in the middle",
       {{Item::File, "./opt/ok", "fine"}, {Item::File, "./opt/../../outside/evil", "x"}},
       "leads outside the destination directory"},
      {"absolute symlink, then a file beneath it",
       {{Item::File, "./opt/ok", "fine"}, {Item::Symlink, "./opt/x", out}, {Item::File, "./opt/x/evil", "x"}},
       "payload entry \"./opt/x\" is a symbolic link to \"" + out + "\", outside the destination directory"},
      {"relative symlink climbing out",
       {{Item::Symlink, "./opt/x", "../../outside"}, {Item::File, "./opt/x/evil", "x"}},
       "is a symbolic link to \"../../outside\", outside the destination directory"},
      {"symlink chain: b -> . then c -> b/..",
       {{Item::Symlink, "./b", "."}, {Item::Symlink, "./c", "b/.."}, {Item::File, "./c/outside/evil", "x"}},
       "payload entry \"./c\" is a symbolic link to \"b/..\""},
      {"file beneath a symlink that stays inside",
       {{Item::Dir, "./opt/real", ""}, {Item::Symlink, "./opt/in", "real"}, {Item::File, "./opt/in/evil", "x"}},
       "payload entry \"./opt/in/evil\" lies beneath the symbolic link \"opt/in\""},
      // cpio can only link to an earlier entry; one that is no regular file:
      {"hard link to a symlink",
       {{Item::Symlink, "./opt/l", "x"}, {Item::Hardlink, "./opt/h", "./opt/l"}},
       "payload entry \"./opt/h\" is a hard link to \"./opt/l\", which is not a file of the package"},
      {"hard link to a directory",
       {{Item::Dir, "./opt/d", ""}, {Item::Hardlink, "./opt/h", "./opt/d"}},
       "is a hard link to \"./opt/d\", which is not a file of the package"},
      {"fifo",
       {{Item::File, "./opt/ok", "fine"}, {Item::Fifo, "./opt/pipe", ""}},
       "payload entry \"./opt/pipe\" is not a file, directory or link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ExtractPayload(cpio(c.items, "gzip"), dest);
    ASSERT_TRUE(err) << "accepted";
    // The expected text is searched for within the message, so a case may give only the telling
    // part of it.
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_TRUE(testing::ListTree(dest).empty()) << "written before the refusal";
    EXPECT_TRUE(testing::ListTree(outside).empty());
    EXPECT_FALSE(fs::exists(root.file("evil")));
  }
}

// The three unpackings share one destination and depend on their order: the first two have to
// leave the planted link in place, because the third is about replacing it.
TEST_F(PayloadTest, SymlinkAlreadyOnDiskIsNotFollowed) {
  // Left over from an earlier unpacking (or planted): incoming/opt -> outside.
  fs::create_directory_symlink(outside, dest + "/opt");
  // The payload holds no link at all, so only a look at the disk can show that "./opt/evil" would
  // be written through one.
  Error err = ExtractPayload(cpio({{Item::File, "./opt/evil", "x"}}), dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("lies beneath the symbolic link \"opt\""), std::string::npos) << err.Text();
  EXPECT_TRUE(testing::ListTree(outside).empty());

  // A new link whose target passes through the planted one leads outside too.
  err = ExtractPayload(cpio({{Item::Symlink, "./l", "opt/x"}}), dest);
  // "opt/x" resolves to a name in `outside` that does not exist. A link is refused for where it
  // points, whether or not anything is there.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("outside the destination directory"), std::string::npos) << err.Text();

  // An entry that replaces the planted link itself is fine: the link goes,
  // a real directory takes its place.
  err = ExtractPayload(cpio({{Item::Dir, "./opt", ""}, {Item::File, "./opt/inside", "ok"}}), dest);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_FALSE(fs::is_symlink(dest + "/opt"));
  EXPECT_EQ(testsupport::ReadFileOrEmpty(dest + "/opt/inside"), "ok");
  // Had "./opt/inside" been written through the old link, it would show up here, although reading
  // it by way of "/opt/inside" would have worked as well.
  EXPECT_TRUE(testing::ListTree(outside).empty());
}

// Makes the items on disk beneath `dir` (no hard links).
void plant(const std::string& dir, const std::vector<Item>& items) {
  // Items are made in the order given, and missing parents are made on the way, so {Dir, "x/y"}
  // needs no entry for "x". Fifo and Hardlink items would leave nothing but their parent
  // directories.
  for (const Item& it : items) {
    const std::string p = dir + "/" + it.path;
    fs::create_directories(fs::path(p).parent_path());
    if (it.kind == Item::Dir) fs::create_directories(p);
    if (it.kind == Item::File) testsupport::WriteFile(p, it.data);
    if (it.kind == Item::Symlink) fs::create_symlink(it.data, p);
  }
}

// The first path beneath `dir` that resolves to a place outside it, or "".
std::string firstEscape(const std::string& dir) {
  // The base is resolved too, because the temporary directory may itself be reached through a
  // link; every path would otherwise seem to lie elsewhere.
  const std::string real = fs::canonical(dir).string();
  std::error_code ec;
  // The iterator does not descend into links to directories, so a link such as "x -> ." is looked
  // at once and cannot send the walk round in circles.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    // A dangling link or a loop cannot be resolved and sets `rec`; such a path leads nowhere and
    // is passed over.
    const std::string r = fs::canonical(it->path(), rec).string();
    // The "/" at the end keeps a sibling whose name merely begins the same from counting as
    // inside: "/t/incoming-old" does not start with "/t/incoming/". A link to the destination
    // itself is no escape.
    if (!rec && r != real && r.rfind(real + "/", 0) != 0) return it->path().string();
  }
  return "";
}

// Links are judged in the tree that unpacking leaves behind: a later entry
// (or what stays on disk beside the payload) can change what a link passes
// through after the link itself was read.
TEST_F(PayloadTest, LinksAreJudgedInTheTreeUnpackingLeaves) {
  const std::string out = outside;
  struct Case {
    const char* name;
    std::vector<Item> onDisk;  // in the destination before unpacking
    std::vector<Item> items;
    std::string error;  // empty: unpacked
  };
  // In the first case, while b is read, d goes through a to "c/d", so "d/../.." is the destination
  // itself. Once a is a directory, d is "a", "d/.." is the destination and "d/../.." its parent.
  // The "keep" case turns in the same way: "x/y/../.." ends at the destination until "x/y" becomes
  // a link to "x", which removes one level.
  const std::vector<Case> cases = {
      {"a -> c/d, d -> a, b -> d/../.., then a directory a",
       {},
       {{Item::Symlink, "./a", "c/d"},
        {Item::Symlink, "./d", "a"},
        {Item::Symlink, "./b", "d/../.."},
        {Item::Dir, "./a", ""}},
       "payload entry \"./b\" is a symbolic link to \"d/../..\", outside the destination directory"},
      {"a link the path of another goes through, replaced by a link",
       {},
       {{Item::Dir, "./sub", ""},
        {Item::Symlink, "./x", "sub"},
        {Item::Symlink, "./y", "x/.."},
        {Item::Symlink, "./x", "."}},
       "payload entry \"./y\" is a symbolic link to \"x/..\", outside the destination directory"},
      {"a name the path of a link goes through, made a link later (found by fuzz_payload_unpack)",
       {},
       {{Item::Symlink, "./b", "d/../outside"}, {Item::Symlink, "./d", "e/.."}, {Item::Dir, "./e", ""}},
       "payload entry \"./b\" is a symbolic link to \"d/../outside\", outside the destination directory"},
      {"a directory the path of a link goes through, replaced by a link",
       {},
       {{Item::Dir, "./d/e", ""}, {Item::Symlink, "./up", "d/e/../.."}, {Item::Symlink, "./d/e", "."}},
       "payload entry \"./up\" is a symbolic link to \"d/e/../..\", outside the destination directory"},
      {"a link on disk that the payload replaces, passed through by a link of the payload",
       {{Item::Dir, "deep/er", ""}, {Item::Symlink, "q", "deep/er"}},
       {{Item::Symlink, "./p", "q/.."}, {Item::Symlink, "./q", "."}},
       "payload entry \"./p\" is a symbolic link to \"q/..\", outside the destination directory"},
      {"a link on disk beside the payload, led out by the payload's entries",
       {{Item::Dir, "x/y", ""}, {Item::Symlink, "keep", "x/y/../.."}},
       {{Item::Symlink, "./x/y", "."}},
       "symbolic link \"keep\" to \"x/y/../..\" in the destination directory would lead outside it"},
      {"a link on disk beside the payload that leads out already",
       {{Item::Symlink, "stray", out}},
       {{Item::File, "./opt/f", "x"}},
       "symbolic link \"stray\" to \"" + out + "\" in the destination directory would lead outside it"},
      // what must stay accepted
      {"the package's links from /usr/sbin into /opt",
       {},
       {{Item::Dir, "./opt/orvane/extender/bin", ""},
        {Item::File, "./opt/orvane/extender/bin/orvane-extender", "agent", 0755},
        {Item::Symlink, "./usr/sbin/orvane-extender", "../../opt/orvane/extender/bin/orvane-extender"}},
       ""},
      {"a link through a link that a directory replaces, staying inside",
       {},
       {{Item::Symlink, "./a", "c"}, {Item::Symlink, "./b", "a/.."}, {Item::Dir, "./a", ""}},
       ""},
      {"links on disk beside the payload that stay inside",
       {{Item::Dir, "keep/x", ""}, {Item::Symlink, "old", "keep/x"}, {Item::Symlink, "keep/up", "../opt"}},
       {{Item::File, "./opt/f", "x"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted cases leave files and planted links behind, which would be judged along with the
    // next case's payload.
    fs::remove_all(dest);
    fs::create_directories(dest);
    plant(dest, c.onDisk);
    // Taken after planting, so that a refusal is measured against what the case put on disk and
    // not against an empty directory.
    const auto before = testing::ListTree(dest);
    Error err = ExtractPayload(cpio(c.items), dest);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(firstEscape(dest), "");
    } else if (!err) {
      // The payload was unpacked although a refusal was expected; the path that leads out of the
      // tree it left is added to help find the cause.
      ADD_FAILURE() << "accepted; escaping: " << firstEscape(dest);
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      EXPECT_EQ(testing::ListTree(dest), before) << "changed before the refusal";
    }
    EXPECT_TRUE(testing::ListTree(outside).empty());
  }
}

// A failure while unpacking (here the file size limit, met after the first
// file was written) leaves nothing of the payload in the destination, and
// what was there before stays. Run in a child process, which alone gets the
// limit.
TEST_F(PayloadTest, FailureWhileUnpackingLeavesNothing) {
  // Stands for what was there before: cleaning up by emptying the whole destination would remove
  // it and fail the test.
  testsupport::WriteFile(dest + "/package.rpm", "the package");
  // Built before the fork, so the file size limit cannot touch it. "./opt/small" comes ahead of
  // "./opt/big" to make sure something has been unpacked when the failure comes.
  const std::string payload = cpio(
      {{Item::Dir, "./opt", ""}, {Item::File, "./opt/small", "x"}, {Item::File, "./opt/big", std::string(200000, 'b')}},
      "gzip");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // The first value is the soft limit, the second the hard one. At 65536 bytes the single byte
    // of "small" fits and the 200000 of "big" do not. With SIGXFSZ ignored, the write that goes
    // over fails with an error; by default the signal would end the child before it could clean
    // up.
    const rlimit limit{65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Error err = ExtractPayload(payload, dest);
    const std::string text = err ? err.Text() : "no error";
    // The child reports through the pipe because its gtest results would be lost to the parent. It
    // leaves by _exit so that it neither carries on with the parent's tests nor runs exit handlers
    // inherited from it.
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Reads until end of file, which comes only when no write end is open any more. That is why the
  // parent closes its own copy first; otherwise this loop would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended by itself, hence WIFEXITED comes first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(text.find("opt/big"), std::string::npos) << text;
  EXPECT_EQ(testing::ListTree(dest), std::vector<std::string>{"package.rpm"});

  // without the limit the same payload unpacks, beside what was there
  ASSERT_TRUE(ExtractPayload(payload, dest).ok());
  EXPECT_EQ(testsupport::ReadFileOrEmpty(dest + "/opt/big"), std::string(200000, 'b'));
  EXPECT_EQ(testsupport::ReadFileOrEmpty(dest + "/package.rpm"), "the package");
}

TEST_F(PayloadTest, GarbageAndMissingDestination) {
  Error err = ExtractPayload("this is no archive at all", dest);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with "payload: ".
  EXPECT_EQ(err.Text().rfind("payload: ", 0), 0u) << err.Text();

  // A valid compressed archive cut short.
  const std::string whole = cpio({{Item::File, "./opt/a", std::string(100000, 'a')}}, "gzip");
  // Half of a gzip stream still has a valid header, so the damage shows only while the data is
  // being read. The wording is left open; only the refusal counts.
  err = ExtractPayload(whole.substr(0, whole.size() / 2), dest);
  EXPECT_TRUE(err);

  err = ExtractPayload(cpio({{Item::File, "./a", "x"}}), root.file("nope"));
  ASSERT_TRUE(err);
  // The destination has to exist beforehand: it is not created for the caller, and the message
  // names the path that could not be resolved.
  EXPECT_EQ(err.Text(), "realpath " + root.file("nope") + ": no such file or directory");
}

// Runs each test under umask 077, which takes all group and other bits from new directories: a
// plain mkdir with 0770 would give 0700. The mask belongs to the whole process, so TearDown puts
// the old one back.
class IncomingDirTest : public ::testing::Test {
 protected:
  // The tests read the log text, so the level is lowered to let it through. It is set once for the
  // suite and is not restored afterwards.
  static void SetUpTestSuite() { logging::SetLoggingLevel("DEBUG"); }
  testsupport::TempDir root;
  mode_t oldMask = 0;
  void SetUp() override { oldMask = ::umask(077); }
  void TearDown() override { ::umask(oldMask); }
};

// Giving a directory to another user needs root rights on Linux, so this test has to run with
// them. It also expects "nobody" and "nogroup" to have the ID 65534.
TEST_F(IncomingDirTest, CreatesMissingDirectoriesWithExactModeAndOwner) {
  const std::string path = root.file("opt/orvane/extender/upgrades/incoming");
  testing::StderrCapture cap;
  createIncomingDir(path, "nobody", "nogroup");
  cap.Stop();
  const std::string log = cap.Text();
  EXPECT_NE(log.find("Directory missing, creating " + path), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  // The parents that were missing have to get the full mode too, not only the last directory.
  for (const std::string& p : {root.file("opt"), root.file("opt/orvane/extender"), path}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0770u) << p;  // despite the umask 077
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // Only the incoming directory changes owner.
  ASSERT_EQ(::stat(root.file("opt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(IncomingDirTest, ExistingDirectoryIsLeftAlone) {
  const std::string path = root.file("incoming");
  fs::create_directory(path);
  // 0700 differs from the 0770 that newly created directories get, so a mode that was "corrected"
  // would be noticed.
  fs::permissions(path, static_cast<fs::perms>(0700));
  testing::StderrCapture cap;
  createIncomingDir(path, "nobody", "nogroup");
  cap.Stop();
  EXPECT_EQ(cap.Text().find("Directory missing"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

// Covers a failure after creation, where the directory stays with its owner unchanged, and a
// failure of the creation itself. Neither may log an error.
TEST_F(IncomingDirTest, UnknownUserOrFailedCreationEndsSilently) {
  const std::string path = root.file("a/incoming");
  {
    testing::StderrCapture cap;
    createIncomingDir(path, "orv-no-such-user", "nogroup");
    cap.Stop();
    EXPECT_EQ(cap.Text().find("[ERROR]"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);  // created, owner unchanged
  EXPECT_EQ(st.st_uid, ::getuid());

  // A regular file in place of the parent makes creation fail even for root, whom missing
  // permissions would not stop.
  testsupport::WriteFile(root.file("file"), "x");
  testing::StderrCapture cap;
  createIncomingDir(root.file("file/incoming"), "nobody", "nogroup");
  cap.Stop();
  const std::string log = cap.Text();
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(root.file("file/incoming")));
}

}  // namespace
}  // namespace orv::rpm
