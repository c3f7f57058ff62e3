// The web tools against their anchors, each measured in the same run.
//
//   WebFetch      one WebFetch call of a 5 MB HTML page from the tests' fake HTTPS server on loopback
//                 (guarded client, body read, UTF-8 check, HTML to Markdown), beside the anchor: a reused
//                 curl easy handle getting the same URL plus a bare gumbo parse of the page. Counter:
//                 ours / anchor (target: at most 1.5).
//   Calculator    10^5 evaluations of a 4 KiB expression, beside strtod over the same expression's
//                 literals 10^5 times (the anchor). Counter: ours / anchor (target: at most 3).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <gumbo.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/client.h"
#include "testkit/fake_https.h"
#include "tools/calculator.h"
#include "tools/web_fetch.h"

namespace {

namespace net = corvane::net;
namespace tools = corvane::tools;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
using Clock = std::chrono::steady_clock;

std::size_t collect(char* data, std::size_t size, std::size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  return size * n;
}

std::string page() {
  std::string html = "<html><head><title>Bench</title></head><body>";
  for (int i = 0; html.size() < 5'000'000; ++i) {
    html += "<h2>Section " + std::to_string(i) + "</h2><p>Some <b>bold</b> and <a href=\"/l" + std::to_string(i) +
            "\">linked</a> text, with <code>code</code>.</p><ul><li>one</li><li>two</li></ul>";
  }
  return html + "</body></html>";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_WebFetchBesideCurlAndGumbo(benchmark::State& state) {
  const std::string html = page();
  FakeHttps fake({.hosts = {"web.bench"}, .threads = 4});
  FakeReply reply = FakeReply::text(200, html);
  reply.content_type = "text/html; charset=utf-8";
  fake.on("GET", "/page", reply);
  net::ScopedTransportOverride route({"web.bench", fake.port(), fake.ca_pem()});
  const std::string url = "https://web.bench:" + std::to_string(fake.port()) + "/page";

  tools::WebFetchOptions options;
  options.client = tools::web_fetch::client_config(tools::EgressPolicy(), [](const std::string&) {
    return std::expected<std::vector<net::IpAddress>, std::string>(std::vector{*net::IpAddress::parse("127.0.0.1")});
  });
  tools::WebFetch tool(tools::EgressPolicy(), std::move(options));
  corvane::core::ToolContext ctx;
  asio::io_context io;
  auto ours = [&]() {
    std::size_t size = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          nlohmann::json args = {{"url", url}};
          auto calling = tool.call(std::move(args), ctx, corvane::async::CancellationToken());
          auto r = co_await std::move(calling);
          if (r && !r->is_failure()) size = std::get<corvane::core::ToolBody::Inline>(r->body.value).text.size();
        },
        [](std::exception_ptr) {});
    io.restart();
    io.run();
    return size;
  };

  CURL* easy = curl_easy_init();
  curl_slist* connect_to =
      curl_slist_append(nullptr, ("web.bench:" + std::to_string(fake.port()) + ":127.0.0.1:" + std::to_string(fake.port())).c_str());
  curl_blob blob{const_cast<char*>(fake.ca_pem().data()), fake.ca_pem().size(), CURL_BLOB_COPY};
  std::string sink;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  auto anchor = [&]() {
    sink.clear();
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, sink.data(), sink.size());
    const bool ok = out != nullptr && sink.size() == html.size();
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return ok;
  };

  bool failed = ours() == 0 || !anchor();
  double ours_s = 0, anchor_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    failed |= ours() == 0;
    const auto t1 = Clock::now();
    failed |= !anchor();
    const auto t2 = Clock::now();
    ours_s += seconds(t1 - t0);
    anchor_s += seconds(t2 - t1);
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(connect_to);
  if (failed) state.SkipWithError("a fetch failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s / n * 1e3;
  state.counters["curl_gumbo_ms"] = anchor_s / n * 1e3;
  state.counters["ratio"] = anchor_s > 0 ? ours_s / anchor_s : 0;
}
BENCHMARK(BM_WebFetchBesideCurlAndGumbo)->Unit(benchmark::kMillisecond)->Iterations(10);

std::string expression() {
  std::string e = "1.5";
  const char* ops[] = {" + ", " * ", " - ", " / "};
  for (int i = 0; e.size() < 4000; ++i) e += std::string(ops[i % 4]) + std::to_string(i % 97 + 1) + ".25e-1";
  return e;
}

void BM_CalculatorBesideStrtod(benchmark::State& state) {
  const std::string e = expression();
  // The literals the anchor reads: every run of digits, points and exponents.
  std::vector<std::string> literals;
  for (std::size_t i = 0; i < e.size();) {
    if ((e[i] >= '0' && e[i] <= '9') || e[i] == '.') {
      std::size_t j = i;
      while (j < e.size() && ((e[j] >= '0' && e[j] <= '9') || e[j] == '.' || e[j] == 'e' ||
                              (e[j] == '-' && e[j - 1] == 'e')))
        ++j;
      literals.push_back(e.substr(i, j - i));
      i = j;
    } else {
      ++i;
    }
  }
  constexpr int kRuns = 100'000;
  double ours_s = 0, anchor_s = 0, sink = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRuns; ++i) sink += tools::calculator::evaluate(e).value_or(0);
    const auto t1 = Clock::now();
    for (int i = 0; i < kRuns; ++i)
      for (const auto& l : literals) sink += std::strtod(l.c_str(), nullptr);
    const auto t2 = Clock::now();
    ours_s += seconds(t1 - t0);
    anchor_s += seconds(t2 - t1);
  }
  benchmark::DoNotOptimize(sink);
  state.counters["bytes"] = static_cast<double>(e.size());
  state.counters["ours_ms"] = ours_s / static_cast<double>(state.iterations()) * 1e3;
  state.counters["strtod_ms"] = anchor_s / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = anchor_s > 0 ? ours_s / anchor_s : 0;
}
BENCHMARK(BM_CalculatorBesideStrtod)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
