// The cron pieces beside anchors measured in the same run:
//  - CronSchedule::next_after of "0 0 31 2 *", which never matches and so searches its whole window of
//    about nine years, beside one LocalZone::local_info per day over the same span (the cost of asking
//    the zone about every day); the search is meant to stay within twice the anchor;
//  - CronStore::save of 32 jobs for each of 100 sessions, beside writing the same bytes with write,
//    fsync, rename and an fsync of the folder, the two alternating; the save is meant to stay within 1.2
//    times the anchor (medians).
// Both run in Berlin time (TZ is set here). File figures depend on the disk and on the machine's load.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tools/cron.h"
#include "tools/cron_store.h"
#include "tools/local_zone.h"

namespace {

namespace fs = std::filesystem;
using corvane::tools::CronSchedule;
using corvane::tools::CronStore;
using corvane::tools::LocalZone;
using corvane::tools::ZonedTime;

// 2026-06-01T08:00:00Z, and the days the search covers from there: to the end of 2034.
constexpr std::int64_t kAfter = 1780300800;
constexpr std::int64_t kSpanDays = 3136;

LocalZone berlin() {
  static const LocalZone zone = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    return LocalZone::current();
  }();
  return zone;
}

void BM_next_after_never_matching(benchmark::State& state) {
  const auto schedule = CronSchedule::parse("0 0 31 2 *");
  const ZonedTime after{corvane::time_fmt::Instant{kAfter, 0}, berlin()};
  for (auto _ : state) {
    auto next = schedule->next_after(after);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_next_after_never_matching)->Unit(benchmark::kMicrosecond);

void BM_anchor_local_info_per_day(benchmark::State& state) {
  const LocalZone zone = berlin();
  const std::int64_t first = kAfter + 7200;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t d = 0; d < kSpanDays; ++d) sum += zone.local_info(first + d * 86400).first;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_anchor_local_info_per_day)->Unit(benchmark::kMicrosecond);

fs::path folder() {
  static const fs::path dir = [] {
    auto p = fs::temp_directory_path() / ("corvane-bench-cron-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

// A store of 100 sessions with 32 jobs each, saved once so that its file holds the bytes each save writes.
std::shared_ptr<CronStore> full_store() {
  static const std::shared_ptr<CronStore> store = [] {
    berlin();
    auto s = CronStore::open(folder() / "cron.json");
    for (int session = 0; session < 100; ++session)
      for (int j = 0; j < 32; ++j) {
        // Creating saves each time; the bench measures only the saves below.
        auto made = s->with_jobs([&](corvane::tools::CronState& st) {
          corvane::tools::CronJob job;
          job.cron = "*/15 9-17 * * MON-FRI";
          job.prompt = "Check the nightly build of service " + std::to_string(j) + " and report failures.";
          job.schedule = *CronSchedule::parse(job.cron);
          job.id = "cron_" + std::to_string(st.next_id++);
          job.session = "oru-0192a7c4-5b7e-7d21-9c1a-" + std::to_string(100000000000 + session);
          job.created_at = corvane::time_fmt::Instant{kAfter, 123456789};
          job.next_due = job.fire_at = corvane::time_fmt::Instant{kAfter + 900, 0};
          st.jobs.push_back(std::move(job));
          return true;
        });
        benchmark::DoNotOptimize(made);
      }
    s->save();
    return s;
  }();
  return store;
}

// The anchor: the same bytes written to another file of the folder with write, fsync, rename and an fsync
// of the folder.
void anchor_write(const std::string& bytes) {
  const fs::path tmp = folder() / "anchor.json.tmp";
  const fs::path target = folder() / "anchor.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w <= 0) std::abort();
    off += static_cast<std::size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), target.c_str());
  int dfd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dfd);
  ::close(dfd);
}

std::string file_bytes(const fs::path& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Saves and anchor writes alternate, each timed on its own, so that the disk's and the machine's noise
// falls on both alike; the counters are the medians in milliseconds and their ratio.
void BM_save_3200_jobs_beside_anchor(benchmark::State& state) {
  auto store = full_store();
  const std::string bytes = file_bytes(store->path());
  std::vector<double> saves, anchors;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    store->save();
    const auto t1 = Clock::now();
    anchor_write(bytes);
    const auto t2 = Clock::now();
    saves.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    anchors.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double save_ms = median(saves);
  const double anchor_ms = median(anchors);
  state.counters["save_ms"] = save_ms;
  state.counters["anchor_ms"] = anchor_ms;
  state.counters["save/anchor"] = anchor_ms > 0 ? save_ms / anchor_ms : 0;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_save_3200_jobs_beside_anchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
