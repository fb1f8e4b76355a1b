// The process's I/O runtime: one io_context per I/O thread (twice the core
// count, at least 2), each run by exactly one thread, and a separate pool for
// blocking work (child processes, key generation, hashing of large files) so
// that no I/O thread ever blocks.
//
// A connection's work stays on one context: everything posted to a context
// runs on its one thread, in order, so the context's executor serialises like
// a strand and the data path never wakes another thread. A new connection is
// placed on the context with the fewest connections (PlaceConnection); other
// new work goes to the contexts round robin.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/asio.hpp"

namespace orv::platform {

// The executor of one I/O context. Work on it runs on that context's thread.
using IoExec = asio::io_context::executor_type;

// The next I/O context, round robin; the threads start on first use.
asio::io_context& Io();
// The executor of the next context (round robin): where new work is placed.
IoExec NextExecutor();
asio::any_io_executor IoExecutor();
// Number of I/O contexts.
size_t IoThreads();
// The executor of every I/O context, in a fixed order.
std::vector<IoExec> Executors();

// A long-lived connection's place: the context it lives on, and its count in
// that context's load for as long as `share` (or a copy of it) is held.
struct Place {
  IoExec ex;
  std::shared_ptr<void> share;
};
// A place on the context with the fewest connections held now (ties go
// round robin), counted there at once: connections placed in quick
// succession spread over the contexts before any of them has started.
Place PlaceConnection();
// Counts a connection on `ex`'s context (one of the runtime's) while the
// result is held: for a connection that runs where it was started.
std::shared_ptr<void> CountConnection(const IoExec& ex);
// Connections counted on each context now (for tests and diagnostics).
std::vector<size_t> ConnectionsPerContext();
// True when the calling thread is the thread of `ex`'s context.
bool RunningIn(const IoExec& ex);

// The pool for blocking calls.
asio::thread_pool& BlockingPool();

// Whether everything posted to `ex` runs one at a time: a context of this
// runtime (one thread each) or a strand. The operators that combine
// awaitables (||, &&) are safe only on such an executor.
bool IsSerial(const asio::any_io_executor& ex);

// Runs `aw` on the calling coroutine's executor when that is serial, else on
// a new strand over it, and resumes the caller with its result. Code that
// races awaitables and may be called from any executor (the HTTP client
// from the blocking pool, say) goes through this.
template <class T>
awaitable<T> Serialised(awaitable<T> aw) {
  auto ex = co_await asio::this_coro::executor;
  if (IsSerial(ex)) co_return co_await std::move(aw);
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(aw), asio::use_awaitable);
}

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result.
template <class F>
auto RunBlocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        BlockingPool(),
        [f = std::move(f)]() mutable -> awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(
        BlockingPool(), [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); }, asio::use_awaitable);
  }
}

}  // namespace orv::platform
