#pragma once
// RouterCalls: the three model calls long-term memory makes (embed, the writer's batch embedding, rerank)
// and the clock that times them, behind one small interface, so that memory code is written once against
// the router and tests put a deterministic embedder in its place.
//
//   auto calls = memory::router_calls(router);        // forwards to Router and writer::embed_batch
//   auto op = calls->embed({"query"}, "corvane-app::memory_search", project);
//   auto reply = co_await std::move(op);
//
// Every call's texts and slots must stay alive until its operation completes; the calls themselves may
// run concurrently.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "router/embed.h"
#include "router/embed_batch.h"
#include "router/rerank.h"
#include "router/router_error.h"

namespace corvane::router {
class Router;
}

namespace corvane::memory {

class RouterCalls {
 public:
  virtual ~RouterCalls() = default;

  // Router::embed: one vector of floats per input, in input order, and the call's id.
  virtual asio::awaitable<std::expected<router::embed::EmbedOutcome, router::RouterError>> embed(
      std::vector<std::string> inputs, std::string caller_label, std::optional<Uuid> project) const = 0;

  // writer::embed_batch: the texts at `positions` in one call; slot p of `vectors` and `call_ids` set for
  // each position p (the vector none when all zero). Its contract, errors included, is the router's.
  virtual asio::awaitable<std::expected<void, router::writer::EmbedBatchError>> embed_batch(
      std::vector<std::size_t> positions, std::span<const std::string> texts,
      std::span<std::optional<std::vector<std::int8_t>>> vectors, std::span<std::string> call_ids,
      std::string caller_label, std::optional<Uuid> project) const = 0;

  // Router::rerank.
  virtual asio::awaitable<std::expected<router::rerank::RerankOutcome, router::RouterError>> rerank(
      router::rerank::RerankRequest request, std::string caller_label, std::optional<Uuid> project) const = 0;

  // The clock that times the calls (the memory's call deadlines run on it).
  virtual std::shared_ptr<Clock> clock() const = 0;
};

// The calls of `router`, which must outlive the returned object.
std::shared_ptr<const RouterCalls> router_calls(const router::Router& router);

}  // namespace corvane::memory
