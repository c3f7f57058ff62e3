// An embedding call through the router beside a bare POST of the same body on the same client, same run.
//
//   embed_call   Router::embed: checks, canonical hash, cache miss, aux permit, per-call client, started
//                record, POST, reply check, cost from the reply, completed record (both appends awaited on
//                a real task log), cache insert
//   raw_post     the router's general client posting the same JSON body with the same bearer, then the
//                capped body read: the network part of the call alone (the anchor)
//   two_appends  the call's two records appended and awaited one after the other on the same log, alone:
//                what the bracket costs on its own (each append is a commit on the log's writer thread)
// Every call embeds a new text, so the cache never answers. Calls alternate with the anchor so that
// machine noise falls on both alike. Counters: the median microseconds of each and embed_call / raw_post
// (target: at most 1.5).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "events/event_scope.h"
#include "net/client.h"
#include "net/http_body.h"
#include "router/embed.h"
#include "router/router.h"
#include "settings/document/settings.h"
#include "testkit/fake_https.h"

namespace {

namespace net = corvane::net;
namespace router = corvane::router;
namespace events = corvane::events;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReply =
    R"({"id":"gen","data":[{"embedding":[0.5,-0.25,0.125],"index":0}],"usage":{"prompt_tokens":5,"total_tokens":5,"cost":0.000001}})";

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool run(asio::io_context& io, std::function<asio::awaitable<bool>()> fn) {
  bool ok = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<bool> { co_return co_await fn(); },
                 [&](std::exception_ptr e, bool r) { ok = !e && r; });
  io.restart();
  io.run();
  return ok;
}

void BM_EmbedCallBesideRawPost(benchmark::State& state) {
  FakeHttps fake({.hosts = {"openrouter.ai"}, .threads = 4});
  fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, std::string(kReply)));
  net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});

  const auto dir = std::filesystem::temp_directory_path() / ("corvane-bench-aux-" + corvane::ids::new_uuid_v7().to_string());
  const auto task = corvane::ids::new_uuid_v7();
  const auto folder = dir / ("task-" + task.to_string());
  std::filesystem::create_directories(folder);
  {
    auto log = events::EventLog::open(folder / "events.db", events::EventScope::task(task));
    if (!log) {
      state.SkipWithError("no log");
      return;
    }
    auto made = router::Router::make(std::make_shared<const corvane::settings::Settings>(),
                                     std::move(*log).into_writer(), corvane::settings::SecretString("sk-or-bench"));
    if (!made) {
      state.SkipWithError("no router");
      return;
    }
    std::unique_ptr<router::Router> r = std::move(*made);
    asio::io_context io;
    std::uint64_t n = 0;

    auto embed = [&]() -> asio::awaitable<bool> {
      auto op = r->embed(router::embed::EmbedRequest{{"the quick brown fox " + std::to_string(++n)}}, "bench",
                         std::nullopt);
      auto out = co_await std::move(op);
      co_return out.has_value() && out->vectors.size() == 1;
    };
    auto raw = [&]() -> asio::awaitable<bool> {
      net::Request request;
      request.method = "POST";
      request.url = "https://openrouter.ai/api/v1/embeddings";
      request.headers = {{"Authorization", "Bearer sk-or-bench"}, {"Content-Type", "application/json"}};
      request.body = router::embed::request_body(std::vector<std::string>{"the quick brown fox " + std::to_string(++n)});
      auto sent = r->general_client().send(std::move(request));
      auto reply = co_await std::move(sent);
      if (!reply) co_return false;
      auto read = net::http_body::read_capped(std::move(*reply), 16u << 20);
      auto body = co_await std::move(read);
      co_return body.has_value() && *body == kReply;
    };

    auto appends = [&]() -> asio::awaitable<bool> {
      namespace payload = events::payload;
      const std::string id = corvane::ids::new_uuid_v7().to_string();
      auto first = r->writer().append(
          events::EventPayload{payload::EmbeddingCallStarted{id, "perplexity/pplx-embed-v1-0.6b", 1, {}, {}}}, "bench");
      auto a = co_await std::move(first);
      auto second =
          r->writer().append(events::EventPayload{payload::EmbeddingCallCompleted{id, 5, 5, std::uint64_t{1}}}, "bench");
      auto b = co_await std::move(second);
      co_return a.has_value() && b.has_value();
    };

    bool failed = !run(io, embed) || !run(io, raw) || !run(io, appends);  // warmed before timing
    std::vector<double> ours, anchor, bracket;
    const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    for (auto _ : state) {
      const auto t0 = Clock::now();
      failed |= !run(io, embed);
      const auto t1 = Clock::now();
      failed |= !run(io, raw);
      const auto t2 = Clock::now();
      failed |= !run(io, appends);
      const auto t3 = Clock::now();
      ours.push_back(us(t1 - t0));
      anchor.push_back(us(t2 - t1));
      bracket.push_back(us(t3 - t2));
    }
    if (failed) state.SkipWithError("a call failed");
    const double a = median(ours), b = median(anchor);
    state.counters["embed_call_median_us"] = a;
    state.counters["raw_post_median_us"] = b;
    state.counters["two_appends_median_us"] = median(bracket);
    state.counters["ratio"] = b > 0 ? a / b : 0;
    state.counters["target_ratio"] = 1.5;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_EmbedCallBesideRawPost)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
