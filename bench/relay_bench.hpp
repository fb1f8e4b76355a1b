// Relay benchmarks: the real agent program between the simulated server (in
// the benchmark process) and a target server (a child process), against a
// baseline of the same bytes over a direct TLS WebSocket between the server
// side and a local peer process, without the agent.
//
// The far end of every benchmark connection (the TCP target behind the
// agent, or the baseline peer at the other end of a direct WebSocket) runs
// the same small script, driven by command lines the server side sends:
//   "SINK\n"       count every byte until end of input, then answer the
//                  count ("<n>\n") and close
//   "SOURCE <n>\n" send n bytes, then end the sending side
//   "BURST <n>\n"  send n bytes, stay open
//   "DISCARD <n>\n" drop the next n bytes, then answer "OK\n"
// End of input without a command closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extenderutil/transport.hpp"
#include "misc/error.hpp"
#include "platform/asio.hpp"

namespace orv::bench {

// Size of one relayed message (and of the agent's target read buffer).
inline constexpr size_t kChunk = 64 * 1024;

// 64 KiB of bytes that do not compress.
std::string_view Pattern();

struct Action {
  enum Kind { Send, Reply, ShutdownWrite, Close } kind = Close;
  uint64_t n = 0;    // Send: byte count
  std::string text;  // Reply: the bytes
};

// The far end's side of the command protocol, independent of the transport.
class Script {
 public:
  // Received bytes; appends what to do, in order.
  void Feed(std::string_view data, std::vector<Action>& out);
  // The peer's end of input (or a read error).
  void End(std::vector<Action>& out);

 private:
  void command(const std::string& line, std::vector<Action>& out);
  enum class Mode { Command, Sink, Discard } mode_ = Mode::Command;
  std::string line_;
  uint64_t count_ = 0, left_ = 0;
  bool closed_ = false;
};

// ---- the far ends, run as child processes of the benchmark (bench_relay <mode> ...)

// "--target": a TCP server on 127.0.0.1 running the script per connection;
// prints "PORT <p>" and serves until killed.
int RunTarget(int argc, char** argv);
// "--udp-echo": a UDP socket on 127.0.0.1 that sends every datagram back to
// its sender; prints "PORT <p>" and serves until killed.
int RunUdpEcho(int argc, char** argv);
// "--peer <url> <ca.pem> <k> <seconds>": opens k WebSockets to url, prints
// "OPEN <k>", runs the script on each until it ends, prints "DONE <CPU
// seconds used> <context switches>" (exit 0), or gives up after the given seconds (exit 1).
int RunPeer(int argc, char** argv);
// "--peer-dial <url> <ca.pem> <target host:port> <n>": n times in sequence a
// TCP connect to the target and a WebSocket open to url; prints
// "LAT <microseconds>,<microseconds>,..." (connect through open, each).
int RunPeerDial(int argc, char** argv);

// ---- the server side of a benchmark connection (benchmark process)

using TransportPtr = std::shared_ptr<extenderutil::ExtenderTransport>;

// Each runs on the transport's strand; every wait ends by `deadline`.
// Sends "SINK", n bytes in 64 KiB messages and the end-of-stream marker, and
// reads the far end's count; returns it.
awaitable<Result<uint64_t>> PushBytes(TransportPtr t, uint64_t n, std::chrono::steady_clock::time_point deadline);
// Sends "SOURCE n" and reads until the far end's end of stream; returns the
// bytes received. Ends the connection's sending side afterwards.
awaitable<Result<uint64_t>> PullBytes(TransportPtr t, uint64_t n, std::chrono::steady_clock::time_point deadline);
// Moves n bytes each way once ("DISCARD", then "BURST") and leaves the
// connection open.
awaitable<Error> Exchange(TransportPtr t, uint64_t n, std::chrono::steady_clock::time_point deadline);
// Ends the sending side and reads until the far end's end of stream (or the
// deadline); does not close the transport.
awaitable<Error> Finish(TransportPtr t, std::chrono::steady_clock::time_point deadline);

// ---- process information

// VmRSS of /proc/<pid>/status in KiB, or -1.
long RssKiB(int pid);
// Another "<field>: <n> kB" line of /proc/<pid>/status (VmHWM, ...), or -1.
long StatusKiB(int pid, const std::string& field);
// Open descriptors of a process, or -1.
int OpenFds(int pid);
// CPU time (user + system) of a process in seconds, or -1.
double CpuSeconds(int pid);
// Context switches (voluntary and not) of all threads of a process, or -1.
long ContextSwitches(int pid);

}  // namespace orv::bench
