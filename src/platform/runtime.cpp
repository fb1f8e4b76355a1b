#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/crypto.h>

#include "misc/stdlog.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace orv::platform {
namespace {

struct Context {
  // one thread runs it: no locking inside the scheduler
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // connections placed here and still held (Place)
  std::atomic<size_t> load{0};
};

struct Runtime {
  std::vector<std::unique_ptr<Context>> ctxs;
  std::atomic<size_t> next{0};
  asio::thread_pool blocking{4};

  Runtime() {
    // Threads of the runtime may still use OpenSSL while the process exits:
    // its clean-up at exit would free locks under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Twice as many threads as cores. A connection never moves once placed,
    // so with one thread per core, a thread that carries two busy relays
    // gets one thread's share of the processor for both while other threads
    // carry one each, and under load the kernel, which shares the processor
    // out by thread, cannot even that out: those two relays fall behind.
    // With more threads than cores, busy relays find threads of their own,
    // and the kernel spreads the threads over the cores. An idle thread
    // costs its stack and three descriptors, and once it has carried bulk
    // data its I/O buffers (about half a MiB).
    unsigned n = std::max(2u, 2 * std::thread::hardware_concurrency());
    if (const char* env = std::getenv("ORV_IO_THREADS")) {
      const int v = std::atoi(env);
      if (v > 0 && v <= 256) n = static_cast<unsigned>(v);
    }
    for (unsigned i = 0; i < n; ++i) {
      ctxs.push_back(std::make_unique<Context>());
      // Each context's reactor (its epoll, wake-up and timer descriptors) is
      // made now rather than by the first connection placed on it: the
      // process's descriptor count after start-up is its baseline.
      asio::ip::tcp::socket probe(ctxs.back()->io);
    }
    for (auto& c : ctxs) {
      std::thread([io = &c->io] { io->run(); }).detach();
    }
  }
  asio::io_context& pick() { return ctxs[next.fetch_add(1, std::memory_order_relaxed) % ctxs.size()]->io; }
  // The least loaded context (counted by the caller at once). Placements
  // at the same moment may see the same minimum: the spread is then briefly
  // a little uneven, and no count is lost.
  Context& leastLoaded() {
    const size_t n = ctxs.size();
    const size_t start = next.fetch_add(1, std::memory_order_relaxed) % n;
    Context* best = ctxs[start].get();
    size_t bestLoad = best->load.load(std::memory_order_relaxed);
    for (size_t i = 1; i < n && bestLoad > 0; ++i) {
      Context* c = ctxs[(start + i) % n].get();
      const size_t l = c->load.load(std::memory_order_relaxed);
      if (l < bestLoad) {
        best = c;
        bestLoad = l;
      }
    }
    return *best;
  }
  Context* find(const asio::io_context* io) {
    for (auto& c : ctxs) {
      if (&c->io == io) return c.get();
    }
    return nullptr;
  }
  // The runtime lives for the life of the process: its threads are never
  // joined (the process ends with exit()).
  ~Runtime() = delete;
};

Runtime& rt() {
  static Runtime* r = new Runtime();
  return *r;
}

std::shared_ptr<void> countOn(Context& c) {
  c.load.fetch_add(1, std::memory_order_relaxed);
  // the runtime outlives every share: the deleter only needs the context
  return std::shared_ptr<void>(&c,
                               [](void* p) { static_cast<Context*>(p)->load.fetch_sub(1, std::memory_order_relaxed); });
}

}  // namespace

Place PlaceConnection() {
  Context& c = rt().leastLoaded();
  return Place{c.io.get_executor(), countOn(c)};
}

std::shared_ptr<void> CountConnection(const IoExec& ex) {
  Context* c = rt().find(&ex.context());
  return c ? countOn(*c) : nullptr;
}

std::vector<size_t> ConnectionsPerContext() {
  std::vector<size_t> out;
  for (const auto& c : rt().ctxs) out.push_back(c->load.load(std::memory_order_relaxed));
  return out;
}

asio::io_context& Io() { return rt().pick(); }
IoExec NextExecutor() { return rt().pick().get_executor(); }
asio::any_io_executor IoExecutor() { return rt().pick().get_executor(); }
size_t IoThreads() { return rt().ctxs.size(); }

std::vector<IoExec> Executors() {
  std::vector<IoExec> out;
  for (const auto& c : rt().ctxs) out.push_back(c->io.get_executor());
  return out;
}
bool RunningIn(const IoExec& ex) { return ex.running_in_this_thread(); }
asio::thread_pool& BlockingPool() { return rt().blocking; }

bool IsSerial(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<IoExec>>()) return true;
  const auto* io = ex.target<IoExec>();
  if (!io) return false;
  // only the runtime's own contexts are known to have one thread each
  return rt().find(&io->context()) != nullptr;
}

}  // namespace orv::platform

namespace orv {

void ReportTaskException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    misc::StdLog(std::string("task ended by an unexpected exception: ") + x.what(), misc::kPrioErr);
  } catch (...) {
    misc::StdLog("task ended by an unexpected exception", misc::kPrioErr);
  }
}

}  // namespace orv
