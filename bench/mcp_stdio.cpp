// An MCP tools/call round trip over stdio, beside its anchor in the same run:
//   ours    hub->call_tool("mcp__bench__echo") through the session's thread and the runtime, the server a
//           perl loop that turns each request line into its answer line (next to nothing per line, so the
//           figure is the client's);
//   anchor  the same request line written to `cat` over pipes and read back, by one plain thread.
// Both sequential, 5,000 round trips after 200 to warm up; p50 and p99. Target: ours at most 3x.
// For reference it also prints the session's own round trip (no hub lookup, no deadline) and the line
// through the perl server alone, so that a miss shows where the time goes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/writer.h"
#include "tools/mcp/mcp_servers.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace mcp = corvane::tools::mcp;
using Clock = std::chrono::steady_clock;

constexpr int kWarm = 200;
constexpr int kRounds = 5000;

// Answers initialize, tools/list and tools/call; drops notifications. Perl reads its input in blocks and
// flushes each answer (sed -u would read byte by byte).
const char* kServer = R"perl(BEGIN { $| = 1 }
next unless /^\{"id":(\d+),.*"method":"([^"]+)"/;
if ($2 eq "initialize") { print "{\"id\":$1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{},\"protocolVersion\":\"2025-06-18\"}}\n" }
elsif ($2 eq "tools/list") { print "{\"id\":$1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[{\"name\":\"echo\"}]}}\n" }
else { print "{\"id\":$1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Echo: hi\",\"type\":\"text\"}]}}\n" }
)perl";

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

std::vector<double> ours() {
  corvane::async::Runtime rt({.worker_threads = 2});
  auto hub = mcp::McpHub::new_shared();
  std::vector<mcp::McpServerSpec> specs{
      {"bench", {}, mcp::McpServerSpec::Stdio{"perl", {"-ne", kServer}, {}}}};
  std::promise<std::vector<double>> done;
  auto body = [hub, specs, &done]() -> asio::awaitable<void> {
    co_await hub->reload(specs, {}, corvane::tools::EgressPolicy());
    std::vector<double> us;
    if (!hub->snapshot()->failures.empty()) {
      std::fprintf(stderr, "connect failed: %s\n", hub->snapshot()->failures[0].reason.c_str());
      done.set_value(us);
      co_return;
    }
    for (int i = 0; i < kWarm + kRounds; ++i) {
      const auto t0 = Clock::now();
      auto call = hub->call_tool("mcp__bench__echo", nlohmann::json{{"message", "hi"}}, 120s);
      auto r = co_await std::move(call);
      const auto t1 = Clock::now();
      if (!r || r->text != "Echo: hi") {
        std::fprintf(stderr, "call failed\n");
        break;
      }
      if (i >= kWarm) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // For reference: the session alone, without the hub's lookup and deadline.
    auto session = hub->snapshot()->connections.at("bench");
    std::vector<double> bare;
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      auto call = session->call_tool("echo", nlohmann::json{{"message", "hi"}});
      auto r = co_await std::move(call);
      const auto t1 = Clock::now();
      if (!r) break;
      bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (!bare.empty()) {
      const Percentiles pb = percentiles(bare);
      std::printf("  for reference: the session alone  p50 %.1f us  p99 %.1f us\n", pb.p50, pb.p99);
    }
    done.set_value(us);
  };
  corvane::async::spawn(rt.executor(), "bench_mcp", std::move(body));
  auto us = done.get_future().get();
  hub->publish({});
  rt.shutdown();
  return us;
}

// The same request line through `argv` (cat, or the server alone): write it, read until a newline.
std::vector<double> anchor(std::vector<std::string> args) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 12345}, {"method", "tools/call"},
                            {"params", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}}};
  std::string line;
  corvane::json::Writer(line).value(request);
  line += '\n';
  int to_cat[2], from_cat[2];
  if (::pipe2(to_cat, O_CLOEXEC) != 0 || ::pipe2(from_cat, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_cat[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_cat[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return {};
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_cat[0]);
  ::close(from_cat[1]);
  std::vector<double> us;
  std::string buffer(64 * 1024, '\0');
  for (int i = 0; i < kWarm + kRounds; ++i) {
    const auto t0 = Clock::now();
    if (::write(to_cat[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    for (;;) {
      const ssize_t n = ::read(from_cat[0], buffer.data(), buffer.size());
      if (n <= 0 || buffer[static_cast<std::size_t>(n) - 1] == '\n') break;
    }
    const auto t1 = Clock::now();
    if (i >= kWarm) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::close(to_cat[1]);
  ::close(from_cat[0]);
  ::waitpid(pid, nullptr, 0);
  return us;
}

}  // namespace

int main() {
  const auto a = anchor({"cat"});
  const auto server = anchor({"perl", "-ne", kServer});
  const auto o = ours();
  if (a.empty() || o.empty()) {
    std::printf("mcp stdio round trip: could not run\n");
    return 1;
  }
  const Percentiles pa = percentiles(a);
  const Percentiles po = percentiles(o);
  std::printf("mcp tools/call echo round trip (stdio, %d sequential)  p50 %.1f us  p99 %.1f us   | anchor: the same "
              "line through cat over pipes  p50 %.1f us  p99 %.1f us   (p50 %.2fx, target <= 3x)\n",
              kRounds, po.p50, po.p99, pa.p50, pa.p99, po.p50 / pa.p50);
  if (!server.empty()) {
    const Percentiles ps = percentiles(server);
    std::printf("  for reference: the line through the perl server alone  p50 %.1f us  p99 %.1f us\n", ps.p50, ps.p99);
  }
  return 0;
}
