// The offload blob store at 1 MiB and 100 MiB, each figure beside anchors measured in the same run:
// BLAKE3 alone over the same bytes, a raw write + fsync + rename of the same bytes to a new file, the same
// plus the folder's fsync (the least a rename that survives a crash costs), the same with the file's
// second fsync after the rename (the store's own sequence of three flushes, without hashing), and a raw
// read of such a file into a new buffer.
// Ours: store (hash, staging write, flush, rename, flush, folder flush), store again (the blob is present:
// one hash plus the check of the existing blob, nothing written), load (read, then digest check) and a
// verified 4 KiB range (streams the whole blob through a 64 KiB buffer).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/hash.h"
#include "events/offload.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::events;

fs::path root() {
  static fs::path r = [] {
    auto p = fs::temp_directory_path() / ("corvane-bench-offload-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return r;
}

const std::string& content(std::int64_t mib) {
  static std::string one, hundred;
  std::string& s = mib == 1 ? one : hundred;
  if (s.empty()) {
    s.resize(static_cast<std::size_t>(mib) << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
  }
  return s;
}

void set_bytes(benchmark::State& state, std::int64_t mib) {
  state.SetBytesProcessed(state.iterations() * (mib << 20));
}

void BM_blake3_anchor(benchmark::State& state) {
  const auto& c = content(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::hash::blake3(c));
  set_bytes(state, state.range(0));
}

// flushes: 1 = file before the rename only; 2 = and the folder after it; 3 = and the file again in between.
void write_fsync_rename(benchmark::State& state, int flushes) {
  const auto& c = content(state.range(0));
  int n = 0;
  for (auto _ : state) {
    fs::path tmp = root() / ("raw-" + std::to_string(n) + ".tmp");
    fs::path dst = root() / ("raw-" + std::to_string(n++) + ".bin");
    int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    std::size_t off = 0;
    while (off < c.size()) off += static_cast<std::size_t>(::write(fd, c.data() + off, c.size() - off));
    ::fsync(fd);
    ::rename(tmp.c_str(), dst.c_str());
    if (flushes >= 3) ::fsync(fd);
    ::close(fd);
    if (flushes >= 2) {
      int dfd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dfd);
      ::close(dfd);
    }
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
  set_bytes(state, state.range(0));
}
void BM_write_fsync_anchor(benchmark::State& state) { write_fsync_rename(state, 1); }
void BM_write_fsync_folder_anchor(benchmark::State& state) { write_fsync_rename(state, 2); }
void BM_write_three_flushes_anchor(benchmark::State& state) { write_fsync_rename(state, 3); }

// The same blob's file read whole into a new buffer, no digest: what any whole load costs at least.
void BM_read_anchor(benchmark::State& state) {
  const auto& c = content(state.range(0));
  fs::path file = root() / ("read-anchor-" + std::to_string(state.range(0)) + ".bin");
  {
    int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    std::size_t off = 0;
    while (off < c.size()) off += static_cast<std::size_t>(::write(fd, c.data() + off, c.size() - off));
    ::close(fd);
  }
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    out.reserve(c.size());
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, state.range(0));
}

void BM_store(benchmark::State& state) {
  const auto& c = content(state.range(0));
  int n = 0;
  for (auto _ : state) {
    fs::path scope = root() / ("store-" + std::to_string(n++));
    benchmark::DoNotOptimize(offload::store_bytes(scope, c));
    state.PauseTiming();
    fs::remove_all(scope);
    state.ResumeTiming();
  }
  set_bytes(state, state.range(0));
}

void BM_store_present(benchmark::State& state) {
  const auto& c = content(state.range(0));
  fs::path scope = root() / "present";
  (void)offload::store_bytes(scope, c);
  for (auto _ : state) benchmark::DoNotOptimize(offload::store_bytes(scope, c));
  set_bytes(state, state.range(0));
}

void BM_load(benchmark::State& state) {
  const auto& c = content(state.range(0));
  fs::path scope = root() / "present";
  auto ref = offload::store_bytes(scope, c).value();
  for (auto _ : state) {
    auto r = offload::load(scope, ref.offload_ref);
    if (!r || r->size() != c.size()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, state.range(0));
}

void BM_load_range_4k(benchmark::State& state) {
  const auto& c = content(state.range(0));
  fs::path scope = root() / "present";
  auto ref = offload::store_bytes(scope, c).value();
  for (auto _ : state) benchmark::DoNotOptimize(offload::load_range(scope, ref.offload_ref, 1 << 19, 4096));
  set_bytes(state, state.range(0));
}

#define OFFLOAD_SIZES ArgName("MiB")->Arg(1)->Arg(100)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_blake3_anchor)->OFFLOAD_SIZES;
BENCHMARK(BM_write_fsync_anchor)->OFFLOAD_SIZES;
BENCHMARK(BM_write_fsync_folder_anchor)->OFFLOAD_SIZES;
BENCHMARK(BM_write_three_flushes_anchor)->OFFLOAD_SIZES;
BENCHMARK(BM_read_anchor)->OFFLOAD_SIZES;
BENCHMARK(BM_store)->OFFLOAD_SIZES;
BENCHMARK(BM_store_present)->OFFLOAD_SIZES;
BENCHMARK(BM_load)->OFFLOAD_SIZES;
BENCHMARK(BM_load_range_4k)->OFFLOAD_SIZES;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
