// The coordinator registry's lookups beside plain std::unordered_map anchors measured in the same run:
//  - a live session by handle (state lock + live map), beside one find of the same handle;
//  - the fence verdict of a session three parents deep among 1,000 sessions (state lock, archive walk,
//    covering chain, decisions and holds), beside finds of the same four handles;
//  - the summaries of 10,000 sessions, beside a copy of a vector holding the same descriptors;
//  - a delivery to a live session among 1,000 (state lock, lookup, fence admission, ingress send), awaited
//    from a coroutine and in its plain-thread form, beside a raw send on a session ingress of the same input;
//  - ensure_orchestrator on a project whose Orchestrator is live (index entry, lock, fault and fence checks,
//    the standing lookup), beside project_view of the same project (index entry, lock, fence verdict);
//  - the part of pause_scope(Global) under the lock over 2,000 live sessions (fence, turn interrupts, stop
//    tokens, owed wakes, snapshot), beside one loop over the 2,000 entries copying each handle and stop token.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/runtime.h"
#include "base/clock.h"
#include "core/ingress.h"
#include "runtime/assembly_launcher.h"
#include "runtime/project_index.h"
#include "runtime/standard_coordinator_registry.h"

namespace {

using namespace corvane;
using namespace corvane::runtime;

SessionDescriptor make_descriptor(const std::string& handle, const Uuid& project, std::optional<std::string> parent,
                                  std::optional<std::string> workflow) {
  SessionDescriptor d;
  d.title = handle;
  d.handle = AgentHandle(handle);
  d.project = project;
  if (parent) d.parent = AgentHandle(*parent);
  if (workflow) d.workflow = CompactString(*workflow);
  d.agent_type = events::AgentType(events::AgentType::Implementer);
  return d;
}

std::string handle_of(int i) { return "implementer-" + ids::new_uuid_v7().to_string() + "-" + std::to_string(i); }

// 1,000 sessions in chains of four: a root with a workflow, then three generations beneath it. Every
// fourth session (the deepest) is a verdict target; half the chains live, half dormant. The fence holds a
// project pause and a hold elsewhere and an archive marker of another team, so no verdict takes a shortcut.
struct Fixture {
  std::vector<std::shared_ptr<core::SessionIngress>> ingresses;
  std::shared_ptr<StandardCoordinatorRegistry> registry;
  std::vector<std::string> handles;                 // every session
  std::vector<std::array<std::string, 4>> chains;   // leaf, parent, grandparent, root
  std::unordered_map<std::string, SessionDescriptor> anchor;

  explicit Fixture(int sessions, bool fenced = true) {
    registry = StandardCoordinatorRegistry::make(nullptr, "/nonexistent", {}, {}, {}, {});
    const Uuid project = ids::new_uuid_v7();
    const Uuid other = ids::new_uuid_v7();
    auto clock = std::make_shared<ManualClock>();
    registry->locked([&](RegistryState& s) {
      for (int c = 0; c < sessions / 4; ++c) {
        std::array<std::string, 4> chain;
        for (int g = 3; g >= 0; --g) {
          chain[g] = handle_of(c * 4 + g);
          auto d = make_descriptor(chain[g], project, g == 3 ? std::nullopt : std::optional(chain[g + 1]),
                                   g == 3 ? std::optional<std::string>("wf-" + std::to_string(c)) : std::nullopt);
          anchor.emplace(chain[g], d);
          handles.push_back(chain[g]);
          if (c % 2 == 0) {
            auto [tx, ingress] = core::SessionIngress::make(clock);
            LiveEntry e{{}, std::move(d), std::move(tx), {}, {}, ingress.wake(), {}, {}, ingress.turn_interrupt(),
                        std::nullopt};
            ingresses.push_back(std::make_shared<core::SessionIngress>(std::move(ingress)));
            s.live.emplace(AgentHandle(chain[g]), std::move(e));
          } else {
            s.dormant.emplace(AgentHandle(chain[g]), DormantEntry{std::move(d), {}, ids::new_uuid_v7()});
          }
        }
        chains.push_back(chain);
      }
      if (!fenced) return;
      StandardCoordinatorRegistry::fence_record_pause(s, PauseScope::project(other));
      s.holds.insert_or_assign(PauseScope::workflow("elsewhere", other), core::PauseReason{core::PauseReason::OutOfCredits{}});
      s.archive_markers.insert(AgentHandle("archived-team-root"));
    });
  }
};

Fixture& fixture_1000() {
  static Fixture f(1000);
  return f;
}

void BM_live_lookup(benchmark::State& state) {
  Fixture& f = fixture_1000();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& h = f.handles[i++ % f.handles.size()];
    bool live = f.registry->locked([&](RegistryState& s) { return s.live.find(std::string_view(h)) != s.live.end(); });
    benchmark::DoNotOptimize(live);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_unordered_map_find_anchor(benchmark::State& state) {
  Fixture& f = fixture_1000();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& h = f.handles[i++ % f.handles.size()];
    bool found = f.anchor.find(h) != f.anchor.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_fence_verdict_three_deep(benchmark::State& state) {
  Fixture& f = fixture_1000();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& leaf = f.chains[i++ % f.chains.size()][0];
    bool open = f.registry->session_gate_open(leaf);
    benchmark::DoNotOptimize(open);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_four_finds_anchor(benchmark::State& state) {
  Fixture& f = fixture_1000();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& chain = f.chains[i++ % f.chains.size()];
    std::size_t found = 0;
    for (const std::string& h : chain) found += f.anchor.find(h) != f.anchor.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

Fixture& fixture_10000() {
  static Fixture f(10000);
  return f;
}

void BM_agent_summaries_10000(benchmark::State& state) {
  Fixture& f = fixture_10000();
  for (auto _ : state) {
    auto all = f.registry->agent_summaries();
    benchmark::DoNotOptimize(all.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_vector_copy_10000_anchor(benchmark::State& state) {
  Fixture& f = fixture_10000();
  std::vector<SessionDescriptor> source;
  for (const auto& [h, d] : f.anchor) source.push_back(d);
  for (auto _ : state) {
    std::vector<SessionDescriptor> copy = source;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Every benchmark of a send drains the receiving ingress after the same number of inputs, so the queue
// stays short (a long queue would make the allocator hand pages back and fault them in again on every
// batch) and both sides pay the same drain.
constexpr std::size_t kDrainEvery = 64;

struct DeliveryTarget {
  std::string handle;
  std::shared_ptr<core::SessionIngress> ingress;
};

DeliveryTarget live_target(Fixture& f) {
  // The leaf of the first chain, which is live: its verdict walks three parents. Its ingress is the fourth
  // the fixture made (roots first).
  return {f.chains[0][0], f.ingresses[3]};
}

const events::PromptSource& bench_source() {
  static const events::PromptSource s{events::PromptSource::Agent{CompactString("leader-bench"), events::AgentRole::Leader}};
  return s;
}

// The same 1,000 sessions with nothing paused, held or archived: the common case of a delivery.
Fixture& open_fixture_1000() {
  static Fixture f(1000, false);
  return f;
}

Fixture& delivery_fixture(const benchmark::State& state) { return state.range(0) ? fixture_1000() : open_fixture_1000(); }

void BM_deliver_live_awaited(benchmark::State& state) {
  Fixture& f = delivery_fixture(state);
  DeliveryTarget t = live_target(f);
  auto clock = std::make_shared<ManualClock>();
  const AgentHandle handle(t.handle);
  std::size_t failed = 0;
  asio::io_context io;
  for (auto _ : state) {
    // One coroutine per batch: the figure is the awaited delivery, not the start of a coroutine.
    async::spawn(io.get_executor(), "bench-deliver", [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < kDrainEvery; ++i) {
        auto op = f.registry->deliver(handle, core::IngressInput::prompt(*clock, bench_source(), "work", {}));
        auto r = co_await std::move(op);
        failed += !r;
      }
    });
    io.restart();
    io.run();
    t.ingress->stash_at_park();
  }
  if (failed) state.SkipWithError("a delivery failed");
  state.SetItemsProcessed(state.iterations() * kDrainEvery);
}

void BM_deliver_live_now(benchmark::State& state) {
  Fixture& f = delivery_fixture(state);
  DeliveryTarget t = live_target(f);
  auto clock = std::make_shared<ManualClock>();
  std::size_t n = 0, failed = 0;
  for (auto _ : state) {
    auto r = f.registry->deliver_now(t.handle, core::IngressInput::prompt(*clock, bench_source(), "work", {}));
    failed += !r;
    if (++n % kDrainEvery == 0) t.ingress->stash_at_park();
  }
  if (failed) state.SkipWithError("a delivery failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_ingress_send_anchor(benchmark::State& state) {
  Fixture& f = open_fixture_1000();
  DeliveryTarget t = live_target(f);
  auto clock = std::make_shared<ManualClock>();
  auto sender = f.registry->live_ingress_sender(t.handle);
  std::size_t n = 0, failed = 0;
  for (auto _ : state) {
    auto r = sender->try_send(core::IngressInput::prompt(*clock, bench_source(), "work", {}));
    failed += !r;
    if (++n % kDrainEvery == 0) t.ingress->stash_at_park();
  }
  if (failed) state.SkipWithError("a send failed");
  state.SetItemsProcessed(state.iterations());
}

// A registry over a file-backed index with one project whose Orchestrator was stood up through a launcher
// that keeps the engine's ingress, so the Orchestrator stays live and reading.
struct KeepingLauncher final : AssemblyLauncher {
  std::vector<core::SessionIngress> kept;
  LaunchedAssembly launch(AssemblyLaunch, core::SessionIngress ingress) override {
    kept.push_back(std::move(ingress));
    return {};
  }
};

struct ProjectFixture {
  std::filesystem::path dir;
  std::shared_ptr<StandardCoordinatorRegistry> registry;
  Uuid project;
  bool ok = false;

  ProjectFixture() {
    char tmpl[] = "/tmp/corvane-bench-projects-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    auto index = FileProjectIndex::load(dir / "projects.json", Clock::system());
    if (!index) return;
    auto opened = (*index)->create(dir / "alpha", "alpha");
    if (!opened) return;
    project = opened->entry.id;
    registry = StandardCoordinatorRegistry::make(*index, dir / "data", {}, {}, {}, {});
    registry->set_assembly_launcher(std::make_shared<KeepingLauncher>());
    ok = registry->ensure_orchestrator(project).has_value();
  }
  ~ProjectFixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

ProjectFixture& project_fixture() {
  static ProjectFixture f;
  return f;
}

void BM_ensure_orchestrator_live(benchmark::State& state) {
  ProjectFixture& f = project_fixture();
  if (!f.ok) return state.SkipWithError("the fixture's project could not be set up");
  for (auto _ : state) {
    auto h = f.registry->ensure_orchestrator(f.project);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_project_view_anchor(benchmark::State& state) {
  ProjectFixture& f = project_fixture();
  if (!f.ok) return state.SkipWithError("the fixture's project could not be set up");
  for (auto _ : state) {
    auto v = f.registry->project_view(f.project);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// 2,000 live sessions of one project, and a plain copy of the same entries for the anchor.
struct PauseFixture {
  std::vector<std::shared_ptr<core::SessionIngress>> ingresses;
  std::shared_ptr<StandardCoordinatorRegistry> registry =
      StandardCoordinatorRegistry::make(nullptr, "/nonexistent", {}, {}, {}, {});
  HandleMap<LiveEntry> plain;

  PauseFixture() {
    const Uuid project = ids::new_uuid_v7();
    auto clock = std::make_shared<ManualClock>();
    registry->locked([&](RegistryState& s) {
      for (int i = 0; i < 2000; ++i) {
        const std::string h = handle_of(i);
        auto [tx, ingress] = core::SessionIngress::make(clock);
        LiveEntry e{{}, make_descriptor(h, project, std::nullopt, std::nullopt), std::move(tx), {}, {}, ingress.wake(),
                    {}, {}, ingress.turn_interrupt(), std::nullopt};
        ingresses.push_back(std::make_shared<core::SessionIngress>(std::move(ingress)));
        plain.emplace(AgentHandle(h), e);
        s.live.emplace(AgentHandle(h), std::move(e));
      }
    });
  }
};

PauseFixture& pause_fixture() {
  static PauseFixture f;
  return f;
}

void BM_pause_global_locked_2000(benchmark::State& state) {
  PauseFixture& f = pause_fixture();
  const PauseScope global = PauseScope::global();
  const core::PauseReason reason{core::PauseReason::Budget{true, 2, 1}};
  for (auto _ : state) {
    auto effects = f.registry->locked([&](RegistryState& s) { return f.registry->apply_pause(s, global, reason); });
    benchmark::DoNotOptimize(effects);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_loop_2000_entries_anchor(benchmark::State& state) {
  PauseFixture& f = pause_fixture();
  for (auto _ : state) {
    std::vector<std::pair<AgentHandle, async::CancellationToken>> out;
    for (const auto& [h, e] : f.plain) out.emplace_back(h, e.stop);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_live_lookup);
BENCHMARK(BM_unordered_map_find_anchor);
BENCHMARK(BM_fence_verdict_three_deep);
BENCHMARK(BM_four_finds_anchor);
BENCHMARK(BM_agent_summaries_10000);
BENCHMARK(BM_vector_copy_10000_anchor);
// Argument 0: an open fence; 1: a fence holding a pause, a hold and an archive marker elsewhere, so the
// admission walks the target's parents and looks every scope of its chain up.
BENCHMARK(BM_deliver_live_awaited)->Arg(0)->Arg(1);
BENCHMARK(BM_deliver_live_now)->Arg(0)->Arg(1);
BENCHMARK(BM_ingress_send_anchor);
BENCHMARK(BM_ensure_orchestrator_live);
BENCHMARK(BM_project_view_anchor);
BENCHMARK(BM_pause_global_locked_2000);
BENCHMARK(BM_loop_2000_entries_anchor);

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
    line("live session by handle, locked (target <= 3x)", "BM_live_lookup", "unordered_map find", "BM_unordered_map_find_anchor");
    line("fence verdict, 3 parents deep (target <= 6x)", "BM_fence_verdict_three_deep", "4 unordered_map finds",
         "BM_four_finds_anchor");
    line("agent_summaries of 10,000 (target <= 2x)", "BM_agent_summaries_10000", "vector copy of 10,000",
         "BM_vector_copy_10000_anchor");
    line("deliver to a live session, awaited (target <= 3x)", "BM_deliver_live_awaited/0", "raw ingress send",
         "BM_ingress_send_anchor");
    line("deliver, plain thread (target <= 3x)", "BM_deliver_live_now/0", "raw ingress send", "BM_ingress_send_anchor");
    line("deliver awaited, loaded fence (no target)", "BM_deliver_live_awaited/1", "raw ingress send",
         "BM_ingress_send_anchor");
    line("deliver, plain thread, loaded fence (no target)", "BM_deliver_live_now/1", "raw ingress send",
         "BM_ingress_send_anchor");
    line("ensure_orchestrator, live (target <= 2x)", "BM_ensure_orchestrator_live", "project_view",
         "BM_project_view_anchor");
    line("pause_scope(Global) under the lock, 2,000 live (target <= 3x)", "BM_pause_global_locked_2000",
         "loop over 2,000 entries", "BM_loop_2000_entries_anchor");
  }

 private:
  void line(const char* ours, const std::string& ours_key, const char* anchor, const std::string& anchor_key) {
    double a = ns_per_item_[ours_key], b = ns_per_item_[anchor_key];
    std::printf("%-48s %10.0f ns   beside   %-22s %10.0f ns   (ratio %.2f)\n", ours, a, anchor, b, b > 0 ? a / b : 0.0);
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
