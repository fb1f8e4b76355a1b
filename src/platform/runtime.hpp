// The process's I/O runtime: one io_context run by a small pool of threads,
// and a separate pool for blocking work (child processes, key generation,
// hashing of large files) so that no I/O thread ever blocks.
#pragma once

#include <functional>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/asio.hpp"

namespace orv::platform {

// The process-wide io_context; its threads start on first use (the core
// count, at least 2).
asio::io_context& Io();
asio::any_io_executor IoExecutor();

// The pool for blocking calls.
asio::thread_pool& BlockingPool();

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result.
template <class F>
auto RunBlocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        BlockingPool(), [f = std::move(f)]() mutable -> awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(
        BlockingPool(), [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); },
        asio::use_awaitable);
  }
}

}  // namespace orv::platform
