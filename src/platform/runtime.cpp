#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/crypto.h>

#include "misc/stdlog.hpp"

#include <algorithm>
#include <thread>

namespace orv::platform {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking{4};

  Runtime() {
    // Threads of the runtime may still use OpenSSL while the process exits:
    // its clean-up at exit would free locks under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] { io.run(); }).detach();
    }
  }
  // The runtime lives for the life of the process: its threads are never
  // joined (the process ends with exit()).
  ~Runtime() = delete;
};

Runtime& rt() {
  static Runtime* r = new Runtime();
  return *r;
}

}  // namespace

asio::io_context& Io() { return rt().io; }
asio::any_io_executor IoExecutor() { return rt().io.get_executor(); }
asio::thread_pool& BlockingPool() { return rt().blocking; }

}  // namespace orv::platform

namespace orv {

void ReportTaskException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    misc::StdLog(std::string("task ended by an unexpected exception: ") + x.what());
  } catch (...) {
    misc::StdLog("task ended by an unexpected exception");
  }
}

}  // namespace orv
