#include "base/async/select.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace corvane::async {

namespace {

// Asio 1.22 races only pairs: op[i] against the race of the rest.
asio::awaitable<std::size_t> race_from(std::vector<asio::awaitable<void>> ops, std::size_t i) {
  if (i + 1 == ops.size()) {
    co_await std::move(ops[i]);
    co_return i;
  }
  using namespace asio::experimental::awaitable_operators;
  auto head = std::move(ops[i]);
  auto rest = race_from(std::move(ops), i + 1);
  auto both = std::move(head) || std::move(rest);
  auto r = co_await std::move(both);
  co_return r.index() == 0 ? i : std::get<1>(r);
}

}  // namespace

asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> ops) {
  return race_from(std::move(ops), 0);
}

}  // namespace corvane::async
