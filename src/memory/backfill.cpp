#include "memory/backfill.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/async/runtime.h"
#include "base/try.h"
#include "memory/embed_texts.h"
#include "memory/router_calls.h"
#include "memory/schema.h"
#include "memory/sql.h"
#include "memory/transaction.h"
#include "memory/vec_index.h"

namespace corvane::memory::sweeper {
namespace {

constexpr std::string_view kCandidatesSql =
    "SELECT id, content, embed_failures, scope, tier, session_id, event_ts FROM entries\n"
    "WHERE embedding_present = 0 AND embed_failures < ?1\n"
    "ORDER BY id LIMIT ?2";

using Candidates = std::expected<std::vector<BackfillCandidate>, MemoryError>;
using Applied = std::expected<std::int64_t, MemoryError>;

// Plain functions, not coroutines: each job is built before any coroutine frame exists.
asio::awaitable<Candidates> candidates_on_pool(MemoryStore::Ptr store) {
  return async::run_blocking([store = std::move(store)]() -> Candidates { return backfill_candidates(*store); });
}

asio::awaitable<Applied> apply_on_pool(MemoryStore::Ptr store, std::vector<BackfillCandidate> candidates,
                                       writer::EmbeddedTexts embedded) {
  return async::run_blocking([store = std::move(store), candidates = std::move(candidates),
                              embedded = std::move(embedded)]() -> Applied {
    return apply_backfill(*store, candidates, embedded.vectors, embedded.call_ids);
  });
}

// A pool job that threw is the task's failure, not the store's.
template <class R>
asio::awaitable<R> awaited(asio::awaitable<R> op) {
  std::string failure;
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected(MemoryError::BackgroundTask{std::move(failure)});
}

}  // namespace

std::expected<std::vector<BackfillCandidate>, MemoryError> backfill_candidates(MemoryStore& store) {
  auto w = store.lock_writer();
  auto stmt = TRY_MAP(sql::prepare_one(w.connection(), kCandidatesSql), from_sqlite);
  TRY_MAP(sql_args::bind_all(stmt, {SqlValue(MAX_EMBED_FAILURES), SqlValue(BACKFILL_BATCH)}), from_sqlite);
  std::vector<BackfillCandidate> out;
  for (;;) {
    auto next = TRY_MAP(next_candidate(stmt), from_sqlite);
    if (!next) break;
    out.push_back(std::move(*next));
  }
  return out;
}

std::expected<std::int64_t, MemoryError> apply_backfill(MemoryStore& store,
                                                        std::span<const BackfillCandidate> candidates,
                                                        std::span<const std::optional<std::vector<std::int8_t>>> vectors,
                                                        std::span<const std::string> call_ids) {
  auto w = store.lock_writer();
  auto& conn = w.connection();
  auto tx = TRY(Transaction::begin(conn));
  const std::size_t n = std::min({candidates.size(), vectors.size(), call_ids.size()});
  std::int64_t embedded = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const BackfillCandidate& c = candidates[i];
    const auto& v = vectors[i];
    if (!v || v->size() != EMBEDDING_DIM) {
      TRY_MAP(sql::execute_cached(conn, "UPDATE entries SET embed_failures = ?1 WHERE id = ?2",
                           {SqlValue(c.embed_failures + 1), SqlValue(c.id)}),
              from_sqlite);
      continue;
    }
    TRY(vec_index::insert_row(conn, c.id, *v, c.scope, c.tier, c.session_id, c.event_ts));
    TRY_MAP(sql::execute_cached(conn, "UPDATE entries SET embedding_present = 1, embed_call_id = ?1\nWHERE id = ?2",
                         {SqlValue(call_ids[i]), SqlValue(c.id)}),
            from_sqlite);
    ++embedded;
  }
  TRY(tx.commit());
  return embedded;
}

asio::awaitable<std::expected<std::int64_t, MemoryError>> backfill_pass(MemoryStore::Ptr store,
                                                                        std::shared_ptr<const RouterCalls> calls) {
  auto read = awaited(candidates_on_pool(store));
  Candidates candidates = co_await std::move(read);
  if (!candidates) co_return std::unexpected(std::move(candidates).error());
  if (candidates->empty()) co_return 0;

  std::vector<std::string> texts;
  texts.reserve(candidates->size());
  for (const auto& c : *candidates) texts.push_back(c.content);
  auto embed = writer::embed_texts(*calls, texts, std::string(CALLER_LABEL), std::nullopt);
  auto embedded = co_await std::move(embed);
  if (!embedded) co_return std::unexpected(std::move(embedded).error());

  auto apply = awaited(apply_on_pool(std::move(store), std::move(*candidates), std::move(*embedded)));
  Applied applied = co_await std::move(apply);
  co_return applied;
}

}  // namespace corvane::memory::sweeper
