#pragma once
// Single-flight shared fetch: concurrent callers asking for the same key share one run of the fetch
// and each get a copy of its result. Nothing is cached: a call after the run ended starts a new one.
//
//   corvane::async::SingleFlight<Catalog> catalogs;
//   auto c = co_await catalogs.run("openrouter", [client]() -> asio::awaitable<Catalog> {...});
//
// The fetch runs as its own task on the first caller's executor, so a caller that is cancelled stops
// waiting (`cancelled`) without cutting the fetch short for the others. The fetch must not throw
// (errors are values; an escaping exception aborts like any spawned task).
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/async/error.h"

namespace corvane::async {

namespace detail {
class FlightGroup;
using ErasedFetch = std::move_only_function<asio::awaitable<std::shared_ptr<const void>>()>;
std::shared_ptr<FlightGroup> make_flight_group();
asio::awaitable<std::expected<std::shared_ptr<const void>, AsyncError>> flight_run(std::shared_ptr<FlightGroup> group,
                                                                                     std::string key,
                                                                                     ErasedFetch fetch);
std::size_t flight_count(FlightGroup& group);
}  // namespace detail

template <class T>
class SingleFlight {
 public:
  SingleFlight() : group_(detail::make_flight_group()) {}

  using Fetch = std::move_only_function<asio::awaitable<T>()>;

  // Joins the running fetch for `key`, or starts `fetch` if there is none. Error: `cancelled`.
  asio::awaitable<std::expected<T, AsyncError>> run(std::string key, Fetch fetch) {
    return typed(group_, std::move(key), std::make_shared<Fetch>(std::move(fetch)));
  }

  // Keys with a fetch running now.
  std::size_t in_flight() const { return detail::flight_count(*group_); }

 private:
  static asio::awaitable<std::shared_ptr<const void>> boxed(std::shared_ptr<Fetch> fetch) {
    auto value = co_await (*fetch)();
    co_return std::make_shared<const T>(std::move(value));
  }
  static asio::awaitable<std::expected<T, AsyncError>> typed(std::shared_ptr<detail::FlightGroup> group,
                                                             std::string key, std::shared_ptr<Fetch> fetch) {
    // Hoisted out of the co_await: g++ 12 mishandles a converted temporary inside the awaited call.
    detail::ErasedFetch erased = [fetch] { return boxed(fetch); };
    auto r = co_await detail::flight_run(std::move(group), std::move(key), std::move(erased));
    if (!r) co_return std::unexpected(r.error());
    co_return *std::static_pointer_cast<const T>(*r);
  }

  std::shared_ptr<detail::FlightGroup> group_;
};

}  // namespace corvane::async
