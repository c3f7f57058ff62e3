// Redaction of a worst-case error body beside a plain copy of the same bytes, measured in the same run.
// The body is all near misses: "token", "Bearer", "authorization", "sk-" and "password" fragments that
// start a match attempt and fail it one character short; a second body is all hits, every fragment a
// secret to mask. The nanoseconds per byte of redaction stay flat from 16 to 64 KiB (linear time), while
// the copy of the same bytes is the floor that any pass over the text costs. "remembered" runs the same
// bodies with that many stored secret values remembered (a key and plan tokens, each in its encoded
// forms), none of which occurs in the body: the search the application pays for on every call.
//
// glibc's heap hands the 100-odd KiB a call frees back to the kernel and faults it in again on the next
// call, which on a virtual machine costs more than the matching itself; the application runs on
// mimalloc, which keeps such memory, so the benchmark keeps it too (mallopt below) and measures the
// redaction rather than the kernel's page faults.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstring>
#include <string>

#include "settings/secret_redact.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string body_of(const char* const* fragments, std::size_t count, std::size_t size) {
  std::string body;
  body.reserve(size + 64);
  for (std::size_t i = 0; body.size() < size; ++i) body += fragments[i % count];
  body.resize(size);
  return body;
}

std::string near_miss_body(std::size_t size) {
  static const char* const fragments[] = {
      "Bearer abcdefghijk ",         // 11 token characters: one short
      "authorization: bearer abcdefg ",  // 7 credential characters: one short
      "sk-abcdefghijk ",             // 11 after the prefix: one short
      "token=abcde, ",               // a 5-character value: one short
      "tokens=abcdefghij ",          // a plural: no word boundary after the name
      "\"access_token\" : \"ab\"} ",  // quoted, too short
      "password:    \t   x ",        // white space runs before a short value
      "bearertokenbearertoken ",     // names run together
      "Authorization:\t\t\t\t; ",    // a header with nothing after it
  };
  return body_of(fragments, std::size(fragments), size);
}

std::string all_hits_body(std::size_t size) {
  static const char* const fragments[] = {
      "authorization: abcdefghij ",
      "Bearer abcdefghijklmnop ",
      "sk-abcdefghijklmnop ",
      "\"access_token\":\"abcdefgh\", ",
  };
  return body_of(fragments, std::size(fragments), size);
}

void BM_RedactBesideCopy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(1));
  namespace secret_redact = corvane::settings::secret_redact;
  secret_redact::forget_all();
  for (std::int64_t i = 0; i < state.range(2); ++i) {
    secret_redact::remember("sk-or-v1-stored/key+" + std::to_string(i) + "=f3a9c1e07b2d4e6a8c0f1b3d5e7a9c2e");
  }
  const std::string body = state.range(0) == 0 ? near_miss_body(size) : all_hits_body(size);
  state.SetLabel(state.range(0) == 0 ? "near misses" : "all hits");
  std::string copy(body.size(), '\0');
  double redact_seconds = 0;
  double copy_seconds = 0;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    std::string out = secret_redact::redact(body);
    auto t1 = SteadyClock::now();
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::ClobberMemory();
    auto t2 = SteadyClock::now();
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(copy);
    redact_seconds += std::chrono::duration<double>(t1 - t0).count();
    copy_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double bytes = static_cast<double>(body.size()) * static_cast<double>(state.iterations());
  state.counters["redact_MiB/s"] = bytes / redact_seconds / (1024.0 * 1024.0);
  state.counters["copy_MiB/s"] = bytes / copy_seconds / (1024.0 * 1024.0);
  state.counters["redact_ns/byte"] = redact_seconds * 1e9 / bytes;
  state.counters["copy_ns/byte"] = copy_seconds * 1e9 / bytes;
}
BENCHMARK(BM_RedactBesideCopy)
    ->ArgNames({"hits", "bytes", "remembered"})
    ->ArgsProduct({{0, 1}, {16 << 10, 32 << 10, 64 << 10}, {0, 4}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
