// The event projector and the session drain, each beside an anchor from the same run.
//
// 1. Projecting 10,000 logged events (texts, thinking, prompts, bus messages, MCP tool calls with their
//    results) beside a loop that copies each event's text into a string of its own. Target: at most 3x.
// 2. Draining 1,000 text events of a session into the short tier (projection, cache lookups, one commit
//    that writes the rows, drops their cache rows, ages the session and queues its claims) beside the same
//    1,000 row inserts in one bare sqlite3_* transaction. Both write into one memory.db that is emptied
//    of the rows outside the timed sections; the two take turns, alternating which goes first.
//    Target: at most 1.5x.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "events/event_payload.h"
#include "events/reader.h"
#include "memory/memory_store.h"
#include "memory/projector.h"
#include "memory/session_drain.h"
#include "memory/vector_extension.h"

namespace {

namespace fs = std::filesystem;
namespace ev = corvane::events;
namespace pl = corvane::events::payload;
using corvane::CompactString;
using corvane::memory::MemoryStore;
using corvane::memory::ProjectionEvent;

constexpr int kEvents = 10'000;
constexpr int kDrainRows = 1'000;

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("corvane-bench-drain-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string sentence(int i) {
  return "event " + std::to_string(i) + " records what the agent saw, decided and did in the bench project";
}

ev::EventPayload payload_for(int i) {
  switch (i % 6) {
    case 0: return ev::EventPayload{pl::AssistantTextAppended{sentence(i)}};
    case 1: return ev::EventPayload{pl::AssistantThinkingAppended{sentence(i), false}};
    case 2: {
      pl::PromptReceived p;
      p.source = ev::PromptSource{ev::PromptSource::Operator{"desktop"}};
      p.body = sentence(i);
      return ev::EventPayload{std::move(p)};
    }
    case 3: {
      ev::BusMessage m;
      m.body = sentence(i);
      m.reply_to = i - 1;
      return ev::EventPayload{pl::AgentMessage{m}};
    }
    case 4: return ev::EventPayload{pl::ToolUseAppended{"mcp_search", "call", nlohmann::json{{"q", sentence(i)}}}};
    default: return ev::EventPayload{pl::ToolResultAppended{i - 1, sentence(i), ev::ToolStatus{}}};
  }
}

// The text each event carries (a tool use carries its query).
const std::string& text_of(const ev::EventPayload& p) {
  static const std::string none;
  if (const auto* t = std::get_if<pl::AssistantTextAppended>(&p.v)) return t->content;
  if (const auto* t = std::get_if<pl::AssistantThinkingAppended>(&p.v)) return t->content;
  if (const auto* t = std::get_if<pl::PromptReceived>(&p.v)) return t->body;
  if (const auto* t = std::get_if<pl::AgentMessage>(&p.v)) return t->message.body;
  if (const auto* t = std::get_if<pl::ToolResultAppended>(&p.v)) return t->result_inline;
  if (const auto* t = std::get_if<pl::ToolUseAppended>(&p.v)) return t->args.at("q").get_ref<const std::string&>();
  return none;
}

double g_project = 0, g_copy = 0, g_drain = 0, g_bare = 0;

void BM_project_beside_text_copies(benchmark::State& state) {
  std::vector<ProjectionEvent> events;
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(ProjectionEvent{payload_for(i), CompactString("worker-1"), CompactString("worker"), i + 1, i});
  }
  const CompactString scope("project:bench");
  const CompactString session("session-bench");
  const std::optional<CompactString> log("session-bench");
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto batch = corvane::memory::projector::project(events, scope, session, log, 1);
    benchmark::DoNotOptimize(batch.rows.data());
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<std::string> copies;
    copies.reserve(events.size());
    for (const auto& e : events) copies.push_back(text_of(e.payload));
    benchmark::DoNotOptimize(copies.data());
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
    anchor += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  g_project = ours / n;
  g_copy = anchor / n;
  state.counters["project_us"] = g_project;
  state.counters["copy_us"] = g_copy;
}

MemoryStore::Ptr& store() {
  static MemoryStore::Ptr s = [] {
    auto opened = MemoryStore::open(bench_dir() / "memory.db");
    if (!opened) std::abort();
    return *opened;
  }();
  return s;
}

std::vector<ev::EventRecord> drain_records() {
  std::vector<ev::EventRecord> out;
  for (int i = 0; i < kDrainRows; ++i) {
    ev::EventRecord r;
    r.seq = i + 1;
    r.payload = ev::EventPayload{pl::AssistantTextAppended{sentence(i)}};
    r.kind = r.payload.kind();
    r.actor_id = "worker-0189abcd-1234-7def-8abc-0123456789ab";
    r.created_at = i;
    out.push_back(std::move(r));
  }
  return out;
}

void clear_rows(MemoryStore& s) {
  auto w = s.lock_writer();
  w.connection().exec("BEGIN; DELETE FROM entries; DELETE FROM consolidation_claims; COMMIT;");
}

void bare_inserts(MemoryStore& s, const std::vector<ev::EventRecord>& records) {
  auto w = s.lock_writer();
  sqlite3* db = w.connection().raw();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO entries (tier, scope, kind, content, source_event_log, source_event_seq, "
                     "chunk_ordinal, session_id, actor_role, prompt_source, created_at, event_ts, embedding_present, "
                     "embed_call_id) VALUES ('short', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                     -1, &ins, nullptr);
  for (const auto& r : records) {
    const auto& content = std::get<pl::AssistantTextAppended>(r.payload.v).content;
    sqlite3_bind_text(ins, 1, "project:bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, "text", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, content.data(), static_cast<int>(content.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, "session-bench", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 5, r.seq);
    sqlite3_bind_int64(ins, 6, 0);
    sqlite3_bind_text(ins, 7, "session-bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 8, "worker", -1, SQLITE_STATIC);
    sqlite3_bind_null(ins, 9);
    sqlite3_bind_int64(ins, 10, 1);
    sqlite3_bind_int64(ins, 11, r.created_at);
    sqlite3_bind_int64(ins, 12, 0);
    sqlite3_bind_text(ins, 13, "moved", -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_drain_beside_bare_inserts(benchmark::State& state) {
  auto& s = store();
  const auto records = drain_records();
  const CompactString session("session-bench");
  double ours = 0, anchor = 0;
  bool anchor_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      clear_rows(*s);
      const bool anchor_turn = (side == 0) == anchor_first;
      auto copy = records;  // the drain consumes its records; the copy is not timed
      const auto t0 = std::chrono::steady_clock::now();
      if (anchor_turn) {
        bare_inserts(*s, records);
      } else {
        auto out = corvane::memory::session_drain::project_into_short_tier(s, "project:bench", session,
                                                                           "session-bench", std::move(copy));
        if (!out || out->new_claim_ids.size() != kDrainRows / 20) state.SkipWithError("drain failed");
      }
      const auto t1 = std::chrono::steady_clock::now();
      (anchor_turn ? anchor : ours) += std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
    anchor_first = !anchor_first;
  }
  const auto n = static_cast<double>(state.iterations());
  g_drain = ours / n;
  g_bare = anchor / n;
  state.counters["drain_us"] = g_drain;
  state.counters["bare_us"] = g_bare;
}

BENCHMARK(BM_project_beside_text_copies)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_drain_beside_bare_inserts)->Unit(benchmark::kMillisecond)->Iterations(30);

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("%-44s %10.1f us   beside   %-30s %10.1f us   (ratio %.2f, target <= 3)\n",
                "projecting 10,000 events", g_project, "copying their 10,000 texts", g_copy,
                g_copy > 0 ? g_project / g_copy : 0.0);
    std::printf("%-44s %10.1f us   beside   %-30s %10.1f us   (ratio %.2f, target <= 1.5)\n",
                "session drain of 1,000 rows", g_drain, "1,000 inserts, bare transaction", g_bare,
                g_bare > 0 ? g_drain / g_bare : 0.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!corvane::memory::store::register_vector_extension()) return 1;
  store();
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  store().reset();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
