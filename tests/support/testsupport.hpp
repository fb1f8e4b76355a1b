// Shared pieces of the tests: temporary directories, child processes started
// by a test (and ended by their pid), a small PKI made with the openssl
// command line, and running a coroutine to completion.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "misc/process.hpp"
#include "platform/asio.hpp"
#include "platform/runtime.hpp"

namespace orv::testsupport {

// A directory removed (recursively) at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data, int mode = 0644);
std::string ReadFileOrEmpty(const std::string& path);
// WriteFile after creating the missing parent directories; fails the test
// when the file cannot be written.
void WriteFileWithDirs(const std::string& path, const std::string& data, int mode = 0644);

// Runs a command line with /bin/sh: its exit status (-1 when it did not exit
// normally) and its standard output and error together.
struct ShellResult {
  int status;
  std::string out;
};
ShellResult Shell(const std::string& cmd);

// Runs a command to completion (10 s limit) and fails the test on a non-zero
// status.
misc::ProcessResult MustRun(const std::vector<std::string>& argv, const std::string& dir = {});

// A program started by the test, with its standard output readable line by
// line; killed (SIGKILL, by its pid) and reaped on destruction.
class ChildProcess {
 public:
  // `mergeStderr`: standard error goes to the same pipe as standard output.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
               bool mergeStderr = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  // The next line of standard output, or nothing after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads lines until one contains `needle`; returns it, or nothing after `timeout`.
  std::optional<std::string> WaitFor(const std::string& needle,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything read so far.
  const std::string& Output() const { return seen_; }
  void Signal(int sig);
  // Waits for the process to end (bounded); returns its exit status or -1.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill();

 private:
  int pid_ = -1;
  int outFd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string buf_;
  std::string seen_;
};

// A CA with a server certificate for 127.0.0.1/localhost and a client
// certificate, in PEM files under a temporary directory.
struct TestPKI {
  TempDir dir;
  std::string caCert, caKey;          // paths
  std::string serverCert, serverKey;  // paths (key is PKCS #8)
  std::string clientCert, clientKey;  // paths
  std::string caPEM;                  // contents of caCert
  TestPKI();
  // Issues another certificate signed by the CA: returns {cert path, key path}.
  std::pair<std::string, std::string> Issue(const std::string& name, const std::string& subject,
                                            const std::string& extraExt = "", int days = 30);
};

// A TestPKI made on first use and kept for the rest of the test process, so
// that the tests of one program share a single set of files. SharedOtherPKI
// is a second one with a CA of its own.
TestPKI& SharedPKI();
TestPKI& SharedOtherPKI();

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

// A TCP socket connected to 127.0.0.1:port whose reads wait 5 s at most;
// `connected` tells whether the connect succeeded. The caller closes the
// descriptor either way.
int ConnectLoopback(int port, bool* connected);

// One plain HTTP/1.1 request to 127.0.0.1:port (reads wait 5 s at most);
// status 0 when nothing answered. Headers are the response's head lines.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
HttpAnswer HttpRequest(int port, const std::string& method, const std::string& target);

// Runs `aw` on the process runtime and waits for it (bounded).
template <class T>
T RunAsync(awaitable<T> aw, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto fut = asio::co_spawn(platform::IoExecutor(), std::move(aw), asio::use_future);
  if (fut.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return fut.get();
}

// Whether `cond` holds within `limit`, checked every 5 ms (a passing check
// returns at once; the limit only bounds a failing one).
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Connections counted on all of the runtime's I/O contexts now
// (platform::ConnectionsPerContext).
size_t ConnectionsCounted();

// Whether the runtime counts exactly `n` connections within `limit`. A relay
// or control session leaves its context's count when its last task on the
// I/O threads ends, which for one that outlived its test (or its step) is a
// moment after that test: a baseline of connections, or of what they hold
// (descriptors), is taken once the count is back where the test expects it.
bool WaitForConnectionsCounted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

inline std::string SourceDir() {
  const char* s = std::getenv("ORV_SOURCE_DIR");
  return s ? s : ".";
}
inline std::string BinaryDir() {
  const char* s = std::getenv("ORV_BINARY_DIR");
  return s ? s : ".";
}

// Sets an environment variable (or removes it, for nullptr) until the end of
// its scope, then restores the earlier value.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orv::testsupport
