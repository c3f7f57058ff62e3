#pragma once
// The memory writer's embedding step: one embedding call for some rows of a batch, each returned vector
// checked onto the INT8 grid and written, with the call's id, into the row's two slots. The batch itself
// (rows, slots, how rows are grouped) is long-term memory's; this step reads texts and writes slots by
// position only.
//
//   std::vector<std::optional<std::vector<std::int8_t>>> vectors(rows.size());
//   std::vector<std::string> call_ids(rows.size());
//   auto op = writer::embed_batch(router, {4, 1}, texts, vectors, call_ids, actor, project);
//   auto done = co_await std::move(op);   // vectors[4], vectors[1] (and their ids) now set
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "router/router_error.h"

namespace corvane::router {
class Router;
}

namespace corvane::router::writer {

// Why a batch got no vectors (or only some). Long-term memory maps the three one to one onto its own
// error's Router, EmbedMismatch and Decode variants.
class EmbedBatchError {
 public:
  struct Mismatch {
    std::size_t expected = 0;  // positions sent
    std::size_t got = 0;       // vectors returned
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
  };
  struct Decode {
    std::string text;  // "embedding vector 7: coordinate 3 is outside ..."
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  using Variant = std::variant<RouterError, Mismatch, Decode>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  EmbedBatchError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: an error is its variant

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  // "router: <the RouterError's display text>", "embed returned <got> vectors for <expected> inputs",
  // "decode: <text>".
  std::string message() const;

  friend bool operator==(const EmbedBatchError&, const EmbedBatchError&) = default;

 private:
  Variant v_;
};

// Embeds the texts at `positions` (in that order, one Router::embed call) and, for each position p in
// order, sets vectors[p] to the INT8 form of its vector (none when every value is 0) and call_ids[p] to
// the call's id (the earlier call's when the cache answered). Before anything is sent every position is
// checked against `texts`, `vectors` and `call_ids`: one past any of them is Decode "embedding vector
// <p>: position outside the batch of <n> rows", and nothing is touched. A failed call or a count
// mismatch touches no slot either; a vector off the grid ends the step at that position (Decode
// "embedding vector <p>: <QuantizeError text>") with the positions before it written. `router`, `texts`,
// `vectors` and `call_ids` must remain live until the returned operation completes.
asio::awaitable<std::expected<void, EmbedBatchError>> embed_batch(
    const Router& router, std::vector<std::size_t> positions, std::span<const std::string> texts,
    std::span<std::optional<std::vector<std::int8_t>>> vectors, std::span<std::string> call_ids,
    std::string actor_id, std::optional<Uuid> project_id);

}  // namespace corvane::router::writer
