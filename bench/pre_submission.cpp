// The pre-consolidator submission check on its largest input, beside parsing the same text in the same
// run: 20 drafts, each covering all 20 rows of a full batch (one row may support several memories).
//
// Ours: pre_consolidator::parse_submission on the already-parsed arguments value, as the submit tool and
// the dispatch call it (strict decoding of the value, every draft check, the coverage accounting).
// Anchors: nlohmann::json::parse of the arguments text, and our own document parse of it (text to value).
// Target: ours at most 3x nlohmann's parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "memory/pre_consolidator.h"

namespace {

using namespace corvane;  // NOLINT: a benchmark file of its own

constexpr int kDrafts = 20;
constexpr int kRows = 20;

const std::string& submission_text() {
  static const std::string text = [] {
    std::string ids = "[";
    for (int i = 1; i <= kRows; ++i) ids += (i > 1 ? ", " : "") + std::to_string(1000 + i);
    ids += "]";
    std::string out = "{\"memories\": [";
    for (int d = 0; d < kDrafts; ++d) {
      if (d) out += ", ";
      out += "{\"category\": \"" + std::string(d % 3 == 0 ? "fact" : d % 3 == 1 ? "episodic" : "procedural") +
             "\", \"scope\": \"" + (d % 2 ? "project" : "user") +
             "\", \"content\": \"The build runs the sanitizer suite before every merge; memory number " +
             std::to_string(d) + " distils what the session learned about it, in a sentence or two.\", "
             "\"confidence\": 0." + std::to_string(5 + d % 5) + ", \"covers_short_ids\": " + ids + "}";
    }
    out += "], \"discarded_short_ids\": []}";
    return out;
  }();
  return text;
}

const std::vector<memory::ShortBatchRow>& batch() {
  static const std::vector<memory::ShortBatchRow> rows = [] {
    std::vector<memory::ShortBatchRow> out;
    for (int i = 1; i <= kRows; ++i) out.push_back({1000 + i, "row", "text", "project:bench", std::nullopt});
    return out;
  }();
  return rows;
}

void BM_nlohmann_parse_anchor(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(submission_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(submission_text().size()));
}

void BM_document_parse_anchor(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse_document(submission_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(submission_text().size()));
}

void BM_parse_submission(benchmark::State& state) {
  const auto value = *json::parse_document(submission_text());
  const std::vector<std::string> custom;
  for (auto _ : state) {
    auto out = memory::pre_consolidator::parse_submission(value, "project:bench", batch(), custom);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(submission_text().size()));
}

BENCHMARK(BM_nlohmann_parse_anchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_document_parse_anchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_submission)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then ours beside the anchors.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      if (!r.error_occurred) us_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = us_["BM_parse_submission"], nl = us_["BM_nlohmann_parse_anchor"];
    const double doc = us_["BM_document_parse_anchor"];
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nsubmission: %d drafts x %d ids, %zu bytes\n", kDrafts, kRows, submission_text().size());
    std::printf("%-40s %10s %16s %16s\n", "time per submission (us)", "ours", "nlohmann parse", "document parse");
    std::printf("%-40s %10.1f %16.1f %16.1f   ours/nlohmann %.2fx (target <= 3x), ours/document %.2fx\n",
                "parse_submission (value in)", ours, nl, doc, ratio(ours, nl), ratio(ours, doc));
  }

 private:
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
