// The shared file helpers: Exists, WriteAll, StripInvalidChars,
// SanitizeFileName and ReadFile.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "misc/file.hpp"

namespace orv::misc {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orv-file-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

TEST(Exists, ThreeOutcomes) {
  TempDir dir;
  const std::string file = dir.path() + "/present";
  writeFile(file, "x");

  // present: (true, none) -- for a directory too
  auto [there, err] = Exists(file);
  EXPECT_TRUE(there);
  EXPECT_FALSE(err);
  EXPECT_TRUE(Exists(dir.path()).first);
  EXPECT_FALSE(Exists(dir.path()).second);

  // absent: (false, none)
  auto [gone, gerr] = Exists(dir.path() + "/absent");
  EXPECT_FALSE(gone);
  EXPECT_FALSE(gerr) << gerr.Text();

  // the status cannot be read for another reason: (true, that error)
  const std::string through = file + "/child";  // a path through a regular file
  auto [odd, oerr] = Exists(through);
  EXPECT_TRUE(odd);
  ASSERT_TRUE(oerr);
  EXPECT_EQ(oerr.Text(), "stat " + through + ": not a directory");

  const std::string tooLong = dir.path() + "/" + std::string(300, 'n');
  auto [longThere, lerr] = Exists(tooLong);
  EXPECT_TRUE(longThere);
  EXPECT_TRUE(lerr);
}

TEST(ReadFile, ContentsAndErrors) {
  TempDir dir;
  const std::string file = dir.path() + "/data";
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeFile(file, big);
  auto r = ReadFile(file);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, big);

  auto missing = ReadFile(dir.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "/none: no such file or directory");

  auto isDir = ReadFile(dir.path());
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().Text(), "read " + dir.path() + ": is a directory");
}

TEST(StripInvalidChars, DefaultSet) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Sales-GW", "ale-gw"},  // lower case first, then s is not in the set
      {"zs", "z"},             // the default set keeps z and drops s
      {"SZ", "z"},
      {"host_01.example.com", "hot01examplecom"},
      {"ABC-xyz-0189", "abc-xyz-0189"},
      {"a b\tc", "abc"},
      {"", ""},
      {"caf\xC3\xA9", "caf"},  // characters outside the set go, whole
  };
  for (const auto& c : cases) EXPECT_EQ(StripInvalidChars(c.in), c.want) << c.in;
  // an explicitly empty set is the default set
  EXPECT_EQ(StripInvalidChars("Sales-GW", ""), "ale-gw");
}

TEST(StripInvalidChars, CustomSet) {
  EXPECT_EQ(StripInvalidChars("Hello World!", "hel o"), "hello ol");
  EXPECT_EQ(StripInvalidChars("Sales-GW", "abcdefghijklmnopqrstuvwxyz-"), "sales-gw");
  // upper-case letters in the set never match: the text is lowered first
  EXPECT_EQ(StripInvalidChars("ABab", "AB"), "");
  EXPECT_EQ(StripInvalidChars("a.b_c", "._"), "._");
  // a multi-byte character of the set is kept whole
  EXPECT_EQ(StripInvalidChars("x\xC3\xA9y", "\xC3\xA9y"), "\xC3\xA9y");
}

TEST(SanitizeFileName, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../x", "-x"},
      {"../../etc/passwd", "--etc/passwd"},
      {"a/./b", "a/-b"},
      {"./x", "-x"},
      {"~/x", "-x"},
      {"..", "-"},
      {"...", ".-"},
      {".../", ".-"},
      {"x/..", "x/-"},
      {"a..b", "a..b"},
      {"..x", "..x"},
      {"~x", "~x"},
      {"?", "-"},
      {"%", "-"},
      {"*", "-"},
      {"|", "-"},
      {"\"", "-"},
      {"'", "-"},
      {"<", "-"},
      {">", "-"},
      {"\\", "-"},
      {"a?b%c*d|e\"f'g<h>i\\j", "a-b-c-d-e-f-g-h-i-j"},
      {"..\\..\\x", "..-..-x"},
      {"name:with;other&chars", "name:with;other&chars"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.want) << c.in;
}

// WriteAll on a pipe whose reader drains slowly while a signal keeps
// interrupting the writer: the writes come back short or with EINTR, and
// every byte must still arrive once, in order.
TEST(WriteAll, RepeatsShortAndInterruptedWrites) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);

  static std::atomic<int> alarms{0};
  struct sigaction sa {};
  sa.sa_handler = [](int) { alarms.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted writes return early
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);

  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);

  std::string got;
  std::thread reader;
  {
    // the reader must not take the signals
    sigset_t block, prev;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &prev);
    reader = std::thread([&] {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() % (256 * 1024) < 8192) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  }

  itimerval tv{};
  tv.it_interval.tv_usec = 500;
  tv.it_value.tv_usec = 500;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &tv, nullptr), 0);
  const Error err = WriteAll(p[1], data);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  ::sigaction(SIGALRM, &old, nullptr);

  EXPECT_FALSE(err) << err.Text();
  EXPECT_GT(alarms.load(), 0);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, ReturnsTheWriteError) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  const Error err = WriteAll(p[1], "nobody reads this");
  ::close(p[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write: broken pipe");

  const Error bad = WriteAll(-1, "x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "write: bad file descriptor");

  // nothing to write is no error, even on a bad descriptor
  EXPECT_FALSE(WriteAll(-1, ""));
}

TEST(WriteAll, WritesEverythingToAFile) {
  TempDir dir;
  const std::string path = dir.path() + "/out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(WriteAll(fd, "first,"));
  EXPECT_FALSE(WriteAll(fd, "second"));
  ::close(fd);
  auto r = ReadFile(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "first,second");
}

}  // namespace
}  // namespace orv::misc
