// The agent core's edges beside anchors measured in the same run:
//  - resolving an existing file six folders deep inside a workspace root, beside realpath(3) of the
//    same path;
//  - open_resolved (openat2 beneath the held root, no links, type check) + close, beside open(2) +
//    close of the same file;
//  - a session input sent into the ingress and taken out again, beside a std::mutex + std::deque queue
//    moving the same inputs;
//  - projecting a 20,000-row window of a session log into the model frame, beside read_between of the
//    same rows (the projection reads them the same way, then folds);
//  - the compact JSON length of tool arguments counted by json_text_len, beside writing the compact text;
//  - a session's recovery at resume on a 100,000-row log, and the build of its design ledger from the same
//    log, beside one read_between of the whole log.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/channel.h"
#include "base/json/writer.h"
#include "base/uuid.h"
#include "core/frame.h"
#include "core/frame_size.h"
#include "core/ingress.h"
#include "core/design_guard.h"
#include "core/approval_gate.h"
#include "core/model_call.h"
#include "core/model_port.h"
#include "core/session.h"
#include "core/session_log.h"
#include "core/session_observer.h"
#include "core/tool_round.h"
#include "core/tool_set.h"
#include "core/path.h"
#include "events/event_payload.h"
#include "events/reader.h"
#include "events/schema.h"
#include "events/sqlite.h"
#include "router/chat_stream.h"

namespace {

namespace fs = std::filesystem;
namespace path = corvane::core::path;

constexpr int kInputs = 1000;

struct Workspace {
  fs::path root;
  fs::path file;
  Workspace() {
    char tmpl[] = "/tmp/corvane-bench-core-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
    fs::path dir = root / "a" / "b" / "c" / "d" / "e" / "f";
    fs::create_directories(dir);
    file = dir / "file.txt";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_resolve_in_workspace(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    auto r = path::resolve_in_workspace(w.root, w.root, "a/b/c/d/e/f/file.txt", false);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_realpath_anchor(benchmark::State& state) {
  auto& w = workspace();
  std::string p = w.file.native();
  for (auto _ : state) {
    char* r = ::realpath(p.c_str(), nullptr);
    benchmark::DoNotOptimize(r);
    std::free(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_open_resolved(benchmark::State& state) {
  auto& w = workspace();
  auto root = path::RootDir::open(w.root);
  for (auto _ : state) {
    auto fd = path::open_resolved(*root, w.file, O_RDONLY);
    benchmark::DoNotOptimize(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_open_anchor(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    int fd = ::open(w.file.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(fd);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

corvane::core::IngressInput make_input(const corvane::Clock& clock, int i) {
  static const corvane::events::PromptSource source{corvane::events::PromptSource::Operator{"desktop"}};
  return corvane::core::IngressInput::prompt(clock, source, "p", {std::to_string(i)});
}

// Built outside the timed part: only the queueing is compared.
std::vector<corvane::core::IngressInput> make_inputs(const corvane::Clock& clock) {
  std::vector<corvane::core::IngressInput> out;
  out.reserve(kInputs);
  for (int i = 0; i < kInputs; ++i) out.push_back(make_input(clock, i));
  return out;
}

void BM_ingress_send_take(benchmark::State& state) {
  auto clock = corvane::Clock::system();
  auto [tx, ingress] = corvane::core::SessionIngress::make(clock);
  for (auto _ : state) {
    state.PauseTiming();
    auto inputs = make_inputs(*clock);
    state.ResumeTiming();
    for (auto& in : inputs) (void)tx.try_send(std::move(in));
    auto taken = ingress.stash_at_park();
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * kInputs);
}

void BM_mutex_deque_anchor(benchmark::State& state) {
  auto clock = corvane::Clock::system();
  std::mutex mu;
  std::deque<corvane::core::IngressInput> queue;
  for (auto _ : state) {
    state.PauseTiming();
    auto inputs = make_inputs(*clock);
    state.ResumeTiming();
    for (auto& in : inputs) {
      std::lock_guard lk(mu);
      queue.push_back(std::move(in));
    }
    std::vector<corvane::core::IngressInput> taken;
    {
      std::lock_guard lk(mu);
      while (!queue.empty()) {
        taken.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * kInputs);
}

// A session log of 20,000 rows in turns of ten: a prompt, thinking, text, two tool calls with their
// results (2 KiB each), injected context, a bus message from another agent and a closing text. Written
// straight through SQLite with the payloads' stored JSON, so that setting it up takes no fsync per row.
constexpr std::int64_t kWindowRows = 20000;

namespace events = corvane::events;

std::string stored(const events::EventPayload& p) { return p.to_json().value(); }

std::vector<events::EventPayload> turn_payloads(std::int64_t first_seq) {
  namespace pl = events::payload;
  const std::string body(2048, 'r');
  nlohmann::json args = {{"path", "src/core/frame.cpp"}, {"limit", 200}, {"offset", 0}};
  std::vector<events::EventPayload> out;
  out.push_back({pl::PromptReceived{events::PromptSource{events::PromptSource::Operator{"desktop"}},
                                    "Please look at the frame code and tell me what it does.", {}, std::nullopt}});
  out.push_back({pl::AssistantThinkingAppended{"Thinking about where to start.", false}});
  out.push_back({pl::AssistantTextAppended{"Let me read the files."}});
  out.push_back({pl::ToolUseAppended{corvane::CompactString("Read"), corvane::CompactString("call-a"), args}});
  out.push_back({pl::ToolUseAppended{corvane::CompactString("Grep"), corvane::CompactString("call-b"), args}});
  out.push_back({pl::ToolResultAppended{first_seq + 3, body, {}}});
  out.push_back({pl::ContextInjected{first_seq + 3, "A hook noted the file is large."}});
  out.push_back({pl::ToolResultAppended{first_seq + 4, body, {}}});
  auto msg = events::BusMessage::to_one(events::Audience{events::Audience::Handle{corvane::CompactString("ann-00001")}},
                                        "Status update from the leader.", events::Expected{});
  out.push_back({pl::AgentMessage{std::move(msg)}});
  out.push_back({pl::AssistantTextAppended{"The frame code folds the log into messages."}});
  return out;
}

const fs::path& window_log() {
  static fs::path db = [] {
    fs::path p = workspace().root / "task-frame" / "events.db";
    fs::create_directories(p.parent_path());
    auto conn = events::sqlite::Connection::open(p, events::sqlite::OPEN_READWRITE | events::sqlite::OPEN_CREATE, 5000)
                    .value();
    (void)conn.exec("PRAGMA journal_mode = WAL;");
    (void)events::schema::ensure_schema(conn);
    (void)conn.exec("BEGIN");
    auto ins = conn.prepare("INSERT INTO events (seq, kind, payload, idempotency_key, actor_id, created_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                   .value();
    std::uint8_t key[16] = {};
    for (std::int64_t first = 1; first <= kWindowRows; first += 10) {
      const auto payloads = turn_payloads(first);
      for (std::int64_t i = 0; i < 10; ++i) {
        const std::int64_t seq = first + i;
        std::memcpy(key, &seq, sizeof seq);
        const std::string text = stored(payloads[static_cast<std::size_t>(i)]);
        (void)ins.bind_int64(1, seq);
        (void)ins.bind_text(2, payloads[static_cast<std::size_t>(i)].kind());
        (void)ins.bind_text(3, text);
        (void)ins.bind_blob(4, std::span<const std::uint8_t>(key, 16));
        (void)ins.bind_text(5, i == 8 ? "agent-leader" : "agent-self");
        (void)ins.bind_int64(6, 1'767'225'600'000'000 + seq * 1000);
        (void)ins.run_no_rows();
        ins.reset();
      }
    }
    (void)conn.exec("COMMIT");
    // Both sides read a settled file, not a long write-ahead log left by the setup.
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    return p;
  }();
  return db;
}

void BM_project_log_20k(benchmark::State& state) {
  auto reader = events::EventReader::open(window_log()).value();
  for (auto _ : state) {
    auto frame = corvane::core::frame::project_log(reader, "You are a helpful agent.", "agent-self");
    if (!frame) state.SkipWithError("projection failed");
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations() * kWindowRows);
}

void BM_fold_20k(benchmark::State& state) {
  auto reader = events::EventReader::open(window_log()).value();
  const auto rows = reader.read_between(0, std::numeric_limits<std::int64_t>::max()).value();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = rows;
    state.ResumeTiming();
    auto frame = corvane::core::frame::fold_rows(std::move(copy), "You are a helpful agent.", "agent-self");
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations() * kWindowRows);
}

void BM_read_between_20k_anchor(benchmark::State& state) {
  auto reader = events::EventReader::open(window_log()).value();
  for (auto _ : state) {
    auto rows = reader.read_between(0, std::numeric_limits<std::int64_t>::max());
    if (!rows || rows->size() != static_cast<std::size_t>(kWindowRows)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kWindowRows);
}

// Tool arguments as agents write them: paths, numbers, a multi-line command with quotes and tabs, a list
// of edits with non-ASCII text.
const nlohmann::json& sample_args() {
  static const nlohmann::json v = [] {
    nlohmann::json edits = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) {
      edits.push_back({{"old_string", "int x = " + std::to_string(i) + ";\n\t\"quoted\" caf\u00e9"},
                       {"new_string", "int y = " + std::to_string(i * 3) + "; // \u2014 changed"},
                       {"replace_all", i % 2 == 0},
                       {"line", i * 17},
                       {"weight", i * 0.25}});
    }
    return nlohmann::json{{"path", "src/core/frame.cpp"}, {"edits", edits}, {"command", "ls -la\n\tgrep \"x\""}};
  }();
  return v;
}

// A resumable session log of 100,000 rows: the turns above, where every turn's injected-context row is
// replaced in rotation by a design upsert, an operator's design edit, a context-usage update, a parked
// escalation and the ruling on it; the log starts with run.started and holds one compaction near its end.
constexpr std::int64_t kResumeRows = 100000;

events::EventPayload resume_extra(std::int64_t turn, std::int64_t first_seq) {
  namespace pl = events::payload;
  const std::string node_id = "n" + std::to_string(turn % 50);
  switch (turn % 5) {
    case 0: {
      events::DesignNode n;
      n.id = events::DesignNodeId{corvane::CompactString(node_id)};
      n.parent = events::DesignNodeId{corvane::CompactString("root")};
      n.kind = events::DesignNodeKind::Feature;
      n.title = "Feature " + node_id;
      n.body = std::string(200, 'b');
      return {pl::DesignNodeUpserted{std::move(n)}};
    }
    case 1:
      return {pl::DesignNodeEdited{events::DesignNodeId{corvane::CompactString(node_id)}, "edited", std::nullopt}};
    case 2:
      return {pl::SessionContextUsageUpdated{static_cast<std::uint32_t>(turn)}};
    case 3:
      return {pl::EscalationParked{{events::HumanEscalation::AgentEscalation{"need a decision"}}, 1, first_seq + 3}};
    default:
      return {pl::RulingApplied{events::Ruling{first_seq - 10 + 6, std::nullopt,
                                               events::RulerProvenance{events::RulerProvenance::Operator{}},
                                               events::RulingResolution{}, "go", 1}}};
  }
}

const fs::path& resume_log() {
  static fs::path db = [] {
    fs::path p = workspace().root / "task-resume" / "events.db";
    fs::create_directories(p.parent_path());
    auto conn = events::sqlite::Connection::open(p, events::sqlite::OPEN_READWRITE | events::sqlite::OPEN_CREATE, 5000)
                    .value();
    (void)conn.exec("PRAGMA journal_mode = WAL;");
    (void)events::schema::ensure_schema(conn);
    (void)conn.exec("BEGIN");
    auto ins = conn.prepare("INSERT INTO events (seq, kind, payload, idempotency_key, actor_id, created_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                   .value();
    std::uint8_t key[16] = {};
    for (std::int64_t first = 1; first <= kResumeRows; first += 10) {
      const std::int64_t turn = first / 10;
      auto payloads = turn_payloads(first);
      payloads[6] = resume_extra(turn, first);
      if (first == 1) payloads[0] = {events::payload::RunStarted{corvane::ids::new_uuid_v7()}};
      if (turn == 9000) payloads[9] = {events::payload::Compaction{{}, "handoff", std::nullopt, "## Head"}};
      for (std::int64_t i = 0; i < 10; ++i) {
        const std::int64_t seq = first + i;
        std::memcpy(key, &seq, sizeof seq);
        const auto& payload = payloads[static_cast<std::size_t>(i)];
        const std::string text = stored(payload);
        const char* actor = i == 8 ? "agent-leader" : (i == 6 && turn % 5 == 1) ? "operator" : "agent-self";
        (void)ins.bind_int64(1, seq);
        (void)ins.bind_text(2, payload.kind());
        (void)ins.bind_text(3, text);
        (void)ins.bind_blob(4, std::span<const std::uint8_t>(key, 16));
        (void)ins.bind_text(5, actor);
        (void)ins.bind_int64(6, 1'767'225'600'000'000 + seq * 1000);
        (void)ins.run_no_rows();
        ins.reset();
      }
    }
    (void)conn.exec("COMMIT");
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    return p;
  }();
  return db;
}

class BenchPort final : public corvane::core::ModelPort {
 public:
  void clear_turn_binding() override {}
  void set_session_binding(std::optional<corvane::settings::ModelBinding>) override {}
  std::optional<corvane::settings::ModelBinding> session_binding() const override { return std::nullopt; }
  bool is_role_binding_committed(std::string_view) const override { return false; }
  std::optional<corvane::settings::ModelBinding> role_binding() const override { return std::nullopt; }
  void report_context_usage(std::uint32_t, std::uint32_t) override {}
  std::uint32_t context_window() const override { return 200000; }
};

void BM_recover_session_state_100k(benchmark::State& state) {
  corvane::core::Session session;
  session.reader = std::make_shared<corvane::core::LockedReader>(events::EventReader::open(resume_log()).value());
  session.model_port = std::make_shared<BenchPort>();
  session.own_actor = "agent-self";
  for (auto _ : state) {
    auto run = corvane::core::run::recover_session_state(session);
    if (!run) state.SkipWithError("recovery failed");
    benchmark::DoNotOptimize(run);
  }
  // Every parking is ruled in the turn after it.
  if (!session.open_escalations.empty()) state.SkipWithError("unexpected open escalations");
  state.SetItemsProcessed(state.iterations() * kResumeRows);
}

void BM_design_ledger_100k(benchmark::State& state) {
  auto reader = events::EventReader::open(resume_log()).value();
  for (auto _ : state) {
    auto ledger = corvane::core::design_guard::canvas_view(reader);
    if (!ledger || ledger->operator_changes.size() != 10) state.SkipWithError("ledger build failed");
    benchmark::DoNotOptimize(ledger);
  }
  state.SetItemsProcessed(state.iterations() * kResumeRows);
}

void BM_read_between_100k_anchor(benchmark::State& state) {
  auto reader = events::EventReader::open(resume_log()).value();
  for (auto _ : state) {
    auto rows = reader.read_between(0, std::numeric_limits<std::int64_t>::max());
    if (!rows || rows->size() != static_cast<std::size_t>(kResumeRows)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kResumeRows);
}

void BM_json_text_len(benchmark::State& state) {
  const auto& v = sample_args();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::core::frame::json_text_len(v));
  state.SetItemsProcessed(state.iterations());
}

void BM_write_compact_anchor(benchmark::State& state) {
  const auto& v = sample_args();
  for (auto _ : state) {
    std::string out;
    corvane::json::Writer(out).value(v);
    benchmark::DoNotOptimize(out.size());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_resolve_in_workspace);
BENCHMARK(BM_realpath_anchor);
BENCHMARK(BM_open_resolved);
BENCHMARK(BM_open_anchor);
BENCHMARK(BM_ingress_send_take);
BENCHMARK(BM_mutex_deque_anchor);
BENCHMARK(BM_read_between_20k_anchor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_project_log_20k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_fold_20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_text_len);
BENCHMARK(BM_read_between_100k_anchor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_recover_session_state_100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_design_ledger_100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_write_compact_anchor);

// Prints the usual table, then each figure beside its anchor.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string key = r.run_name.str();
      if (median || !from_median_.count(key)) ns_per_item_[key] = 1e9 / it->second.value;
      if (median) from_median_.insert(key);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    line("resolve, 6 levels, confined (target <= 3x)", "BM_resolve_in_workspace", "realpath(3)", "BM_realpath_anchor");
    line("open_resolved + close (target <= 2x)", "BM_open_resolved", "open(2) + close", "BM_open_anchor");
    line("ingress send + take, per input (target <= 2x)", "BM_ingress_send_take", "mutex + deque", "BM_mutex_deque_anchor");
    line("project 20,000-row window, per row (<= 1.5x)", "BM_project_log_20k/min_time:2.000", "read_between",
         "BM_read_between_20k_anchor/min_time:2.000");
    line("json_text_len of tool args (target <= 0.5x)", "BM_json_text_len", "write compact text", "BM_write_compact_anchor");
    line("recover at resume, 100,000 rows (<= 0.5x)", "BM_recover_session_state_100k/min_time:2.000", "read_between",
         "BM_read_between_100k_anchor/min_time:2.000");
    line("design ledger, 100,000 rows (<= 1.5x)", "BM_design_ledger_100k/min_time:2.000", "read_between",
         "BM_read_between_100k_anchor/min_time:2.000");
    line("session loop, no-op turn, per input", "BM_loop_noop_turn", "prompt.received append",
         "BM_prompt_append_anchor");
    line("streamed call, 10,000 deltas, per delta (<= 5x)", "BM_stream_deltas_10k", "string append",
         "BM_stream_deltas_string_anchor");
    line("gate + dispatch, per call (<= 1.5x)", "BM_gate_dispatch_call", "tool + two appends",
         "BM_tool_and_two_appends_anchor");
    {
      // The loop's own part: what it costs per input beyond the durable append every turn opening makes.
      const double own = ns_per_item_["BM_loop_noop_turn"] - ns_per_item_["BM_prompt_append_anchor"];
      const double anchor = ns_per_item_["BM_ingress_send_take"];
      std::printf("%-46s %10.0f ns   beside   %-20s %10.0f ns   (ratio %.2f)\n",
                  "loop overhead beyond the append (<= 3x)", own, "ingress send + take", anchor,
                  anchor > 0 ? own / anchor : 0.0);
    }
  }

 private:
  void line(const char* ours, const std::string& ours_key, const char* anchor, const std::string& anchor_key) {
    double a = ns_per_item_[ours_key], b = ns_per_item_[anchor_key];
    std::printf("%-46s %10.0f ns   beside   %-20s %10.0f ns   (ratio %.2f)\n", ours, a, anchor, b, b > 0 ? a / b : 0.0);
  }
  std::map<std::string, double> ns_per_item_;
  std::set<std::string> from_median_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// The session loop's own cost per input: prompts with a turn that does nothing, through the real
// ingress and the real turn opening (its `prompt.received` lands in an on-disk log).
#include <asio/io_context.hpp>

#include "base/async/runtime.h"
#include "core/session_loop.h"
#include "core/turn_steps.h"
#include "events/event_log.h"

namespace {

class NoopSteps final : public corvane::core::TurnSteps {
  using Step = std::expected<corvane::core::LoopStep, corvane::core::RunError>;
  static corvane::core::LoopStep cont() { return {corvane::core::LoopStep::Continue{}}; }

 public:
  asio::awaitable<std::expected<corvane::core::TurnFlow, corvane::core::RunError>> drive_turn(
      corvane::core::Session*, corvane::core::TurnParams, std::optional<corvane::async::CancellationToken>) override {
    co_return corvane::core::TurnFlow{corvane::core::TurnFlow::Completed{}};
  }
  asio::awaitable<Step> settle_pending_change(corvane::core::Session*, corvane::core::TurnParams) override {
    co_return cont();
  }
  asio::awaitable<Step> apply_binding_override(corvane::core::Session*, corvane::core::TurnParams) override {
    co_return cont();
  }
  asio::awaitable<std::expected<corvane::core::BindingChangeOutcome, corvane::core::RunError>> activate_binding_change(
      corvane::core::Session*, corvane::core::TurnParams, std::optional<corvane::settings::ModelBinding>,
      std::optional<corvane::settings::ModelBinding>) override {
    co_return corvane::core::BindingChangeOutcome{corvane::core::BindingChangeOutcome::Activated{}};
  }
  asio::awaitable<Step> compact_for_binding_change(corvane::core::Session*, corvane::core::TurnParams,
                                                   std::optional<corvane::settings::ModelBinding>) override {
    co_return cont();
  }
  asio::awaitable<std::expected<void, corvane::core::RunError>> compact(corvane::core::Session*, std::string) override {
    co_return std::expected<void, corvane::core::RunError>{};
  }
  asio::awaitable<Step> apply_ruling(corvane::core::Session*, corvane::core::TurnParams,
                                     corvane::core::IngressInput) override {
    co_return cont();
  }
  asio::awaitable<std::expected<corvane::core::SessionExit, corvane::core::RunError>> end_run(
      corvane::core::Session*, corvane::Uuid, corvane::events::RunOutcome) override {
    co_return corvane::core::SessionExit{corvane::core::SessionExit::Completed{}};
  }
  asio::awaitable<std::expected<std::optional<corvane::core::TurnFlow>, corvane::core::RunError>> run_tool_round(
      corvane::core::Session*, corvane::core::TurnParams, std::vector<corvane::router::ToolCall>,
      std::optional<corvane::async::CancellationToken>) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<void, corvane::core::RunError>> record_model_binding_change(
      corvane::core::Session*, std::optional<corvane::settings::ModelBinding>, std::uint32_t) override {
    co_return std::expected<void, corvane::core::RunError>{};
  }
  asio::awaitable<std::expected<void, corvane::core::RunError>> report_deferred_usage(corvane::core::Session*) override {
    co_return std::expected<void, corvane::core::RunError>{};
  }
  asio::awaitable<std::expected<corvane::core::ToolFlow, corvane::core::RunError>> file_escalation(
      corvane::core::Session*, corvane::events::HumanEscalation, std::int64_t, std::optional<corvane::async::CancellationToken>,
      std::optional<corvane::events::ApprovalFloor>) override {
    co_return corvane::core::ToolFlow{corvane::core::ToolFlow::Continue{}};
  }
};

// A session writing to a fresh on-disk task log; false (and the benchmark skipped) when it cannot open.
bool open_bench_session(benchmark::State& state, corvane::core::Session& session,
                        const std::shared_ptr<corvane::Clock>& clock) {
  const auto task = corvane::ids::new_uuid_v7();
  const fs::path dir = workspace().root / ("task-" + task.to_string());
  fs::create_directories(dir);
  auto log = corvane::events::EventLog::open(dir / "events.db", corvane::events::EventScope::task(task), clock);
  if (!log) {
    state.SkipWithError("cannot open the log");
    return false;
  }
  session.log_writer.emplace(std::move(*log).into_writer());
  session.own_actor = "bench";
  session.clock = clock;
  return true;
}

void BM_loop_noop_turn(benchmark::State& state) {
  auto clock = corvane::Clock::system();
  corvane::core::Session session;
  if (!open_bench_session(state, session, clock)) return;
  NoopSteps steps;
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, ingress] = corvane::core::SessionIngress::make(clock);
    for (int i = 0; i < kInputs; ++i) {
      auto in = make_input(*clock, i);
      auto [reply_tx, reply_rx] = corvane::async::oneshot<corvane::core::TurnReply>();
      in.reply = std::move(reply_tx);  // one turn per input: inputs with senders never merge
      (void)tx.try_send(std::move(in));
    }
    { auto closing = std::move(tx); }
    state.ResumeTiming();
    corvane::core::LoopArgs args{&session, &ingress, &steps, corvane::core::TurnParams{}, std::nullopt, std::nullopt};
    auto holder = std::make_shared<corvane::core::LoopArgs>(std::move(args));
    corvane::async::spawn(io.get_executor(), "bench_loop", [holder]() -> asio::awaitable<void> {
      auto loop = corvane::core::run::session_loop(std::move(*holder));
      auto end = co_await std::move(loop);
      benchmark::DoNotOptimize(end);
    });
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kInputs);
}

}  // namespace

// What every turn opening must do whatever the loop around it: the same `prompt.received` appended
// through the same kind of writer, one after another. The loop's own overhead is the difference.
void BM_prompt_append_anchor(benchmark::State& state) {
  auto clock = corvane::Clock::system();
  corvane::core::Session session;
  if (!open_bench_session(state, session, clock)) return;
  asio::io_context io;
  const corvane::events::PromptSource source{corvane::events::PromptSource::Operator{"desktop"}};
  bool failed = false;
  for (auto _ : state) {
    corvane::async::spawn(io.get_executor(), "bench_append", [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kInputs; ++i) {
        corvane::events::payload::PromptReceived prompt{source, "p", {std::to_string(i)},
                                                        corvane::clock::micros_since_epoch_saturating(clock->now_system())};
        auto append = session.append_event(corvane::events::EventPayload{std::move(prompt)});
        failed |= !(co_await std::move(append)).has_value();
      }
    });
    io.restart();
    io.run();
  }
  if (failed) state.SkipWithError("an append failed");
  state.SetItemsProcessed(state.iterations() * kInputs);
}

BENCHMARK(BM_loop_noop_turn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_prompt_append_anchor)->Unit(benchmark::kMicrosecond);

// One streamed call of 10,000 deltas (thinking, then text) through the whole per-item path: the tokens
// and the liveness window, the observer's delta calls, the block growth, and the log at its three
// appends (the thinking block, the text block, the usage). Anchor: appending the same deltas to a string.
namespace {

constexpr int kDeltas = 10'000;

// Hands out a stream filled before the timed part of each iteration.
class DeltaPort final : public corvane::core::ModelPort {
 public:
  void clear_turn_binding() override {}
  void set_session_binding(std::optional<corvane::settings::ModelBinding>) override {}
  std::optional<corvane::settings::ModelBinding> session_binding() const override { return std::nullopt; }
  bool is_role_binding_committed(std::string_view) const override { return false; }
  std::optional<corvane::settings::ModelBinding> role_binding() const override { return std::nullopt; }
  void report_context_usage(std::uint32_t, std::uint32_t) override {}
  std::uint32_t context_window() const override { return 200000; }

  void fill() {
    using corvane::router::StreamItem;
    auto [tx, rx] = corvane::async::unbounded_channel<corvane::router::ChatStreamEntry>();
    for (int i = 0; i < kDeltas; ++i) {
      if (i < kDeltas / 2)
        (void)tx.try_send(StreamItem{StreamItem::Thinking{"thinking a little ", false}});
      else
        (void)tx.try_send(StreamItem{StreamItem::Text{"answer words "}});
    }
    StreamItem::Usage usage;
    usage.prompt_tokens = 1000;
    usage.completion_tokens = 100;
    (void)tx.try_send(StreamItem{usage});
    (void)tx.try_send(StreamItem{StreamItem::Finish{}});
    next_.emplace(std::move(rx), corvane::async::CancellationToken{}, corvane::async::SemaphorePermit{});
  }
  asio::awaitable<std::expected<corvane::router::ChatStream, corvane::router::RouterError>> stream_turn(
      corvane::router::ChatRequest) override {
    auto stream = std::move(*next_);
    next_.reset();
    co_return stream;
  }

 private:
  std::optional<corvane::router::ChatStream> next_;
};

// Takes the deltas as the interface would (not at all), and the seqs of the appended blocks.
class SeqObserver final : public corvane::core::SessionObserver {
 public:
  std::vector<std::int64_t> seqs;
  void thinking_delta(std::string_view, bool) override {}
  void text_delta(std::string_view) override {}
  void turn_begins() override {}
  void turn_ended() override {}
  void waiting() override {}
  void thinking_appended(std::int64_t seq) override { seqs.push_back(seq); }
  void text_appended(std::int64_t seq) override { seqs.push_back(seq); }
};

void BM_stream_deltas_10k(benchmark::State& state) {
  auto clock = corvane::Clock::system();
  corvane::core::Session session;
  if (!open_bench_session(state, session, clock)) return;
  auto port = std::make_shared<DeltaPort>();
  auto observer = std::make_shared<SeqObserver>();
  session.model_port = port;
  session.with_observer(observer);
  session.liveness_window = std::chrono::seconds(300);
  asio::io_context io;
  bool wrong = false;
  for (auto _ : state) {
    state.PauseTiming();
    port->fill();
    state.ResumeTiming();
    corvane::async::spawn(io.get_executor(), "bench_stream", [&]() -> asio::awaitable<void> {
      corvane::router::ChatRequest request;
      auto call = corvane::core::run::stream_model_turn(std::move(request), &session, corvane::async::CancellationToken{},
                                                       nullptr, corvane::async::CancellationToken{}, {3, 3});
      auto outcome = co_await std::move(call);
      wrong |= !outcome || !outcome->is<corvane::core::StreamOutcome::Reply>();
    });
    io.restart();
    io.run();
  }
  // Three appends per call: the thinking block, the text block right after it, then the usage.
  const auto& seqs = observer->seqs;
  wrong |= seqs.size() != 2 * static_cast<std::size_t>(state.iterations());
  for (std::size_t i = 0; !wrong && i + 1 < seqs.size(); ++i) wrong |= seqs[i + 1] - seqs[i] != (i % 2 == 0 ? 1 : 2);
  if (wrong) state.SkipWithError("the call did not answer with three appends");
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

void BM_stream_deltas_string_anchor(benchmark::State& state) {
  for (auto _ : state) {
    std::string thinking, text;
    for (int i = 0; i < kDeltas; ++i) {
      if (i < kDeltas / 2)
        thinking += std::string("thinking a little ");
      else
        text += std::string("answer words ");
    }
    benchmark::DoNotOptimize(thinking);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

}  // namespace

BENCHMARK(BM_stream_deltas_10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stream_deltas_string_anchor)->Unit(benchmark::kMillisecond);

// One admitted call through the gate and the dispatch (no hooks, a gate that allows, a tool that answers
// at once): its row, the gate, the tool on its own task, the result. Anchor: the same tool awaited
// directly beside the two appends every call makes (the call's row and its result).
namespace {

class InstantTools final : public corvane::core::ToolSet {
 public:
  std::vector<corvane::core::ToolDefinition> definitions(std::span<const std::string>) const override { return {}; }
  bool exposes(std::string_view) const override { return true; }
  std::optional<corvane::core::McpToolDescription> mcp_tool(std::string_view) const override { return std::nullopt; }
  corvane::core::GateSubject gate_subject(std::string_view, const nlohmann::json&) const override {
    return corvane::core::GateSubject{corvane::core::GateSubject::ReadPaths{{"a.txt"}}};
  }
  asio::awaitable<corvane::core::ToolResult> call(std::string_view, nlohmann::json, const corvane::core::ToolContext&,
                                                  corvane::async::CancellationToken) const override {
    co_return corvane::core::ToolOutput::inline_text("file contents");
  }
  std::optional<std::chrono::milliseconds> own_timeout(std::string_view, const nlohmann::json&) const override {
    return std::nullopt;
  }
};

class AllowGate final : public corvane::core::ApprovalGate {
 public:
  asio::awaitable<corvane::core::GateDecision> check(std::string_view, const corvane::core::GateSubject&,
                                                     const nlohmann::json&, const corvane::core::ToolContext&,
                                                     corvane::core::TranscriptSource) const override {
    co_return corvane::core::GateDecision{corvane::core::GateDecision::Allow{}};
  }
  asio::awaitable<corvane::core::GateDecision> recheck(std::string_view, const corvane::core::GateSubject&,
                                                       const nlohmann::json&, const corvane::core::ToolContext&,
                                                       corvane::core::TranscriptSource,
                                                       corvane::core::RulingBasis) const override {
    co_return corvane::core::GateDecision{corvane::core::GateDecision::Allow{}};
  }
};

constexpr int kCalls = 200;

void BM_gate_dispatch_call(benchmark::State& state) {
  auto clock = corvane::Clock::system();
  corvane::core::Session session;
  if (!open_bench_session(state, session, clock)) return;
  session.tool_set = std::make_shared<InstantTools>();
  session.gate = std::make_shared<AllowGate>();
  NoopSteps steps;
  asio::io_context io;
  bool wrong = false;
  for (auto _ : state) {
    corvane::async::spawn(io.get_executor(), "bench_gate", [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) {
        corvane::router::ToolCall call{"c" + std::to_string(i), "Read", nlohmann::json{{"path", "a.txt"}}};
        auto op = corvane::core::run::gate_tool_call(&session, std::move(call), corvane::async::CancellationToken{},
                                                     corvane::async::CancellationToken{}, &steps);
        auto flow = co_await std::move(op);
        wrong |= !flow || !flow->is<corvane::core::ToolFlow::Continue>();
      }
    });
    io.restart();
    io.run();
  }
  if (wrong) state.SkipWithError("a call did not continue");
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_tool_and_two_appends_anchor(benchmark::State& state) {
  auto clock = corvane::Clock::system();
  corvane::core::Session session;
  if (!open_bench_session(state, session, clock)) return;
  InstantTools tools;
  asio::io_context io;
  bool wrong = false;
  for (auto _ : state) {
    corvane::async::spawn(io.get_executor(), "bench_anchor", [&]() -> asio::awaitable<void> {
      const corvane::core::ToolContext ctx;
      for (int i = 0; i < kCalls; ++i) {
        corvane::events::payload::ToolUseAppended use{corvane::CompactString("Read"),
                                                      corvane::CompactString("c" + std::to_string(i)),
                                                      nlohmann::json{{"path", "a.txt"}}};
        auto row = session.append_event(corvane::events::EventPayload{std::move(use)});
        auto seq = co_await std::move(row);
        auto run = tools.call("Read", nlohmann::json{{"path", "a.txt"}}, ctx, corvane::async::CancellationToken{});
        auto out = co_await std::move(run);
        corvane::events::payload::ToolResultAppended result{
            seq.value_or(0), std::get<corvane::core::ToolBody::Inline>(out->body.value).text,
            corvane::events::ToolStatus{corvane::events::ToolStatus::Ok{}}};
        auto append = session.append_event(corvane::events::EventPayload{std::move(result)});
        wrong |= !seq || !(co_await std::move(append)).has_value();
      }
    });
    io.restart();
    io.run();
  }
  if (wrong) state.SkipWithError("an append failed");
  state.SetItemsProcessed(state.iterations() * kCalls);
}

}  // namespace

BENCHMARK(BM_gate_dispatch_call)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tool_and_two_appends_anchor)->Unit(benchmark::kMillisecond);
