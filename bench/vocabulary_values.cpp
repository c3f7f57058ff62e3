// Value types of the event vocabulary written and read through their field tables, beside a generic JSON
// tree (nlohmann::json dump and parse of the same text) measured in the same run:
//  - a bus message with six audiences, two attachments and a relation, written and read;
//  - a review verdict read with its tag first and with its tag last (the other members are then held
//    until the tag is found).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "events/bus_message.h"
#include "events/outcomes.h"

namespace {

using namespace corvane;

events::BusMessage sample_message() {
  using events::Audience;
  events::BusMessage m;
  m.audience = {Audience{Audience::Handle{"impl-2"}}, Audience{Audience::Role{events::AgentRole::Leader}},
                Audience{Audience::Type{events::AgentType::UiDesigner}}, Audience{Audience::All{}},
                Audience{Audience::User{}}, Audience{Audience::AllOrchestrators{}}};
  m.body = "Review the attached diff before the integration phase; the failing test is in the second file.";
  m.expected = events::Expected{events::ExpectedKind::Answer, "approve or list blocking findings"};
  m.references = {events::ArtifactRef{events::ArtifactRef::Path{"src/checkout/payment_gateway.cpp"}},
                  events::ArtifactRef{events::ArtifactRef::Offload{
                      events::OffloadRef{"blake3-" + std::string(64, 'c'), 48213, std::string(200, 'p')}}}};
  m.reply_to = 4211;
  m.sender_role = events::AgentRole::Worker;
  m.sent_at_epoch_micros = 1700000000000000;
  m.relation = events::SenderRelation::DirectSupervisor;
  return m;
}

const std::string& message_text() {
  static const std::string text = json::to_json(sample_message());
  return text;
}

const std::string& verdict_text(bool tag_last) {
  static const std::string findings = [] {
    std::string out = "[";
    for (int i = 0; i < 20; ++i) out += (i ? ",\"" : "\"") + std::string("finding number ") + std::to_string(i) + "\"";
    return out + "]";
  }();
  static const std::string first = R"({"verdict":"rejected","findings":)" + findings + "}";
  static const std::string last = R"({"findings":)" + findings + R"(,"verdict":"rejected"})";
  return tag_last ? last : first;
}

void BM_bus_message_write(benchmark::State& state) {
  const events::BusMessage m = sample_message();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    json::Codec<events::BusMessage>::write(w, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text().size()));
}

void BM_nlohmann_dump_anchor(benchmark::State& state) {
  const nlohmann::json tree = nlohmann::json::parse(message_text());
  for (auto _ : state) {
    std::string out = tree.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text().size()));
}

void BM_bus_message_read(benchmark::State& state) {
  for (auto _ : state) {
    auto m = json::from_json<events::BusMessage>(message_text());
    if (!m) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text().size()));
}

void BM_nlohmann_parse_anchor(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(message_text());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text().size()));
}

void BM_review_verdict_read(benchmark::State& state) {
  const std::string& text = verdict_text(state.range(0) != 0);
  for (auto _ : state) {
    auto v = json::from_json<events::ReviewVerdict>(text);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_nlohmann_parse_verdict_anchor(benchmark::State& state) {
  const std::string& text = verdict_text(state.range(0) != 0);
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_bus_message_write);
BENCHMARK(BM_nlohmann_dump_anchor);
BENCHMARK(BM_bus_message_read);
BENCHMARK(BM_nlohmann_parse_anchor);
BENCHMARK(BM_review_verdict_read)->Arg(0)->Arg(1);
BENCHMARK(BM_nlohmann_parse_verdict_anchor)->Arg(0)->Arg(1);

// Prints the usual table, then each of our figures beside its anchor.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-36s %12s %14s %12s %8s\n", "case", "ours ns", "anchor", "anchor ns", "ratio");
    row("bus message write", "BM_bus_message_write", "nlohmann dump", "BM_nlohmann_dump_anchor");
    row("bus message read", "BM_bus_message_read", "nlohmann parse", "BM_nlohmann_parse_anchor");
    row("review verdict read, tag first", "BM_review_verdict_read/0", "nlohmann parse",
        "BM_nlohmann_parse_verdict_anchor/0");
    row("review verdict read, tag last", "BM_review_verdict_read/1", "nlohmann parse",
        "BM_nlohmann_parse_verdict_anchor/1");
  }

 private:
  void row(const char* label, const std::string& ours, const char* anchor_label, const std::string& anchor) {
    const double a = ns_[ours], b = ns_[anchor];
    std::printf("%-36s %12.0f %14s %12.0f %8.2f\n", label, a, anchor_label, b, b > 0 ? a / b : 0.0);
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
