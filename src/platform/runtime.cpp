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
};

struct Runtime {
  std::vector<std::unique_ptr<Context>> ctxs;
  std::atomic<size_t> next{0};
  asio::thread_pool blocking{4};

  Runtime() {
    // Threads of the runtime may still use OpenSSL while the process exits:
    // its clean-up at exit would free locks under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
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
  // The runtime lives for the life of the process: its threads are never
  // joined (the process ends with exit()).
  ~Runtime() = delete;
};

Runtime& rt() {
  static Runtime* r = new Runtime();
  return *r;
}

}  // namespace

asio::io_context& Io() { return rt().pick(); }
IoExec NextExecutor() { return rt().pick().get_executor(); }
asio::any_io_executor IoExecutor() { return rt().pick().get_executor(); }
size_t IoThreads() { return rt().ctxs.size(); }
bool RunningIn(const IoExec& ex) { return ex.running_in_this_thread(); }
asio::thread_pool& BlockingPool() { return rt().blocking; }

bool IsSerial(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<IoExec>>()) return true;
  const auto* io = ex.target<IoExec>();
  if (!io) return false;
  // only the runtime's own contexts are known to have one thread each
  const asio::io_context* ctx = &io->context();
  for (const auto& c : rt().ctxs) {
    if (&c->io == ctx) return true;
  }
  return false;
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
