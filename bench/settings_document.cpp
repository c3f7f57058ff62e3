// The whole settings document: the lenient load of settings.json (parse, take out, read entry by entry,
// seed and check) beside nlohmann::json::parse of the same text, and the checked atomic save beside the
// bare minimum of a durable replacement (write a sibling, fsync, rename, fsync the folder) of the same
// bytes, both in the same run and the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "settings/document/settings_load.h"

namespace {

namespace json = corvane::json;
namespace cs = corvane::settings;

struct Corpus {
  std::filesystem::path dir;
  cs::Settings settings;
  std::string text;
};

// A document as a user with a few servers, setups and directives has it: 29 bindings, 52 rules.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::string tmpl = (std::filesystem::temp_directory_path() / "settings-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    out.dir = tmpl;
    cs::Settings s = cs::Settings::defaults();
    s.dir = out.dir;
    for (int i = 0; i < 8; ++i) {
      cs::McpServerSetting m;
      m.name = "server-" + std::to_string(i);
      m.transport.v = cs::McpTransportSetting::Stdio{"npx", {"-y", "@scope/server"}, {{"LOG", "info"}}, {"TOKEN"}};
      s.mcp_servers.push_back(m);
    }
    for (int i = 0; i < 4; ++i) s.saved_setups.push_back({"setup " + std::to_string(i), cs::bindings::defaults(), {}});
    for (int i = 0; i < 16; ++i) {
      s.pending_wake_bindings.emplace("session-" + std::to_string(i),
                                      cs::WakeBindingDirective{cs::WakeBindingDirective::Pin{s.bindings.begin()->second}});
    }
    out.settings = s;
    out.text = json::to_pretty_json(s);
    return out;
  }();
  return c;
}

void BM_load(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto loaded = cs::load_text(c.text, c.dir);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

void BM_nlohmann_parse_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(c.text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}

void BM_save(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    if (!cs::save(c.settings)) state.SkipWithError("save failed");
  }
}

void BM_durable_replace_anchor(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::filesystem::path target = c.dir / "anchor.json";
  const std::filesystem::path tmp = c.dir / "anchor.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, c.text.data(), c.text.size()) != static_cast<ssize_t>(c.text.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
    std::filesystem::rename(tmp, target);
    const int dfd = ::open(c.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
}

BENCHMARK(BM_load);
BENCHMARK(BM_nlohmann_parse_anchor);
BENCHMARK(BM_save)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_durable_replace_anchor)->Unit(benchmark::kMicrosecond);

class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      if (!r.error_occurred) us_[r.run_name.function_name] = r.GetAdjustedRealTime() * unit_to_us(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double load = us_["BM_load"], parse = us_["BM_nlohmann_parse_anchor"];
    const double save = us_["BM_save"], replace = us_["BM_durable_replace_anchor"];
    std::printf("\nsettings.json: %zu bytes, 29 bindings, 52 rules, 8 servers, 4 setups, 16 directives\n",
                corpus().text.size());
    std::printf("%-34s %12s %28s\n", "per document (us)", "ours", "anchor");
    std::printf("%-34s %12.1f %28.1f   ours/anchor %.2fx\n", "lenient load | nlohmann parse", load, parse,
                ratio(load, parse));
    std::printf("%-34s %12.1f %28.1f   ours/anchor %.2fx\n", "checked save | bare durable replace", save, replace,
                ratio(save, replace));
    std::error_code ec;
    std::filesystem::remove_all(corpus().dir, ec);
  }

 private:
  static double unit_to_us(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1e-3;
      case benchmark::kMicrosecond: return 1.0;
      case benchmark::kMillisecond: return 1e3;
      default: return 1e6;
    }
  }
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
