#pragma once
// The rerank of a recall's pool: one router call over the pool's contents under its 5 s limit, its
// results turned into a relevance per entry.
//
//   if (tempr::needs_rerank(pool, force)) {
//     auto op = tempr::rerank_pool(*calls, query, pool, label, project);
//     auto reranked = co_await std::move(op);      // reranked->relevances, reranked->call_id
//   }
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "memory/candidates.h"
#include "memory/memory_error.h"
#include "memory/scoring.h"

namespace corvane::memory {

class RouterCalls;

namespace tempr {

// Started with the call; it covers the router's wait for its aux permit.
inline constexpr std::chrono::seconds RERANK_TIMEOUT{5};

struct Reranked {
  RelevanceMap relevances;
  std::string call_id;
};

// rerank_request(query, pool) sent on the calls' clock. Errors: Router; RecallTimedOut "rerank" (there is
// no fallback to the fused order). `calls` must remain live until the operation completes.
asio::awaitable<std::expected<Reranked, MemoryError>> rerank_pool(const RouterCalls& calls, std::string query,
                                                                  std::vector<CandidateRow> pool,
                                                                  std::string caller_label,
                                                                  std::optional<Uuid> project);

}  // namespace tempr
}  // namespace corvane::memory
