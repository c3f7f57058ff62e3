// A designer's log of 100,000 design events that leaves a design of 10,000 nodes: folding it, the roll-ups
// over the folded design and its content hash, beside BLAKE3 alone over the same JSON bytes that the
// content hash writes (the floor: the hash cannot be cheaper than hashing its own bytes), measured in the
// same run.
//
// The log: the design opened; a feature tree upserted node by node (1 root, 50 features, 400 tasks, 2,000
// aspects, 7,549 items); then edits, re-upserts, notes attached, edited and removed, ratifications, risk
// acknowledgements and reveals on random nodes, with 100 throw-away subtrees of three nodes upserted and
// removed again along the way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "events/design_document.h"
#include "events/event_payload.h"

namespace {

using namespace corvane;
using events::DesignNode;
using events::DesignNodeId;
using events::DesignNodeKind;
using events::EventPayload;

constexpr std::size_t kEvents = 100'000;
constexpr std::size_t kNodes = 10'000;

struct Log {
  std::vector<std::int64_t> seqs;
  std::vector<EventPayload> payloads;
};

class LogBuilder {
 public:
  Log build() {
    add(EventPayload{events::payload::DesignDocumentOpened{}});
    add_node(node("design", std::nullopt, DesignNodeKind::Design));
    for (int f = 0; f < 50; ++f) add_node(node(fid(f), "design", DesignNodeKind::Feature));
    for (int t = 0; t < 400; ++t) add_node(node(tid(t), fid(t / 8), DesignNodeKind::Task));
    for (int a = 0; a < 2000; ++a) add_node(node(aid(a), tid(a / 5), DesignNodeKind::Aspect));
    for (int i = 0; live_.size() < kNodes; ++i) {
      add_node(node(aid(i % 2000) + ".I" + std::to_string(i), aid(i % 2000), DesignNodeKind::Item));
    }

    int temp = 0;
    while (log_.payloads.size() < kEvents) {
      const std::size_t n = log_.payloads.size();
      if (n % 896 == 0 && temp < 100) {
        // A throw-away task with two aspects, removed by naming the task a while later.
        const std::string t = "scratch-task-" + std::to_string(temp++);
        add(upsert(node(t, fid(temp % 50), DesignNodeKind::Task)));
        add(upsert(node(t + "/aspect-1", t, DesignNodeKind::Aspect)));
        add(upsert(node(t + "/aspect-2", t, DesignNodeKind::Aspect)));
        pending_removal_.push_back(t);
        continue;
      }
      if (n % 896 == 448 && !pending_removal_.empty()) {
        add(EventPayload{events::payload::DesignNodeRemoved{DesignNodeId{pending_removal_.back()}, "scratch"}});
        pending_removal_.pop_back();
        continue;
      }
      add(random_edit());
    }
    return std::move(log_);
  }

 private:
  static std::string fid(int f) { return "F" + std::to_string(f); }
  static std::string tid(int t) { return fid(t / 8) + ".T" + std::to_string(t % 8); }
  static std::string aid(int a) { return tid(a / 5) + ".A" + std::to_string(a % 5); }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  const DesignNode& any_live() { return live_[static_cast<std::size_t>(pick(static_cast<int>(live_.size())))]; }

  DesignNode node(std::string id, std::optional<std::string> parent, DesignNodeKind kind) {
    DesignNode n;
    n.id = DesignNodeId{id};
    if (parent) n.parent = DesignNodeId{*parent};
    n.kind = kind;
    if (kind == DesignNodeKind::Aspect) n.facet = static_cast<events::DesignFacet>(pick(3));
    n.title = "Node " + id + " handles the \"" + std::to_string(pick(1000)) + "\" case";
    n.body = "Given a signed-in user with a cart, when they confirm payment, the order is placed and a receipt is "
             "mailed; step " + std::to_string(pick(100000)) + ".";
    const int p = pick(20);
    n.provenance = p == 0 ? events::DesignProvenance::NeedsYourCall
                   : p < 6 ? events::DesignProvenance::Assumed
                   : p < 12 ? events::DesignProvenance::SensibleDefault
                            : events::DesignProvenance::Stated;
    n.status = events::DesignNodeStatus::Draft;
    if (pick(2) == 0) n.why = "Keeps the flow short for returning users";
    if (pick(10) == 0) n.risk = events::Risk{"Gateway rate limits are unknown", pick(2) == 0, false};
    n.order = static_cast<std::uint32_t>(pick(16));
    return n;
  }

  void add(EventPayload p) {
    log_.seqs.push_back(static_cast<std::int64_t>(log_.payloads.size()) + 1);
    log_.payloads.push_back(std::move(p));
  }
  static EventPayload upsert(DesignNode n) { return EventPayload{events::payload::DesignNodeUpserted{std::move(n)}}; }
  void add_node(DesignNode n) {
    live_.push_back(n);
    add(upsert(std::move(n)));
  }

  EventPayload random_edit() {
    const DesignNode& target = any_live();
    const DesignNodeId id = target.id;
    const int k = pick(100);
    if (k < 20) {
      DesignNode n = node(std::string(id.value.view()), target.parent ? std::optional<std::string>(target.parent->value.str())
                                                                       : std::nullopt,
                          target.kind);
      return upsert(std::move(n));
    }
    if (k < 40) {
      return EventPayload{events::payload::DesignNodeEdited{
          id, pick(2) ? std::optional<std::string>("Edited title " + std::to_string(pick(50))) : std::nullopt,
          "Edited body " + std::to_string(pick(1000))}};
    }
    if (k < 60) {
      notes_.push_back({id, static_cast<std::int64_t>(log_.payloads.size()) + 1});
      return EventPayload{events::payload::DesignNoteAttached{id, "Check this against the refund policy first"}};
    }
    if (k < 68 && !notes_.empty()) {
      const auto& [nid, seq] = notes_[static_cast<std::size_t>(pick(static_cast<int>(notes_.size())))];
      return EventPayload{events::payload::DesignNoteEdited{nid, seq, "Refund policy checked"}};
    }
    if (k < 73 && !notes_.empty()) {
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(notes_.size())));
      auto [nid, seq] = notes_[at];
      notes_.erase(notes_.begin() + static_cast<std::ptrdiff_t>(at));
      return EventPayload{events::payload::DesignNoteRemoved{nid, seq}};
    }
    if (k < 85) return EventPayload{events::payload::DesignNodeRatified{id}};
    if (k < 90) return EventPayload{events::payload::DesignRiskAcknowledged{id}};
    return EventPayload{events::payload::DesignNodeRevealed{id}};
  }

  std::mt19937_64 rng_{20261216};
  Log log_;
  std::vector<DesignNode> live_;
  std::vector<std::pair<DesignNodeId, std::int64_t>> notes_;
  std::vector<std::string> pending_removal_;
};

const Log& the_log() {
  static const Log log = LogBuilder{}.build();
  return log;
}

events::DesignDocument fold() {
  const Log& log = the_log();
  events::DesignDocument doc;
  for (std::size_t i = 0; i < log.payloads.size(); ++i) doc.apply_event(log.seqs[i], log.payloads[i]);
  return doc;
}

const events::DesignDocument& folded() {
  static const events::DesignDocument doc = [] {
    events::DesignDocument d = fold();
    if (d.size() != kNodes) std::fprintf(stderr, "design has %zu nodes, expected %zu\n", d.size(), kNodes);
    return d;
  }();
  return doc;
}

const std::string& folded_bytes() {
  static const std::string bytes = [] {
    std::string out;
    folded().write_json(out);
    return out;
  }();
  return bytes;
}

void BM_fold(benchmark::State& state) {
  the_log();
  for (auto _ : state) {
    auto doc = fold();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["events"] = static_cast<double>(the_log().payloads.size());
  state.counters["nodes"] = static_cast<double>(folded().size());
}

void BM_rollups(benchmark::State& state) {
  const auto& doc = folded();
  for (auto _ : state) {
    auto r = doc.rollups();
    benchmark::DoNotOptimize(r);
  }
}

void BM_content_hash(benchmark::State& state) {
  const auto& doc = folded();
  for (auto _ : state) {
    auto d = doc.content_hash();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folded_bytes().size()));
}

void BM_fold_rollups_hash(benchmark::State& state) {
  the_log();
  for (auto _ : state) {
    auto doc = fold();
    auto r = doc.rollups();
    auto d = doc.content_hash();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(d);
  }
}

void BM_blake3_same_bytes_anchor(benchmark::State& state) {
  const std::string& bytes = folded_bytes();
  for (auto _ : state) {
    auto d = hash::blake3(bytes);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["json_bytes"] = static_cast<double>(bytes.size());
}

// Medians of five repetitions: the machine is shared, and a single run of a fold this long is noisy.
BENCHMARK(BM_fold)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_rollups)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_content_hash)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_fold_rollups_hash)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_blake3_same_bytes_anchor)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Prints the usual table, then our figures beside the anchor.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions, the median stands for the benchmark; otherwise its single run does.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string key = r.run_name.function_name;
      if (median || !from_median_.count(key)) ms_[key] = r.GetAdjustedRealTime();  // in the unit set: ms
      if (median) from_median_.insert(key);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double anchor = ms_["BM_blake3_same_bytes_anchor"];
    std::printf("\n%zu events -> %zu nodes, %zu JSON bytes\n", the_log().payloads.size(), folded().size(),
                folded_bytes().size());
    std::printf("%-28s %10s   %-30s %10s %8s\n", "ours", "ms", "anchor", "ms", "ratio");
    row("fold", "BM_fold", anchor);
    row("roll-ups", "BM_rollups", anchor);
    row("content hash (write + hash)", "BM_content_hash", anchor);
    row("fold + roll-ups + hash", "BM_fold_rollups_hash", anchor);
  }

 private:
  void row(const char* label, const std::string& ours, double anchor) {
    const double a = ms_[ours];
    std::printf("%-28s %10.3f   %-30s %10.3f %8.1f\n", label, a, "BLAKE3 of the same JSON bytes", anchor,
                anchor > 0 ? a / anchor : 0.0);
  }
  std::map<std::string, double> ms_;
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
