#include "memory/rerank_pool.h"

#include <utility>

#include "memory/router_call_limit.h"
#include "memory/router_calls.h"

namespace corvane::memory::tempr {

asio::awaitable<std::expected<Reranked, MemoryError>> rerank_pool(const RouterCalls& calls, std::string query,
                                                                  std::vector<CandidateRow> pool,
                                                                  std::string caller_label,
                                                                  std::optional<Uuid> project) {
  auto request = rerank_request(query, pool);
  auto call = calls.rerank(std::move(request), std::move(caller_label), project);
  auto limited = detail::router_call_within<router::rerank::RerankOutcome>(calls.clock(), RERANK_TIMEOUT,
                                                                           std::move(call), "rerank");
  auto reply = co_await std::move(limited);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  Reranked out;
  out.relevances = relevance_map(reply->results, pool);
  out.call_id = std::move(reply->call_id);
  co_return out;
}

}  // namespace corvane::memory::tempr
