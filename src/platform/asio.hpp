// Common Asio declarations for coroutine code. Asio itself is compiled once
// (asio_impl.cpp); include this header instead of the Asio headers one by one.
#pragma once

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

// Completion token of coroutines that never throw: results come back as a
// tuple whose first element is the error code.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
}  // namespace orv
