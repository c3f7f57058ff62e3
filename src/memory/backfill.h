#pragma once
// The embedding backfill: entries written without a vector (embedding_present 0) are handed out in
// bounded batches, embedded by the caller, and given their vectors; an entry left without a usable vector
// costs one failure, and at MAX_EMBED_FAILURES it is no longer offered.
//
//   auto op = sweeper::backfill_pass(store, calls);   // candidates, embed_texts, apply
//   auto embedded = co_await std::move(op);
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_error.h"
#include "memory/memory_store.h"
#include "memory/rows.h"

namespace corvane::memory {

class RouterCalls;

namespace sweeper {

inline constexpr std::int64_t MAX_EMBED_FAILURES = 8;
inline constexpr std::int64_t BACKFILL_BATCH = 64;
inline constexpr std::string_view CALLER_LABEL = "corvane-app::sweeper";

// At most 64 entries without a vector and under 8 failures, lowest id first; read on the writer
// connection under the writer lock.
std::expected<std::vector<BackfillCandidate>, MemoryError> backfill_candidates(MemoryStore& store);

// One transaction under the writer lock, walking the three lists in step to the end of the shortest: a
// vector of exactly EMBEDDING_DIM values goes into vec_index with the candidate's scope, tier, session and
// event time, and the entry gets embedding_present 1 and its call id; anything else (none, another
// width) raises the entry's failures to its count as read plus one. The number embedded. Any failing
// statement rolls the whole pass back, failure counts included.
std::expected<std::int64_t, MemoryError> apply_backfill(MemoryStore& store,
                                                        std::span<const BackfillCandidate> candidates,
                                                        std::span<const std::optional<std::vector<std::int8_t>>> vectors,
                                                        std::span<const std::string> call_ids);

// One pass: the candidates (blocking pool), their contents embedded with caller label
// "corvane-app::sweeper", then the apply (blocking pool). No candidate makes no call; an embedding that
// fails as a whole changes no row and is returned. A pool job that ends without a result is BackgroundTask.
asio::awaitable<std::expected<std::int64_t, MemoryError>> backfill_pass(MemoryStore::Ptr store,
                                                                        std::shared_ptr<const RouterCalls> calls);

}  // namespace sweeper
}  // namespace corvane::memory
