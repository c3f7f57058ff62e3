#pragma once
// The completion token for Asio calls made from coroutines: results arrive as a tuple
// (error_code first), so cancellation and I/O errors are values, never exceptions.
//
//   auto [ec, n] = co_await sock.async_read_some(buf, corvane::async::use_values);
//   if (ec == asio::error::operation_aborted) ...
//
// This header pulls in use_awaitable; include it only in units that call Asio operations themselves.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::async {

using use_values_t = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
inline constexpr use_values_t use_values{asio::use_awaitable};

}  // namespace corvane::async
