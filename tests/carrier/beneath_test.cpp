/*
 * Plants links, a FIFO, a device and a file outside the session directory, then checks that
 * opening, creating and removing files relative to a directory descriptor never reaches past that
 * directory. Layout builds a new tree for each test that needs one and opens the descriptors the
 * tests start from. The Beneath tests run twice, with UseWalkForTesting off and on, so both ways
 * of resolving a name must give the same results and the same error texts. The last test covers
 * RelativeInside, which works on path strings alone and needs no tree.
 */
#include "carrier/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport.hpp"

namespace orv::carrier {
namespace {

using testsupport::ReadFileOrEmpty;
using testsupport::TempDir;
using testsupport::WriteFile;

// A read error ends the loop just as the end of the file does, so a failed read shows up in the
// caller as a content mismatch.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A session directory "sess" inside a root, and a secret outside both.
struct Layout {
  // Declared first and so destroyed last: the two descriptors below go before the directory they
  // point into.
  TempDir tmp;
  std::string root, sess, outside, secret;
  Fd rootFd, sessFd;
  // The checks in here are EXPECT_ because the ASSERT_ macros return from the function, which a
  // constructor does not allow. After a failed open the descriptor keeps its default value and the
  // test goes on.
  Layout() {
    root = tmp.file("root");
    sess = root + "/sess";
    outside = tmp.file("outside");
    secret = outside + "/secret";
    ::mkdir(root.c_str(), 0771);
    ::mkdir(sess.c_str(), 0770);
    ::mkdir(outside.c_str(), 0700);
    WriteFile(secret, "host secret");
    WriteFile(sess + "/ok.txt", "fine");
    ::mkdir((sess + "/sub").c_str(), 0770);
    WriteFile(sess + "/sub/inner.txt", "inner");
    EXPECT_EQ(::symlink(secret.c_str(), (sess + "/to-secret").c_str()), 0);
    EXPECT_EQ(::symlink(outside.c_str(), (sess + "/to-outside").c_str()), 0);
    EXPECT_EQ(::symlink("ok.txt", (sess + "/to-ok").c_str()), 0);  // even a link that stays inside
    ::mkfifo((sess + "/fifo").c_str(), 0660);
    ::mknod((sess + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3));  // like /dev/null
    auto r = OpenDirectory(root);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) rootFd = std::move(*r);
    auto s = OpenDirBeneath(rootFd.Get(), "sess");
    EXPECT_TRUE(s) << s.error().Text();
    if (s) sessFd = std::move(*s);
  }
};

class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  // The switch outlives a single test, so TearDown sets it back to false; otherwise tests outside
  // this fixture would run with the walk.
  void SetUp() override { UseWalkForTesting(GetParam()); }
  void TearDown() override { UseWalkForTesting(false); }
};

TEST_P(Beneath, ReadsOnlyRegularFilesInside) {
  Layout l;
  struct Case {
    std::string name;
    std::string content;  // empty: refused
  };
  // A leading "./" is accepted, but ".." is refused even where the path would end at a file
  // inside, as sub/../ok.txt and ../sess/ok.txt would.
  const Case cases[] = {
      {"ok.txt", "fine"},
      {"./ok.txt", "fine"},
      {"sub/inner.txt", "inner"},
      {"sub/../ok.txt", ""},
      {"../sess/ok.txt", ""},
      {"..", ""},
      {l.secret, ""},  // absolute
      {"/etc/passwd", ""},
      {"to-secret", ""},          // link to a file outside
      {"to-outside/secret", ""},  // link to a directory outside
      {"to-ok", ""},              // no link is followed at all
      {"fifo", ""},               // must not block
      {"null", ""},               // a device is never opened
      {"sub", ""},                // a directory
      {"", ""},
      {"missing", ""},
  };
  for (const auto& c : cases) {
    // A plain open of a FIFO for reading waits for a writer, and none ever comes here, so the time
    // of each open is checked.
    const auto start = std::chrono::steady_clock::now();
    auto fd = OpenRegularFileBeneath(l.sessFd.Get(), c.name);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    if (c.content.empty()) {
      EXPECT_FALSE(fd) << "'" << c.name << "' was opened";
    } else {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().Text();
      EXPECT_EQ(readAll(fd->Get()), c.content) << c.name;
    }
  }
}

// Each text is the name as it was given, then the reason. No file x exists beside the session
// directory, so the "../x" case also shows that the ".." is reported rather than a missing file.
TEST_P(Beneath, ResolutionErrorsSayWhy) {
  Layout l;
  auto link = OpenRegularFileBeneath(l.sessFd.Get(), "to-secret");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "to-secret: symbolic links are not followed");
  auto up = OpenRegularFileBeneath(l.sessFd.Get(), "../x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "../x: leads outside the directory");
  auto abs = OpenRegularFileBeneath(l.sessFd.Get(), "/etc/passwd");
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().Text(), "/etc/passwd: absolute names are refused");
  auto fifo = OpenRegularFileBeneath(l.sessFd.Get(), "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Text(), "fifo: not a regular file");
}

TEST_P(Beneath, CheckedDescriptorSurvivesASwappedName) {
  Layout l;
  struct stat st {};
  auto path = OpenPathBeneath(l.sessFd.Get(), "ok.txt", &st);
  ASSERT_TRUE(path) << path.error().Text();
  // The type is judged from what the open itself stored in st, not from a second look-up of the
  // name, which could meet another file.
  ASSERT_TRUE(S_ISREG(st.st_mode));
  // between the check and the use the container puts a link in its place
  ASSERT_EQ(::unlink((l.sess + "/ok.txt").c_str()), 0);
  ASSERT_EQ(::symlink(l.secret.c_str(), (l.sess + "/ok.txt").c_str()), 0);
  // Works from the descriptor, not the name. The unlinked file lives on while a descriptor refers
  // to it, so the old content "fine" is read and not the secret behind the new link.
  auto fd = ReopenForReading(path->Get());
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_EQ(readAll(fd->Get()), "fine");
  // and a new look-up of the name refuses the link
  EXPECT_FALSE(OpenRegularFileBeneath(l.sessFd.Get(), "ok.txt"));
}

TEST_P(Beneath, DirectoriesAndRemovalStayInside) {
  Layout l;
  EXPECT_TRUE(OpenDirBeneath(l.rootFd.Get(), "sess/sub"));
  EXPECT_FALSE(OpenDirBeneath(l.rootFd.Get(), "sess/to-outside"));
  EXPECT_FALSE(OpenDirBeneath(l.rootFd.Get(), "sess/ok.txt"));
  EXPECT_FALSE(OpenDirBeneath(l.rootFd.Get(), "../outside"));

  // removals: only regular files, never through a link
  const std::string refused[] = {"sess/to-secret", "sess/to-outside/secret", "sess/fifo",
                                 "sess/sub",       "../outside/secret",      l.secret};
  for (const auto& name : refused) {
    // The result is an error that tests true when set, so EXPECT_TRUE here means that the removal
    // was refused.
    EXPECT_TRUE(RemoveRegularFileBeneath(l.rootFd.Get(), name)) << name << " was removed";
  }
  EXPECT_EQ(ReadFileOrEmpty(l.secret), "host secret");
  struct stat st {};
  // lstat does not follow links, so this proves that the link itself is still there; stat would
  // look at the secret instead.
  EXPECT_EQ(::lstat((l.sess + "/to-secret").c_str(), &st), 0);
  EXPECT_EQ(::lstat((l.sess + "/fifo").c_str(), &st), 0);
  EXPECT_FALSE(RemoveRegularFileBeneath(l.rootFd.Get(), "sess/ok.txt"));
  EXPECT_NE(::lstat((l.sess + "/ok.txt").c_str(), &st), 0);
}

TEST_P(Beneath, NewFilesNeverReuseWhatIsThere) {
  Layout l;
  // a planted link, FIFO or device in the way makes the creation fail
  for (const char* name : {"to-secret", "fifo", "null", "ok.txt"}) {
    auto fd = CreateNewFile(l.sessFd.Get(), name, 0664);
    EXPECT_FALSE(fd) << name;
  }
  EXPECT_EQ(ReadFileOrEmpty(l.secret), "host secret");
  // The directory sub exists and has no entry "new", yet the name is refused: a new file has to be
  // named directly in the given directory.
  EXPECT_FALSE(CreateNewFile(l.sessFd.Get(), "sub/new", 0664));
  EXPECT_FALSE(CreateNewFile(l.sessFd.Get(), "../new", 0664));
  auto fd = CreateNewFile(l.sessFd.Get(), "new.txt", 0600);
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_EQ(::write(fd->Get(), "x", 1), 1);
  EXPECT_EQ(ReadFileOrEmpty(l.sess + "/new.txt"), "x");
}

// The parameter false is shown as "Openat2" and true as "Walk" in the test names, so a failure
// tells which way of resolving broke.
INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Walk" : "Openat2"; });

// The comparison goes by path component and after "." and ".." are resolved: /r/a/../b gives "b",
// while /rx/a is refused although its text begins with "/r". The base directory itself is refused
// too, with or without a trailing slash.
TEST(RelativeInside, OnlyStrictlyInside) {
  struct Case {
    std::string path;
    std::string rel;  // empty: refused
  };
  const Case cases[] = {
      {"/r/a/b", "a/b"}, {"/r/a/../b", "b"}, {"/r//a/./b/", "a/b"}, {"/r", ""},     {"/r/", ""},
      {"/r/..", ""},     {"/r/../etc", ""},  {"/rx/a", ""},         {"/other", ""},
  };
  for (const auto& c : cases) {
    auto r = RelativeInside("/r", c.path);
    if (c.rel.empty()) {
      EXPECT_FALSE(r) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.rel) << c.path;
    }
  }
}

}  // namespace
}  // namespace orv::carrier
