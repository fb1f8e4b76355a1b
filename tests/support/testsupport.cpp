/*
 * Gives the tests scratch directories, shell and child processes, certificates from the openssl
 * command line, loopback TCP and HTTP requests, and environment changes that are undone at scope
 * end. Setup steps build on each other: a TestPKI owns a TempDir and runs openssl through MustRun,
 * which reports a failure as a non-fatal test failure, so the calls after it still run. A
 * ChildProcess feeds its pipe through ReadLine into two buffers, and WaitFor is built on ReadLine,
 * so both consume the same stream of lines. Its reaped_ flag records that the pid has been
 * collected and must not be signalled or waited for again.
 */
#include "testsupport.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace orv::testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/orv-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in tmpl in place, so the array now holds the real directory name.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void WriteFileWithDirs(const std::string& path, const std::string& data, int mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  EXPECT_FALSE(ec) << "create directories for " << path << ": " << ec.message();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  // Tested after close(), so a failure to flush the buffered data counts as well as a failure to
  // open.
  EXPECT_TRUE(f) << "cannot write " << path;
  EXPECT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << "chmod " << path;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  // For a file that cannot be opened nothing is inserted, so a missing file and an empty one both
  // give "".
  ss << f.rdbuf();
  return ss.str();
}

ShellResult Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  // A shell ended by a signal has no exit status and is reported as -1, the same value as a failed
  // popen.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

misc::ProcessResult MustRun(const std::vector<std::string>& argv, const std::string& dir) {
  misc::ProcessOptions o;
  o.timeout = std::chrono::seconds(30);
  o.dir = dir;
  auto r = misc::RunProcess(argv, o);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.stdout_text << r.stderr_text;
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                           bool mergeStderr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps the
  // pipe just as descriptor 1 (and 2 when merged).
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  if (mergeStderr) posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  // nothing of the test process (sockets of an in-process server) is inherited
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : extraEnv) envs.push_back(e);
  // The pointers are taken once envs is complete: a later push_back could move the strings and
  // leave envp dangling. The same holds for the argument copies in a.
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a(argv);
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  // posix_spawnp looks argv[0] up in PATH and returns the error number itself, which is why rc and
  // not errno goes to strerror below.
  const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  outFd_ = p[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn failed: " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  Kill();
  if (outFd_ >= 0) ::close(outFd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the clock or the pipe is looked at, so one read that
    // brought several lines satisfies several calls. With "a\nbc" in buf_, this returns "a" and
    // leaves "bc" for the next read to complete.
    if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0 || outFd_ < 0) return std::nullopt;
    pollfd pfd{outFd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char tmp[4096];
    const ssize_t n = ::read(outFd_, tmp, sizeof tmp);
    // At end of output or on a read error, text without a final line feed is still handed out as a
    // last line. Later calls find outFd_ at -1 and return nothing at once.
    if (n <= 0) {
      ::close(outFd_);
      outFd_ = -1;
      if (!buf_.empty()) {
        std::string line = buf_;
        buf_.clear();
        return line;
      }
      return std::nullopt;
    }
    // buf_ shrinks as lines are taken, while seen_ keeps the whole text for Output().
    buf_.append(tmp, static_cast<size_t>(n));
    seen_.append(tmp, static_cast<size_t>(n));
  }
}

std::optional<std::string> ChildProcess::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each call gets just the time left, so many unrelated lines cannot stretch the total wait.
    // Lines without the needle are consumed and can afterwards be found only through Output().
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

void ChildProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls every 10 ms without blocking in waitpid. The result is -1 on a timeout, for a child ended
// by a signal, and after Kill(), which leaves status_ at its initial value; a normal exit status
// is remembered for repeated calls.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
}

TestPKI::TestPKI() {
  caCert = dir.file("ca.crt");
  caKey = dir.file("ca.key");
  // The CA must exist before the first Issue(), which signs with caCert and caKey.
  MustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", caCert, "-days", "30",
           "-subj", "/O=Test/CN=Test CA"});
  auto s = Issue("server", "/O=Test/CN=localhost", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost");
  serverCert = s.first;
  serverKey = s.second;
  auto c = Issue("client", "/O=Test/OU=Clients/CN=client1");
  clientCert = c.first;
  clientKey = c.second;
  caPEM = ReadFileOrEmpty(caCert);
}

// Makes a new key and a signing request, then has the CA sign the request. The file names come
// from `name`, so issuing the same name twice overwrites the earlier key and certificate.
std::pair<std::string, std::string> TestPKI::Issue(const std::string& name, const std::string& subject,
                                                   const std::string& extraExt, int days) {
  const std::string key = dir.file(name + ".key"), csr = dir.file(name + ".csr"), crt = dir.file(name + ".crt");
  MustRun({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", subject});
  std::vector<std::string> sign = {"openssl", "x509",
                                   "-req",    "-in",
                                   csr,       "-CA",
                                   caCert,    "-CAkey",
                                   caKey,     "-CAcreateserial",
                                   "-out",    crt,
                                   "-days",   std::to_string(days)};
  // openssl x509 takes extensions from a file, so they are written to one first.
  if (!extraExt.empty()) {
    const std::string ext = dir.file(name + ".ext");
    WriteFile(ext, extraExt + "\n");
    sign.push_back("-extfile");
    sign.push_back(ext);
  }
  MustRun(sign);
  return {crt, key};
}

TestPKI& SharedPKI() {
  // Never deleted, so the reference stays valid even while static objects are being destroyed.
  static TestPKI* p = new TestPKI();
  return *p;
}

TestPKI& SharedOtherPKI() {
  static TestPKI* p = new TestPKI();
  return *p;
}

int ConnectLoopback(int port, bool* connected) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  *connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  return fd;
}

HttpAnswer HttpRequest(int port, const std::string& method, const std::string& target) {
  HttpAnswer a;
  bool connected = false;
  const int fd = ConnectLoopback(port, &connected);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return a;
  }
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[16384];
  // (bounded: the peer closes, or a read waits 5 s and fails)
  for (ssize_t n; resp.size() < (64u << 20) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the status digits are characters 9 to 11, hence the minimum of 12 bytes.
  // Any other start leaves the status at 0.
  if (resp.rfind("HTTP/1.1 ", 0) == 0 && resp.size() >= 12) a.status = std::atoi(resp.substr(9, 3).c_str());
  const size_t at = resp.find("\r\n\r\n");
  a.head = resp.substr(0, at);
  if (at != std::string::npos) a.body = resp.substr(at + 4);
  // Header names are case-insensitive, so the search runs on a lowered copy and a.head keeps its
  // spelling. The leading line break ties the match to the start of a header line.
  std::string lower = a.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // "<hex size>\r\n<data>\r\n" ... "0\r\n\r\n"
    std::string body;
    for (size_t i = 0; i < a.body.size();) {
      const size_t eol = a.body.find("\r\n", i);
      if (eol == std::string::npos) break;
      const size_t n = std::strtoul(a.body.substr(i, eol - i).c_str(), nullptr, 16);
      if (n == 0) break;
      body += a.body.substr(eol + 2, n);
      // Skips the size line, the data and the line break after it. For "5\r\nhello\r\n0\r\n\r\n",
      // eol is 1 and n is 5, so "hello" is copied from offset 3 and i becomes 10, where the size 0
      // ends the loop. A chunk cut short is copied as far as it goes.
      i = eol + 2 + n + 2;
    }
    a.body = std::move(body);
  }
  return a;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at 0, which lets the kernel choose one; getsockname then reads back the
  // choice.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

size_t ConnectionsCounted() {
  const auto counts = platform::ConnectionsPerContext();
  // The size_t start value makes the sum a size_t; a plain 0 would add up in int.
  return std::accumulate(counts.begin(), counts.end(), size_t{0});
}

bool WaitForConnectionsCounted(size_t n, std::chrono::milliseconds limit) {
  // Tests for equality, so a count that passes through n between two checks can be missed.
  return WaitFor([n] { return ConnectionsCounted() == n; }, limit);
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  // Copied before the change, since setenv may invalidate the pointer from getenv. An empty old_
  // means the variable was unset, which differs from one set to "".
  if (const char* old = ::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvVar::~EnvVar() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace orv::testsupport
