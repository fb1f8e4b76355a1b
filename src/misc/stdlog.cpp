#include "misc/stdlog.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "misc/file.hpp"

namespace orv::misc {

std::string StdLogPrefix() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S %z ", &lt);
  return buf;
}

namespace {

std::mutex& stdoutMutex() {
  static std::mutex m;
  return m;
}

constexpr size_t kDefaultCapacity = 10000;        // lines
constexpr size_t kMaxQueuedBytes = 8u << 20;      // and their text

struct Writer;
Writer& writer();

// The queue and its writer thread. Never destroyed: lines queued by other
// threads while the process ends are still safe to hand over.
struct Writer {
  std::mutex m;
  std::condition_variable work;   // lines queued
  std::condition_variable done;   // lines written
  std::deque<LogLine> queue;
  size_t bytes = 0;
  size_t capacity = kDefaultCapacity;
  uint64_t queued = 0;   // lines accepted so far
  uint64_t written = 0;  // of those, handed to the console and the sink
  uint64_t droppedSinceNotice = 0;
  std::atomic<uint64_t> droppedTotal{0};
  std::atomic<DropNoticeFn> notice{nullptr};
  std::thread::id thread;
  bool started = false;

  void start() {  // under m
    if (started) return;
    started = true;
    std::thread t([this] { run(); });
    thread = t.get_id();
    t.detach();
    static std::once_flag once;
    std::call_once(once, [] {
      std::atexit([] { (void)FlushLog(); });
      // A child made by fork() has no writer thread: it starts its own on
      // its first line, and never writes the lines its parent had queued.
      ::pthread_atfork([] { writer().m.lock(); }, [] { writer().m.unlock(); },
                       [] {
                         Writer& w = writer();
                         // the parent's writer may have been waiting on these
                         new (&w.work) std::condition_variable();
                         new (&w.done) std::condition_variable();
                         w.started = false;
                         w.queue.clear();
                         w.bytes = 0;
                         w.written = w.queued;
                         w.droppedSinceNotice = 0;
                         w.m.unlock();
                       });
    });
  }

  void run();
};

Writer& writer() {
  static Writer* w = new Writer();
  return *w;
}

// Whether standard error is the journal's stream: JOURNAL_STREAM holds
// "<device>:<inode>" of the stream the service manager connected.
bool stderrIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  const std::string_view s(v);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const auto r1 = std::from_chars(s.data(), s.data() + colon, dev);
  const auto r2 = std::from_chars(s.data() + colon + 1, s.data() + s.size(), ino);
  if (r1.ec != std::errc() || r1.ptr != s.data() + colon || r2.ec != std::errc() || r2.ptr != s.data() + s.size()) {
    return false;
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// Appends one console line: the priority (journal only; again after each
// inner line feed, since the journal takes every line as a record), the
// prefix and the text, ending with a line feed.
void appendConsole(std::string& out, const LogLine& l, bool journal) {
  const std::string prio = journal ? "<" + std::to_string(l.priority) + ">" : std::string();
  out.append(prio).append(l.prefix);
  std::string_view text = l.line;
  if (journal) {
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos && nl + 1 < text.size();) {
      out.append(text.substr(0, nl + 1)).append(prio);
      text.remove_prefix(nl + 1);
    }
  }
  out.append(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
}

void writeLines(const std::deque<LogLine>& lines) {
  const bool journal = stderrIsJournal();
  std::string out;
  for (const LogLine& l : lines) {
    if (l.console) appendConsole(out, l, journal);
  }
  if (!out.empty()) (void)WriteAll(STDERR_FILENO, out);
  for (const LogLine& l : lines) {
    if (l.sink != nullptr) l.sink(l.service, l.line);
  }
}

void Writer::run() {
  std::unique_lock lk(m);
  for (;;) {
    work.wait(lk, [&] { return !queue.empty() || droppedSinceNotice > 0; });
    std::deque<LogLine> batch;
    batch.swap(queue);
    bytes = 0;
    uint64_t dropped = 0;
    if (batch.empty()) std::swap(dropped, droppedSinceNotice);  // caught up after dropping
    lk.unlock();
    if (!batch.empty()) {
      writeLines(batch);
    } else if (DropNoticeFn fn = notice.load()) {
      writeLines(std::deque<LogLine>{fn(dropped)});
    } else {
      LogLine l;
      l.console = true;
      l.priority = kPrioWarning;
      l.prefix = StdLogPrefix();
      l.line = "[WARNING] " + DroppedLinesText(dropped);
      writeLines(std::deque<LogLine>{std::move(l)});
    }
    lk.lock();
    written += batch.size();
    done.notify_all();
  }
}

}  // namespace

bool QueueLogLine(LogLine l, bool keep) {
  Writer& w = writer();
  const size_t size = l.line.size() + l.prefix.size() + l.service.size();
  {
    std::lock_guard lk(w.m);
    w.start();
    if (!keep && (w.queue.size() >= w.capacity || w.bytes + size > kMaxQueuedBytes)) {
      ++w.droppedSinceNotice;
      w.droppedTotal.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    w.queue.push_back(std::move(l));
    w.bytes += size;
    ++w.queued;
  }
  w.work.notify_one();
  return true;
}

bool FlushLog(std::chrono::milliseconds bound) {
  Writer& w = writer();
  std::unique_lock lk(w.m);
  if (!w.started || std::this_thread::get_id() == w.thread) return w.queue.empty();
  const uint64_t target = w.queued;
  return w.done.wait_for(lk, bound, [&] { return w.written >= target; });
}

uint64_t LogLinesDropped() { return writer().droppedTotal.load(std::memory_order_relaxed); }

void SetDropNotice(DropNoticeFn fn) { writer().notice.store(fn); }

std::string DroppedLinesText(uint64_t dropped) {
  return Sprintf("%d log lines were dropped: the log writer could not keep up", dropped);
}

void SetLogQueueCapacityForTesting(size_t lines) {
  std::lock_guard lk(writer().m);
  writer().capacity = lines == 0 ? kDefaultCapacity : lines;
}

void StdLog(std::string_view line, int priority) {
  LogLine l;
  l.console = true;
  l.priority = priority;
  l.prefix = StdLogPrefix();
  l.line = std::string(line);
  QueueLogLine(std::move(l));
}

void StdoutWrite(std::string_view text) {
  std::lock_guard lock(stdoutMutex());
  (void)WriteAll(STDOUT_FILENO, text);
}

}  // namespace orv::misc
