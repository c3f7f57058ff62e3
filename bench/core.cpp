// The agent core's edges beside anchors measured in the same run:
//  - resolving an existing file six folders deep inside a workspace root, beside realpath(3) of the
//    same path;
//  - open_resolved (openat2 beneath the held root, no links, type check) + close, beside open(2) +
//    close of the same file;
//  - a session input sent into the ingress and taken out again, beside a std::mutex + std::deque queue
//    moving the same inputs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ingress.h"
#include "core/path.h"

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

BENCHMARK(BM_resolve_in_workspace);
BENCHMARK(BM_realpath_anchor);
BENCHMARK(BM_open_resolved);
BENCHMARK(BM_open_anchor);
BENCHMARK(BM_ingress_send_take);
BENCHMARK(BM_mutex_deque_anchor);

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
