#include "base/async/select.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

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

// The ops a set of lanes shares; lanes may run on different threads of a multi-threaded executor.
struct LanePool {
  std::vector<asio::awaitable<void>> ops;
  std::atomic<std::size_t> next{0};
};

asio::awaitable<void> lane(std::shared_ptr<LanePool> pool) {
  for (;;) {
    const std::size_t i = pool->next.fetch_add(1);
    if (i >= pool->ops.size()) co_return;
    auto op = std::move(pool->ops[i]);
    co_await std::move(op);
  }
}

// Asio 1.22 joins only pairs: one lane beside the join of the rest.
asio::awaitable<void> lanes(std::shared_ptr<LanePool> pool, std::size_t n) {
  if (n <= 1) {
    co_await lane(std::move(pool));
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  auto head = lane(pool);
  auto rest = lanes(pool, n - 1);
  auto both = std::move(head) && std::move(rest);
  co_await std::move(both);
}

}  // namespace

asio::awaitable<void> all_of(std::vector<asio::awaitable<void>> ops, std::size_t max_in_flight) {
  if (ops.empty()) co_return;
  const std::size_t n = std::min(ops.size(), std::max<std::size_t>(max_in_flight, 1));
  auto pool = std::make_shared<LanePool>();
  pool->ops = std::move(ops);
  co_await lanes(std::move(pool), n);
}

asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> ops) {
  return race_from(std::move(ops), 0);
}

}  // namespace corvane::async
