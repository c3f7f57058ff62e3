// The final pass's submission check beside the store work it cannot avoid, in the same run.
//
// Ours: final_pass::check_submission of 50 keep commits over 50 pending drafts, each commit naming one
// long id to supersede and one to relate to (100 long ids, all retrieved and in reach, so every rule
// runs): the commit rules, the overlap and retrieved-id checks, and the two reach queries, each on the
// blocking pool, awaited from a coroutine on the async runtime as the submit tool awaits it.
// Anchor: the same two id queries (50 ids each) prepared, bound and stepped bare with sqlite3_* on the
// store's writer connection, the ids read into a set. memory.db holds 20,000 long entries.
// The two are timed in turns, round by round inside one coroutine, so a busy machine slows both alike.
// Target: ours at most 1.5x the anchor. Printed beside them, from the same rounds: the store's own calls for
// the two queries run synchronously, and one empty round trip to the blocking pool, which the check pays
// once and which grows with the machine's load.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/async/runtime.h"
#include "memory/final_pass_check.h"
#include "memory/memory_store.h"
#include "memory/transaction.h"
#include "memory/visibility.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;  // NOLINT: a benchmark file of its own
using memory::MemoryStore;

constexpr int kEntries = 20'000;
constexpr int kCommits = 50;
constexpr std::string_view kScope = "project:bench";

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("corvane-bench-fpc-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

MemoryStore::Ptr open_store() {
  auto opened = MemoryStore::open(bench_dir() / "memory.db");
  if (!opened) std::abort();
  auto w = (*opened)->lock_writer();
  auto& c = w.connection();
  auto tx = memory::Transaction::begin(c);
  auto ins = c.prepare(
      "INSERT INTO entries(tier, category, scope, kind, content, content_hash, session_id, actor_role, created_at, "
      "event_ts, active) VALUES ('long', 'fact', ?1, 'text', ?2, randomblob(32), 'session', ?3, ?4, ?4, 1)");
  for (int i = 1; i <= kEntries; ++i) {
    const std::string text = "long entry " + std::to_string(i) + " remembers a detail of the bench project";
    (void)ins->bind_text(1, i % 4 == 0 ? "user" : i % 4 == 1 ? "project:other" : std::string(kScope));
    (void)ins->bind_text(2, text);
    (void)ins->bind_text(3, i % 7 == 0 ? "operator" : "consolidator");
    (void)ins->bind_int64(4, i);
    if (!ins->run_no_rows()) std::abort();
    ins->reset();
  }
  if (!tx->commit()) std::abort();
  return *opened;
}

// Machine-written ids of the drain's own scope, spread over the table: the first half to supersede, the
// second to relate to.
std::vector<std::int64_t> target_ids() {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 2; static_cast<int>(out.size()) < 2 * kCommits; i += 37) {
    if (i % 4 == 2 || i % 4 == 3) {
      if (i % 7 != 0) out.push_back(i);
    }
  }
  return out;
}

// One bare id query: the store's own SQL text, prepared, bound and stepped, the ids gathered into a set.
std::size_t bare_id_query(sqlite3* db, const std::vector<std::int64_t>& ids, memory::visibility::LongIdCheck check) {
  const std::string sql = memory::visibility::long_ids_sql(ids.size(), kScope, check);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  int at = 1;
  for (std::int64_t id : ids) sqlite3_bind_int64(st, at++, id);
  sqlite3_bind_text(st, at, kScope.data(), static_cast<int>(kScope.size()), SQLITE_STATIC);
  std::unordered_set<std::int64_t> found;
  while (sqlite3_step(st) == SQLITE_ROW) found.insert(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return found.size();
}

using Checked = std::expected<memory::AcceptedSubmission, memory::SubmissionError>;
using Micros = std::chrono::duration<double, std::micro>;


struct Rounds {
  double ours_us = 0, anchor_us = 0, store_us = 0, hop_us = 0;
  std::string error;
};

// Inside one coroutine on the runtime, as the submit tool runs it: per round the two bare queries (on the
// worker thread, holding the writer lock as the store's own calls do), then one awaited check.
Rounds run_rounds(async::Runtime& rt, std::shared_ptr<const memory::final_pass::SubmissionContext> context,
                  memory::FinalPassOutput submission, std::vector<std::int64_t> supersede,
                  std::vector<std::int64_t> related, int rounds) {
  std::promise<Rounds> done;
  auto result = done.get_future();
  async::spawn(rt.executor(), "bench_final_pass_check",
               [&done, context, submission, supersede, related, rounds]() -> asio::awaitable<void> {
                 Rounds r;
                 for (int i = 0; i < rounds; ++i) {
                   const auto t0 = std::chrono::steady_clock::now();
                   std::size_t found = 0;
                   {
                     auto w = context->store->lock_writer();
                     found += bare_id_query(w.connection().raw(), supersede, memory::visibility::LongIdCheck::Agent);
                     found += bare_id_query(w.connection().raw(), related, memory::visibility::LongIdCheck::Operator);
                   }
                   const auto t1 = std::chrono::steady_clock::now();
                   auto op = memory::final_pass::check_submission(context, submission);
                   auto checked = co_await std::move(op);
                   const auto t2 = std::chrono::steady_clock::now();
                   // Where the difference goes: the store's own calls for the same queries, synchronous, and
                   // one empty round trip to the blocking pool.
                   auto s1 = memory::queries::long_ids_unfit_to_supersede(*context->store, kScope, supersede);
                   auto s2 = memory::queries::long_ids_unfit_to_relate(*context->store, kScope, related);
                   const auto t3 = std::chrono::steady_clock::now();
                   auto hop = async::run_blocking([] { return 1; });
                   (void)co_await std::move(hop);
                   const auto t4 = std::chrono::steady_clock::now();
                   if (!s1 || !s2 || !s1->empty() || !s2->empty()) r.error = "the store's queries refused ids";
                   r.store_us += Micros(t3 - t2).count();
                   r.hop_us += Micros(t4 - t3).count();
                   if (found != supersede.size() + related.size()) r.error = "the anchor's queries missed ids";
                   if (!checked) r.error = checked.error().message();
                   r.anchor_us += Micros(t1 - t0).count();
                   r.ours_us += Micros(t2 - t1).count();
                 }
                 done.set_value(std::move(r));
               });
  return result.get();
}

double g_ours_us = 0, g_anchor_us = 0, g_store_us = 0, g_hop_us = 0;

void BM_check_submission_beside_bare_queries(benchmark::State& state) {
  auto store = open_store();
  const auto ids = target_ids();
  const std::vector<std::int64_t> supersede(ids.begin(), ids.begin() + kCommits);
  const std::vector<std::int64_t> related(ids.begin() + kCommits, ids.end());

  auto context = std::make_shared<memory::final_pass::SubmissionContext>();
  context->project_scope = std::string(kScope);
  context->retrieved = memory::RetrievedIds::make();
  context->retrieved->insert(ids);
  context->store = store;
  memory::FinalPassOutput submission;
  for (int d = 0; d < kCommits; ++d) {
    const std::string id = "draft-" + std::to_string(d);
    context->pending.push_back({id, "fact", std::string(kScope),
                                "A drafted memory about the bench project, number " + std::to_string(d), 0.7,
                                {2 * d, 2 * d + 1}});
    submission.commits.push_back(
        memory::FinalCommit{id, "keep", {}, {}, {}, {supersede[d]}, {}, {related[d]}});
  }

  async::Runtime rt;
  constexpr int kRounds = 20;
  Rounds sum;
  for (auto _ : state) {
    const Rounds r = run_rounds(rt, context, submission, supersede, related, kRounds);
    if (!r.error.empty()) state.SkipWithError(r.error.c_str());
    sum.ours_us += r.ours_us;
    sum.anchor_us += r.anchor_us;
    sum.store_us += r.store_us;
    sum.hop_us += r.hop_us;
  }
  const auto n = static_cast<double>(state.iterations()) * kRounds;
  g_ours_us = sum.ours_us / n;
  g_anchor_us = sum.anchor_us / n;
  g_store_us = sum.store_us / n;
  g_hop_us = sum.hop_us / n;
  state.counters["check_submission_us"] = g_ours_us;
  state.counters["bare_queries_us"] = g_anchor_us;
}

BENCHMARK(BM_check_submission_beside_bare_queries)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ratio = g_anchor_us > 0 ? g_ours_us / g_anchor_us : 0;
  std::printf("\n%-52s %10s %16s\n", "time per submission (us)", "ours", "two bare queries");
  std::printf("%-52s %10.1f %16.1f   ours/anchor %.2fx (target <= 1.5x)\n",
              "check_submission, 50 commits, 100 long ids", g_ours_us, g_anchor_us, ratio);
  std::printf("%-52s %10.1f %16.1f   %.2fx\n", "  beside it: the store's own two queries, synchronous", g_store_us,
              g_anchor_us, g_anchor_us > 0 ? g_store_us / g_anchor_us : 0);
  std::printf("%-52s %10.1f\n", "  beside it: one empty blocking-pool round trip", g_hop_us);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
