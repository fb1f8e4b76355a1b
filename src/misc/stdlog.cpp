#include "misc/stdlog.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "misc/file.hpp"
#include "misc/mutex.hpp"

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

Mutex& stdoutMutex() {
  static Mutex m;
  return m;
}

constexpr size_t kDefaultCapacity = 10000;    // lines
constexpr size_t kMaxQueuedBytes = 8u << 20;  // and their text

struct Writer;
Writer& writer();

// The queue and its writer thread. Never destroyed: lines queued by other
// threads while the process ends are still safe to hand over.
struct Writer {
  Mutex m;
  CondVar work;  // lines queued
  CondVar done;  // lines written
  std::deque<LogLine> queue GUARDED_BY(m);
  size_t bytes GUARDED_BY(m) = 0;
  size_t capacity GUARDED_BY(m) = kDefaultCapacity;
  uint64_t queued GUARDED_BY(m) = 0;   // lines accepted so far
  uint64_t written GUARDED_BY(m) = 0;  // of those, handed to the console and the sink
  uint64_t droppedSinceNotice GUARDED_BY(m) = 0;
  std::atomic<uint64_t> droppedTotal{0};
  std::atomic<DropNoticeFn> notice{nullptr};
  std::thread::id thread GUARDED_BY(m);
  bool started GUARDED_BY(m) = false;

  void start() REQUIRES(m) {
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
      ::pthread_atfork(forkPrepare, forkParent, forkChild);
    });
  }

  // The lock is held across fork(): taken before, let go in both processes.
  static void forkPrepare() NO_THREAD_SAFETY_ANALYSIS { writer().m.Lock(); }
  static void forkParent() NO_THREAD_SAFETY_ANALYSIS { writer().m.Unlock(); }
  static void forkChild() NO_THREAD_SAFETY_ANALYSIS {
    Writer& w = writer();
    // the parent's writer may have been waiting on these
    new (&w.work) CondVar();
    new (&w.done) CondVar();
    w.started = false;
    w.queue.clear();
    w.bytes = 0;
    w.written = w.queued;
    w.droppedSinceNotice = 0;
    w.m.Unlock();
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
  MutexLock lk(m);
  for (;;) {
    while (queue.empty() && droppedSinceNotice == 0) work.Wait(lk);
    std::deque<LogLine> batch;
    batch.swap(queue);
    bytes = 0;
    uint64_t dropped = 0;
    if (batch.empty()) std::swap(dropped, droppedSinceNotice);  // caught up after dropping
    lk.Unlock();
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
    lk.Lock();
    written += batch.size();
    done.NotifyAll();
  }
}

}  // namespace

bool QueueLogLine(LogLine l, bool keep) {
  Writer& w = writer();
  const size_t size = l.line.size() + l.prefix.size() + l.service.size();
  {
    MutexLock lk(w.m);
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
  w.work.NotifyOne();
  return true;
}

bool FlushLog(std::chrono::milliseconds bound) {
  Writer& w = writer();
  MutexLock lk(w.m);
  if (!w.started || std::this_thread::get_id() == w.thread) return w.queue.empty();
  const uint64_t target = w.queued;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (w.written < target) {
    if (!w.done.WaitUntil(lk, deadline)) return w.written >= target;
  }
  return true;
}

uint64_t LogLinesDropped() { return writer().droppedTotal.load(std::memory_order_relaxed); }

void SetDropNotice(DropNoticeFn fn) { writer().notice.store(fn); }

std::string DroppedLinesText(uint64_t dropped) {
  return Sprintf("%d log lines were dropped: the log writer could not keep up", dropped);
}

void SetLogQueueCapacityForTesting(size_t lines) {
  Writer& w = writer();
  MutexLock lk(w.m);
  w.capacity = lines == 0 ? kDefaultCapacity : lines;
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
  MutexLock lock(stdoutMutex());
  (void)WriteAll(STDOUT_FILENO, text);
}

}  // namespace orv::misc
