// The router's upstream exchange per request, beside a bare libcurl loop on the same route, same run.
//
//   exchange     non_streaming::send: one POST with its bearer through the HTTP engine (engine thread,
//                coroutine resume, capped body read), over a kept TLS connection to a loopback server
//   engine       the same POST through net::Client::send + read_capped alone: what the engine costs
//                without the router's exchange around it
//   curl_easy    one reused curl easy handle posting the same body to the same server (the anchor)
// Requests alternate between the three so that machine noise falls on all alike. Counters: the median
// microseconds of each, and exchange / curl_easy (target: at most 1.3). The fake server ends a kept
// connection after 5 requests, so every fifth request of each loop pays a TLS handshake; the medians
// are those of requests on a kept connection.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/client.h"
#include "net/http_body.h"
#include "router/non_streaming.h"
#include "settings/endpoint_kind.h"
#include "testkit/fake_https.h"

namespace {

namespace net = corvane::net;
namespace router = corvane::router;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUrl = "https://openrouter.ai/api/v1/embeddings";
constexpr std::string_view kBody = R"({"input":["the quick brown fox"],"model":"perplexity/pplx-embed-v1-0.6b"})";
constexpr std::string_view kReply = R"({"data":[{"embedding":[0.1,0.2,0.3],"index":0}],"usage":{"prompt_tokens":5}})";

std::size_t collect(char* data, std::size_t size, std::size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  return size * n;
}

// A reused easy handle: keep-alive, the same CONNECT_TO and CA the engine is given.
class CurlLoop {
 public:
  CurlLoop(int port, const std::string& ca) {
    easy_ = curl_easy_init();
    connect_to_ = curl_slist_append(nullptr, ("openrouter.ai:443:127.0.0.1:" + std::to_string(port)).c_str());
    headers_ = curl_slist_append(nullptr, "Authorization: Bearer sk-or-bench");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_URL, std::string(kUrl).c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, kBody.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  }
  ~CurlLoop() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(connect_to_);
    curl_slist_free_all(headers_);
  }
  bool post() {
    sink_.clear();
    return curl_easy_perform(easy_) == CURLE_OK && sink_ == kReply;
  }

 private:
  CURL* easy_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string sink_;
};

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs one coroutine to its end on `io` (the bench thread) and gives its result.
bool run(asio::io_context& io, std::function<asio::awaitable<bool>()> fn) {
  bool ok = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { ok = co_await fn(); }, [](std::exception_ptr) {});
  io.restart();
  io.run();
  return ok;
}

void BM_ExchangeBesideCurl(benchmark::State& state) {
  FakeHttps fake({.hosts = {"openrouter.ai"}, .threads = 4});
  fake.on("POST", "/api/v1/embeddings", FakeReply::json(200, std::string(kReply)));
  net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
  // The router's general client profile.
  net::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(10);
  config.request_timeout = std::chrono::seconds(120);
  config.idle_per_host = 4;
  auto client = net::Client::build(config);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  CurlLoop curl(fake.port(), fake.ca_pem());
  auto key = std::make_shared<const corvane::settings::SecretString>("sk-or-bench");
  asio::io_context io;

  auto exchange = [&]() -> asio::awaitable<bool> {
    auto op = router::non_streaming::send(*client, "https://openrouter.ai", "/api/v1/embeddings", key,
                                          std::string(kBody), "m", "openrouter:auto",
                                          corvane::settings::EndpointKind::OpenRouter, nullptr);
    auto r = co_await std::move(op);
    co_return r.has_value() && *r == kReply;
  };
  auto engine = [&]() -> asio::awaitable<bool> {
    net::Request request;
    request.method = "POST";
    request.url = std::string(kUrl);
    request.headers = {{"Authorization", "Bearer sk-or-bench"}, {"Content-Type", "application/json"}};
    request.body = std::string(kBody);
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return false;
    auto body = co_await net::http_body::read_capped(std::move(*reply), 16u << 20);
    co_return body.has_value() && *body == kReply;
  };

  // Every connection is made before timing starts.
  bool failed = !run(io, exchange) || !run(io, engine) || !curl.post();
  std::vector<double> ours, bare, anchor;
  const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    failed |= !run(io, exchange);
    const auto t1 = Clock::now();
    failed |= !run(io, engine);
    const auto t2 = Clock::now();
    failed |= !curl.post();
    const auto t3 = Clock::now();
    ours.push_back(us(t1 - t0));
    bare.push_back(us(t2 - t1));
    anchor.push_back(us(t3 - t2));
  }
  if (failed) state.SkipWithError("a request failed");
  const double a = median(ours), b = median(anchor);
  state.counters["exchange_median_us"] = a;
  state.counters["engine_median_us"] = median(bare);
  state.counters["curl_easy_median_us"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
  state.counters["target_ratio"] = 1.3;
}
BENCHMARK(BM_ExchangeBesideCurl)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
