// Common Asio declarations for coroutine code. Asio itself is compiled once
// (asio_impl.cpp); include this header instead of the Asio headers one by one.
#pragma once

#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv {
namespace asio = boost::asio;

template <class T = void>
using awaitable = asio::awaitable<T>;

// The completion of a task nobody waits for: an exception escaping the task
// is reported on the console instead of ending the I/O thread that ran it.
void ReportTaskException(std::exception_ptr e);
struct detached_t {
  void operator()(std::exception_ptr e) const {
    if (e) ReportTaskException(e);
  }
  template <class T>
  void operator()(std::exception_ptr e, T&&) const {
    if (e) ReportTaskException(e);
  }
};
inline constexpr detached_t detached{};

// Completion token of coroutines that never throw: results come back as a
// tuple whose first element is the error code.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
}  // namespace orv
