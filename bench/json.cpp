// Wire JSON throughput on a corpus of realistic event payload texts, beside anchors measured in the same
// run on the same texts: nlohmann::json::parse and simdjson's DOM parser for reading, nlohmann's dump for
// writing. The typed reader decodes each text into its record through the field table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/json/enums.h"
#include "base/json/record.h"

namespace {

using namespace corvane;  // NOLINT: a benchmark file of its own

enum class Relation { DirectSupervisor, Peer, Delegate };
constexpr std::string_view kRelationNames[] = {"DirectSupervisor", "Peer", "Delegate"};
constexpr json::EnumDesc kRelation{"Relation", kRelationNames};
const json::EnumDesc& json_enum(Relation) { return kRelation; }

struct Hit {
  std::int64_t entry_id = 0;
  std::string text;
  std::uint32_t score = 0;
  static const json::RecordDesc& json_record();
};
constexpr json::FieldDesc kHitFields[] = {json::field<&Hit::entry_id>("entry_id"), json::field<&Hit::text>("text"),
                                          json::field<&Hit::score>("score")};
constexpr json::RecordDesc kHit = json::record("struct Hit", "struct Hit with 3 elements", kHitFields);
const json::RecordDesc& Hit::json_record() { return kHit; }

// The shape of a bus message with recalled memory: ids, free text, counts, an enumeration, lists.
struct Event {
  CompactString message_id;
  Uuid call_id;
  CompactString sender;
  std::optional<Relation> relation;
  std::string body;
  std::vector<CompactString> audience;
  std::optional<std::int64_t> reply_to;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint64_t cost_usd_micros = 0;
  bool urgent = false;
  std::int64_t sent_at_epoch_micros = 0;
  std::vector<Hit> hits;
  static const json::RecordDesc& json_record();
};
constexpr json::FieldDesc kEventFields[] = {
    json::field<&Event::message_id>("message_id"),
    json::field<&Event::call_id>("call_id"),
    json::field<&Event::sender>("sender"),
    json::field<&Event::relation>("relation", json::Presence::Optional, json::WriteRule::OmitWhenDefault),
    json::field<&Event::body>("body"),
    json::field<&Event::audience>("audience"),
    json::field<&Event::reply_to>("reply_to"),
    json::field<&Event::input_tokens>("input_tokens"),
    json::field<&Event::output_tokens>("output_tokens"),
    json::field<&Event::cost_usd_micros>("cost_usd_micros"),
    json::field<&Event::urgent>("urgent"),
    json::field<&Event::sent_at_epoch_micros>("sent_at_epoch_micros"),
    json::field<&Event::hits>("hits"),
};
constexpr json::RecordDesc kEvent = json::record("struct Event", "struct Event with 13 elements", kEventFields);
const json::RecordDesc& Event::json_record() { return kEvent; }

std::string words(std::mt19937_64& rng, int n) {
  static const char* kWords[] = {"the",    "leader",  "asked", "for",     "a",       "review", "of",   "src/app/main.cpp",
                                 "tests",  "pass",    "\"ok\"", "line\n2", "caf\xc3\xa9", "tab\there", "done.", "merge",
                                 "design", "node",    "risk",  "\\path\\x", "100%",   "\xe2\x9c\x93"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

struct Corpus {
  std::vector<std::string> texts;
  std::vector<simdjson::padded_string> padded;
  std::vector<Event> events;
  std::vector<nlohmann::json> trees;
  std::size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937_64 rng(42);
    for (int i = 0; i < 4000; ++i) {
      Event e;
      e.message_id = "msg-" + std::to_string(rng() % 1000000);
      for (auto& b : e.call_id.bytes) b = static_cast<std::uint8_t>(rng());
      e.sender = i % 3 ? "lead-7" : "worker-with-a-long-handle-42";
      if (i % 2) e.relation = static_cast<Relation>(rng() % 3);
      e.body = words(rng, 10 + static_cast<int>(rng() % 120));
      for (int a = 0, n = static_cast<int>(rng() % 4); a < n; ++a) e.audience.emplace_back("peer-" + std::to_string(a));
      if (i % 4 == 0) e.reply_to = static_cast<std::int64_t>(rng() % 100000);
      e.input_tokens = static_cast<std::uint32_t>(rng() % 200000);
      e.output_tokens = static_cast<std::uint32_t>(rng() % 8000);
      e.cost_usd_micros = rng() % 5000000;
      e.urgent = rng() % 2;
      e.sent_at_epoch_micros = 1700000000000000 + static_cast<std::int64_t>(rng() % 100000000000);
      for (int h = 0, n = static_cast<int>(rng() % 4); h < n; ++h) {
        e.hits.push_back(Hit{static_cast<std::int64_t>(rng() % 99999), words(rng, 12), static_cast<std::uint32_t>(rng() % 1000)});
      }
      std::string text = json::to_json(e);
      out.bytes += text.size();
      out.padded.emplace_back(text);
      out.trees.push_back(nlohmann::json::parse(text));
      out.events.push_back(std::move(e));
      out.texts.push_back(std::move(text));
    }
    return out;
  }();
  return c;
}

void BM_typed_reader(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      auto e = json::from_json<Event>(t);
      if (!e) state.SkipWithError(e.error().message().c_str());
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void BM_generic_reader(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      auto v = json::from_json<nlohmann::json>(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void BM_skip_value(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      json::Reader r(t);
      auto st = r.skip_value();
      benchmark::DoNotOptimize(st);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void BM_nlohmann_parse_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      auto v = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void BM_simdjson_dom_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& t : c.padded) {
      auto doc = parser.parse(t);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void BM_typed_writer(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out;
  for (auto _ : state) {
    for (const auto& e : c.events) {
      out.clear();
      json::Writer w(out);
      json::Codec<Event>::write(w, e);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void BM_nlohmann_dump_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.trees) {
      auto s = t.dump();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

BENCHMARK(BM_typed_reader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_generic_reader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_skip_value)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse_anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_simdjson_dom_anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_typed_writer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_dump_anchor)->Unit(benchmark::kMillisecond);

// Prints the usual table, then our figures beside their anchors.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions only the means are kept.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) mbps_[r.run_name.function_name] = it->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double typed = mbps_["BM_typed_reader"], generic = mbps_["BM_generic_reader"];
    const double skip = mbps_["BM_skip_value"], nl = mbps_["BM_nlohmann_parse_anchor"];
    const double simd = mbps_["BM_simdjson_dom_anchor"], writer = mbps_["BM_typed_writer"];
    const double dump = mbps_["BM_nlohmann_dump_anchor"];
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\ncorpus: %zu payload texts, %.2f MB\n", corpus().texts.size(), corpus().bytes / 1e6);
    std::printf("%-34s %10s %16s %16s\n", "reading (MB/s)", "ours", "nlohmann parse", "simdjson DOM");
    std::printf("%-34s %10.1f %16.1f %16.1f   ours/nlohmann %.2fx, ours/simdjson %.2fx\n", "typed reader (field table)",
                typed, nl, simd, ratio(typed, nl), ratio(typed, simd));
    std::printf("%-34s %10.1f %16.1f %16.1f   ours/nlohmann %.2fx\n", "generic reader (into nlohmann)", generic, nl,
                simd, ratio(generic, nl));
    std::printf("%-34s %10.1f %16.1f %16.1f   ours/nlohmann %.2fx\n", "skip (validate only)", skip, nl, simd,
                ratio(skip, nl));
    std::printf("%-34s %10s %16s\n", "writing (MB/s)", "ours", "nlohmann dump");
    std::printf("%-34s %10.1f %16.1f   ours/nlohmann %.2fx\n", "typed writer (field table)", writer, dump,
                ratio(writer, dump));
  }

 private:
  std::map<std::string, double> mbps_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
