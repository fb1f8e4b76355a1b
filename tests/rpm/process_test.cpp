// The child-process runner, against real programs.
// Options are written with designated initializers; the members left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "misc/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testsupport.hpp"

namespace orv::misc {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Runs the script through a shell, which gives the tests redirections, background jobs and signals
// sent to the shell itself without a helper program.
ProcessResult sh(const std::string& script, ProcessOptions opts = {}) {
  return RunProcess({"/bin/sh", "-c", script}, opts);
}

// A process that is gone or a zombie no longer runs.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat;
  std::getline(in, stat);
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the last ")" is the one to look for. In "812 (sleep) Z 1" it is at index 10 and the state at
  // 12.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(RunProcess, ExitStatusAndSeparateStreams) {
  struct Case {
    std::string script;
    int exit;
    std::string out, err, error;
  };
  // "$$" is the shell's own process ID, so the last two scripts end by a signal. The result is
  // then -1 with the signal named in the error, not the 128 + n a shell would report.
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n", ""},
      {"printf a; printf b >&2; printf c; exit 3", 3, "ac", "b", "exit status 3"},
      {"exit 0", 0, "", "", ""},
      {"echo only-err >&2; exit 1", 1, "", "only-err\n", "exit status 1"},
      {"kill -TERM $$", -1, "", "", "signal: terminated"},
      {"kill -KILL $$", -1, "", "", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r = sh(c.script);
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.error.Text(), c.error);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(RunProcess, InterleavedLargeOutputOnBothStreamsDoesNotBlock) {
  // More than a pipe buffer on each stream, alternating, so a reader that
  // drains one stream only would dead-lock.
  const auto r = sh(
      "i=0; while [ $i -lt 2000 ]; do echo oooooooooooooooooooooooooooooooooooooooooooooooooo; "
      "echo eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee >&2; i=$((i+1)); done",
      {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  // Each of the 2000 lines is 50 letters and a newline, which makes 102000 bytes per stream,
  // against the 65536 a Linux pipe usually holds.
  EXPECT_EQ(r.stdout_text.size(), 2000u * 51);
  EXPECT_EQ(r.stderr_text.size(), 2000u * 51);
  EXPECT_EQ(r.stdout_text.find('e'), std::string::npos);
  EXPECT_EQ(r.stderr_text.find('o'), std::string::npos);
}

TEST(RunProcess, OutputBeyondTheBoundIsDroppedNotBlocking) {
  ProcessOptions o;
  o.max_output = 1000;
  o.timeout = std::chrono::seconds(20);
  const auto r = RunProcess({"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 5000 /dev/zero >&2"}, o);
  // The bound applies to each stream by itself. Success shows that the surplus was still read: had
  // reading stopped at 1000 bytes, `head` would have blocked on a full pipe or been ended by
  // SIGPIPE.
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text.size(), 1000u);
  EXPECT_TRUE(r.stderr_truncated);

  const auto small = sh("printf 12345");
  EXPECT_FALSE(small.stdout_truncated);
}

TEST(RunProcess, TimeLimitKillsTheChildAndWhatItStarted) {
  testsupport::TempDir dir;
  const std::string pidFile = dir.file("pid");
  ProcessOptions o;
  o.timeout = milliseconds(300);
  const auto start = Clock::now();
  // The shell starts a grandchild that holds the output pipes open too.
  const auto r = RunProcess({"/bin/sh", "-c", "echo started; sleep 10 & echo $! > " + pidFile + "; wait"}, o);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.error.Text(), "timed out after 300ms: signal: killed");
  EXPECT_EQ(r.stdout_text, "started\n");  // output before the kill is kept
  // The upper bound lies far below the ten seconds of the sleep, so waiting for the grandchild to
  // close the pipes would fail here.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(2000));
  const pid_t grandchild = std::stoi(testsupport::ReadFileOrEmpty(pidFile));
  // The grandchild may take a moment to disappear after the kill, so it is polled for up to 100
  // times 10 ms, one second in all.
  for (int i = 0; i < 100 && running(grandchild); ++i) ::usleep(10000);
  EXPECT_FALSE(running(grandchild));
}

TEST(RunProcess, PlainSleepIsKilledWithinTheLimit) {
  const auto start = Clock::now();
  const auto r = RunProcess({"sleep", "10"}, {.timeout = milliseconds(200)});
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  ASSERT_TRUE(r.error);
}

TEST(RunProcess, ChildThatEndsBeforeItsGrandchildDoesNotHoldTheCaller) {
  ProcessOptions o;
  // The shell ends at once, but its background sleep keeps the output pipe open for five seconds.
  // This limits how long the runner goes on waiting for end of file after the child is gone.
  o.wait_delay = milliseconds(200);
  const auto start = Clock::now();
  const auto r = RunProcess({"/bin/sh", "-c", "sleep 5 & echo $!"}, o);
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.error.ok());
  // stoi stops at the newline that echo added. The test kills the sleep itself so that it does not
  // outlive the test.
  const pid_t grandchild = std::stoi(r.stdout_text);
  ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, StartFailures) {
  // A name without a slash is looked up in PATH and one with a slash is run as given, which is why
  // the two failures have different messages.
  const auto missing = RunProcess({"orv-no-such-program-here"});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.error.Text(), "exec: \"orv-no-such-program-here\": executable file not found in $PATH");

  const auto badPath = RunProcess({"/nonexistent/orv-prog"});
  EXPECT_EQ(badPath.exit_code, -1);
  EXPECT_EQ(badPath.error.Text(), "fork/exec /nonexistent/orv-prog: no such file or directory");

  testsupport::TempDir dir;
  // Without any execute bit even root is refused, so the result does not depend on who runs the
  // tests.
  testsupport::WriteFile(dir.file("noexec"), "#!/bin/sh\necho hi\n", 0644);
  const auto notExecutable = RunProcess({dir.file("noexec")});
  EXPECT_EQ(notExecutable.error.Text(), "fork/exec " + dir.file("noexec") + ": permission denied");

  const auto badDir = RunProcess({"/bin/true"}, {.dir = dir.file("missing")});
  EXPECT_EQ(badDir.error.Text(), "chdir " + dir.file("missing") + ": no such file or directory");

  EXPECT_EQ(RunProcess({}).error.Text(), "exec: no command");
}

TEST(RunProcess, EnvironmentWorkingDirectoryAndInput) {
  testsupport::TempDir dir;
  ProcessOptions o;
  // The list replaces the environment instead of adding to it: HOME is gone, and PATH has to be
  // given again.
  o.env = std::vector<std::string>{"ORV_A=one", "PATH=/usr/bin:/bin"};
  o.dir = dir.path();
  const auto r = RunProcess({"/bin/sh", "-c", "echo \"$ORV_A|${HOME-unset}\"; pwd"}, o);
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  // With no PWD in its environment the shell prints the physical directory, so this match needs a
  // temporary path without links in it.
  EXPECT_EQ(r.stdout_text, "one|unset\n" + dir.path() + "\n");

  // Without env the child inherits this process's environment.
  ::setenv("ORV_PROCESS_TEST_VAR", "inherited", 1);
  EXPECT_EQ(sh("echo $ORV_PROCESS_TEST_VAR").stdout_text, "inherited\n");
  ::unsetenv("ORV_PROCESS_TEST_VAR");

  ProcessOptions in;
  in.input = std::string("line one\nline two\n");
  EXPECT_EQ(RunProcess({"cat"}, in).stdout_text, "line one\nline two\n");

  // Without input, standard input is empty.
  EXPECT_EQ(RunProcess({"cat"}).stdout_text, "");
}

TEST(RunProcess, InputTheChildNeverReadsDoesNotKillTheCaller) {
  ProcessOptions in;
  in.input = std::string(4 << 20, 'x');  // far more than a pipe holds
  in.timeout = std::chrono::seconds(10);
  // The shell closes its standard input, so no reader is left and writing the 4 MiB fails. The
  // SIGPIPE raised by such a write would by default end the test process itself.
  const auto r = RunProcess({"/bin/sh", "-c", "exec 0<&-; echo done"}, in);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "done\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, ChildGetsDefaultSignalHandling) {
  // Even when this process ignores SIGPIPE, the child must not inherit that.
  struct sigaction ign {
  }, old{};
  // Handlers are reset when a program is executed, but an ignored signal stays ignored, so the
  // runner has to restore the default itself.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  const auto r = sh("grep SigIgn /proc/self/status");
  ::sigaction(SIGPIPE, &old, nullptr);
  // Checked only after the old action is back, because a failing ASSERT returns at once and would
  // leave SIGPIPE ignored for later tests.
  ASSERT_TRUE(r.error.ok());
  // SigIgn is a hex mask; SIGPIPE (13) is bit 12.
  const auto hex = r.stdout_text.substr(r.stdout_text.find(':') + 1);
  // stoull skips the tab after the colon. An inherited SIGPIPE would show as 0x1000 in the mask.
  const unsigned long long mask = std::stoull(hex, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r.stdout_text;
}

}  // namespace
}  // namespace orv::misc
