// The command script of the far ends, the server side of a benchmark
// connection, and process information from /proc.
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "misc/format.hpp"
#include "relay_bench.hpp"

namespace orv::bench {

// Implements both halves of a relay benchmark. At a far end, Script turns received bytes into
// actions for its caller to carry out; the coroutines after it send the matching command lines
// over a transport and check what comes back. Bulk data is one pseudo-random block, built once and
// sent repeatedly. A push or pull uses up its connection, whereas Exchange leaves it ready for
// another command until Finish closes it. The /proc readers at the end stand apart and return -1
// when the process cannot be read.
std::string_view Pattern() {
  static const std::string p = [] {
    std::string s(kChunk, '\0');
    // The seed must not be zero: xor and shifts would then yield zeros forever. Being fixed, it
    // gives the same bytes on every run.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return p;
}

// ---------------------------------------------------------------- script

namespace {

// Succeeds only if the whole text is a decimal number that fits 64 bits: "12x" stops before the x
// and is refused, as are "", "-1" and an overflowing value. `n` may be changed even on failure.
bool parseCount(std::string_view s, uint64_t& n) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

void Script::command(const std::string& line, std::vector<Action>& out) {
  const size_t sp = line.find(' ');
  const std::string_view verb = std::string_view(line).substr(0, sp);
  uint64_t n = 0;
  // The test of `sp` must come first: npos + 1 wraps to 0, and the verb itself would be parsed as
  // the count.
  const bool hasCount = sp != std::string::npos && parseCount(std::string_view(line).substr(sp + 1), n);
  if (verb == "SINK" && sp == std::string::npos) {
    mode_ = Mode::Sink;
    count_ = 0;
  } else if (verb == "SOURCE" && hasCount) {
    out.push_back({Action::Send, n, {}});
    // Ending the stream tells the reader that the data is complete. BURST leaves this out, so its
    // reader must count bytes, but the connection can take more commands.
    out.push_back({Action::ShutdownWrite, 0, {}});
  } else if (verb == "BURST" && hasCount) {
    out.push_back({Action::Send, n, {}});
  } else if (verb == "DISCARD" && hasCount) {
    // Feed reaches its Discard case only while bytes remain, so a zero count has to be answered
    // here or the OK would wait for later data.
    if (n == 0) {
      out.push_back({Action::Reply, 0, "OK\n"});
    } else {
      mode_ = Mode::Discard;
      left_ = n;
    }
  } else {
    // Reached by unknown verbs, a missing or bad count, and "SINK" with an argument. Setting
    // closed_ makes Feed drop the remaining bytes and End add no second Close.
    closed_ = true;
    out.push_back({Action::Close, 0, {}});
  }
}

// Pieces may split or join commands anywhere. "DISCARD 3\nabcBURST 5\n" in one call yields the OK
// reply and then a Send of 5; an unfinished line waits in line_ for the next call.
void Script::Feed(std::string_view data, std::vector<Action>& out) {
  while (!data.empty() && !closed_) {
    switch (mode_) {
      case Mode::Command: {
        const size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          line_.append(data);
          // Bounds what a peer that never sends a line feed can make line_ hold.
          if (line_.size() > 256) {
            closed_ = true;
            out.push_back({Action::Close, 0, {}});
          }
          return;
        }
        line_.append(data.substr(0, nl));
        data.remove_prefix(nl + 1);
        std::string line;
        line.swap(line_);
        command(line, out);
        break;
      }
      // Nothing leaves this mode: later bytes, line feeds included, are counted until End reports
      // the total.
      case Mode::Sink: count_ += data.size(); return;
      case Mode::Discard: {
        // With 3 bytes left and 8 in hand, k is 3 and the other 5 are read as the next command.
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
        left_ -= k;
        data.remove_prefix(k);
        if (left_ == 0) {
          out.push_back({Action::Reply, 0, "OK\n"});
          mode_ = Mode::Command;
        }
        break;
      }
    }
  }
}

// Called at the peer's end of stream. Only Sink has an answer to give; a half-received command or
// discard is closed without one.
void Script::End(std::vector<Action>& out) {
  if (closed_) return;
  closed_ = true;
  if (mode_ == Mode::Sink) out.push_back({Action::Reply, 0, std::to_string(count_) + "\n"});
  out.push_back({Action::Close, 0, {}});
}

// ---------------------------------------------------------------- server side

namespace {

using Clock = std::chrono::steady_clock;

// The two clocks may have different epochs, so the remaining time is carried over rather than the
// time point.
platform::Deadline seamDeadline(Clock::time_point deadline) {
  return platform::Mono() + std::chrono::duration_cast<platform::Duration>(deadline - Clock::now());
}

awaitable<Error> send(const TransportPtr& t, std::string_view data) { co_return co_await t->WriteDataMessage(data); }

// Reads messages until the far end's end of stream; their bytes are counted,
// and kept in `text` while it is shorter than `keep`.
awaitable<Error> readToEnd(const TransportPtr& t, uint64_t& bytes, std::string* text, size_t keep) {
  for (;;) {
    auto m = co_await t->ReadDataMessage();
    if (m.err.Is(ErrEOF())) co_return Error();
    if (m.err) co_return m.err;
    bytes += m.data.size();
    // The length is tested before appending whole messages, so `text` can end up longer than
    // `keep`.
    if (text && text->size() < keep) text->append(m.data);
  }
}

}  // namespace

// Returns the far end's count, which the caller can compare with `n`; a difference is not an error
// here.
awaitable<Result<uint64_t>> PushBytes(TransportPtr t, uint64_t n, Clock::time_point deadline) {
  co_await t->SetDeadline(seamDeadline(deadline));
  if (Error e = co_await send(t, "SINK\n")) co_return Errorf("push: %v", e);
  const std::string_view p = Pattern();
  for (uint64_t sent = 0; sent < n;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(kChunk, n - sent));
    if (Error e = co_await send(t, p.substr(0, k))) co_return Errorf("push after %d bytes: %v", sent, e);
    sent += k;
  }
  // The far end reports its count only after this end of stream; without it, the read below would
  // wait for an answer that never comes.
  if (Error e = co_await t->CloseWrite()) co_return Errorf("push: end of stream: %v", e);
  uint64_t got = 0;
  std::string answer;
  if (Error e = co_await readToEnd(t, got, &answer, 64)) co_return Errorf("push: reading the count: %v", e);
  uint64_t counted = 0;
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (!parseCount(answer, counted)) co_return Errorf("push: the far end answered %q", answer);
  co_return counted;
}

awaitable<Result<uint64_t>> PullBytes(TransportPtr t, uint64_t n, Clock::time_point deadline) {
  co_await t->SetDeadline(seamDeadline(deadline));
  if (Error e = co_await send(t, Sprintf("SOURCE %d\n", n))) co_return Errorf("pull: %v", e);
  uint64_t got = 0;
  if (Error e = co_await readToEnd(t, got, nullptr, 0)) co_return Errorf("pull after %d bytes: %v", got, e);
  (void)co_await t->CloseWrite();
  co_return got;
}

awaitable<Error> Exchange(TransportPtr t, uint64_t n, Clock::time_point deadline) {
  co_await t->SetDeadline(seamDeadline(deadline));
  if (Error e = co_await send(t, Sprintf("DISCARD %d\n", n))) co_return e;
  const std::string_view p = Pattern();
  for (uint64_t sent = 0; sent < n;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(kChunk, n - sent));
    if (Error e = co_await send(t, p.substr(0, k))) co_return e;
    sent += k;
  }
  std::string ok;
  // The three bytes may arrive in several messages. Nothing may follow them, since BURST has not
  // been requested yet.
  while (ok.size() < 3) {
    auto m = co_await t->ReadDataMessage();
    if (m.err) co_return Errorf("waiting for OK: %v", m.err);
    ok += m.data;
  }
  if (ok != "OK\n") co_return Errorf("expected OK, got %q", ok);
  if (Error e = co_await send(t, Sprintf("BURST %d\n", n))) co_return e;
  for (uint64_t got = 0; got < n;) {
    auto m = co_await t->ReadDataMessage();
    if (m.err) co_return Errorf("burst after %d bytes: %v", got, m.err);
    got += m.data.size();
  }
  co_await t->SetDeadline(platform::Deadline{});
  co_return Error();
}

awaitable<Error> Finish(TransportPtr t, Clock::time_point deadline) {
  co_await t->SetDeadline(seamDeadline(deadline));
  (void)co_await t->CloseWrite();
  uint64_t got = 0;
  co_return co_await readToEnd(t, got, nullptr, 0);
}

// ---------------------------------------------------------------- /proc

long RssKiB(int pid) { return StatusKiB(pid, "VmRSS"); }

// Requiring the colon right after the name keeps a field from matching a longer one that it
// begins. Returns -1 if the file or the field is absent.
long StatusKiB(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      std::istringstream is(line.substr(field.size() + 1));
      long kib = -1;
      is >> kib;
      return kib;
    }
  }
  return -1;
}

// For the calling process itself, the count includes the descriptor opendir holds.
int OpenFds(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so only the last ')' reliably ends
  // it.
  const size_t rp = all.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream is(all.substr(rp + 2));
  std::string field;
  // fields after the command: state(3) ... utime(14) stime(15)
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && is >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Converts clock ticks to seconds: 250 ticks at 100 per second give 2.5.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sums over the threads present now, so the total can fall between two calls when a thread exits.
long ContextSwitches(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace orv::bench
