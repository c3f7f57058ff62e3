// Server-sent events, each figure beside its anchor from the same run, timed in turns within each
// iteration so that a busy machine slows both alike:
//   decode: net::SseDecoder over a body fed in 64 KiB chunks (the engine's window), beside a memchr line
//           split of the same chunks (target: at most 3x);
//   parse:  ChatCompletionsStream over a chat-completions reply, events handed out one by one, beside
//           nlohmann::json::parse of the same data lines (target: at most 1.5x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/sse_decoder.h"
#include "router/chat_completions_stream.h"

namespace {

using namespace corvane;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kBody = 8 * 1024 * 1024;

std::vector<std::string> chunked(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += kChunk) out.push_back(body.substr(i, kChunk));
  return out;
}

// A body of events whose data lines are `data_bytes` long: JSON text, mostly ASCII as upstream replies
// are, with a two-byte character every 50 bytes or so.
std::string body_of(std::size_t data_bytes) {
  std::string data = R"({"choices":[{"delta":{"content":")";
  while (data.size() + 60 < data_bytes) data += "the value is returned to the caller, d\xC3\xA9j\xC3\xA0 vu; ";
  data += R"("}}]})";
  std::string body;
  while (body.size() < kBody) body += "data: " + data + "\n\n";
  return body;
}

// The engine hands each chunk over by move; so does this (the copies are made before the clock starts).
std::size_t decode_events(std::vector<std::string> chunks) {
  net::SseDecoder dec;
  std::size_t events = 0;
  for (auto& c : chunks) {
    dec.feed(std::move(c));
    for (;;) {
      auto step = dec.next();
      if (step.kind != net::SseStep::Kind::event) break;
      ++events;
      benchmark::DoNotOptimize(step.event.data.data());
    }
  }
  return events;
}

std::size_t memchr_lines(const std::vector<std::string>& chunks) {
  std::size_t lines = 0;
  for (const auto& c : chunks) {
    const char* p = c.data();
    const char* end = p + c.size();
    while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
  }
  return lines;
}

std::map<std::string, std::map<std::string, double>> g_figures;

void BM_decode(benchmark::State& state) {
  const std::size_t event_bytes = static_cast<std::size_t>(state.range(0));
  const auto chunks = chunked(body_of(event_bytes));
  double ours = 0, anchor = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    auto copies = chunks;
    const auto t0 = std::chrono::steady_clock::now();
    events = decode_events(std::move(copies));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(memchr_lines(chunks));
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mb = static_cast<double>(kBody) / 1e6 * static_cast<double>(state.iterations());
  auto& f = g_figures["decode " + std::to_string(event_bytes) + " B events"];
  f["ours"] = mb / ours;
  f["anchor"] = mb / anchor;
  f["ratio"] = ours / anchor;
  state.counters["MB_s"] = mb / ours;
  state.counters["memchr_MB_s"] = mb / anchor;
  state.counters["events"] = static_cast<double>(events);
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_decode)->Arg(200)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// A reply like a real one: content deltas of a few words, some reasoning, a usage chunk and "[DONE]".
std::string chat_reply(std::vector<std::string>& data_lines) {
  std::string body;
  for (int i = 0; i < 20'000; ++i) {
    std::string data;
    if (i % 10 == 0) {
      data = R"({"id":"gen-1750000000-abcdefghij","provider":"Anthropic","model":"anthropic/claude-sonnet-4.5","object":"chat.completion.chunk","created":1750000000,"choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning":"Let me look at the file first.","reasoning_details":[{"type":"reasoning.text","text":"Let me look at the file first.","format":"anthropic-claude-v1","index":0}]},"finish_reason":null,"native_finish_reason":null,"logprobs":null}]})";
    } else {
      data = R"({"id":"gen-1750000000-abcdefghij","provider":"Anthropic","model":"anthropic/claude-sonnet-4.5","object":"chat.completion.chunk","created":1750000000,"choices":[{"index":0,"delta":{"role":"assistant","content":" the value is returned to the caller, d\u00e9j\u00e0 vu"},"finish_reason":null,"native_finish_reason":null,"logprobs":null}]})";
    }
    data_lines.push_back(data);
    body += "data: " + data + "\n\n";
  }
  const std::string usage =
      R"({"id":"gen-1750000000-abcdefghij","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1200,"completion_tokens":800,"total_tokens":2000,"cost":0.0123,"prompt_tokens_details":{"cached_tokens":1000}}})";
  data_lines.push_back(usage);
  body += "data: " + usage + "\n\ndata: [DONE]\n\n";
  return body;
}

void BM_chat_completions(benchmark::State& state) {
  std::vector<std::string> lines;
  const auto chunks = chunked(chat_reply(lines));
  double ours = 0, anchor = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    auto copies = chunks;
    const auto t0 = std::chrono::steady_clock::now();
    router::ChatCompletionsStream s(router::ChatCompletionsStream::Flavour::OpenRouter, net::SseSource(router::kSseBufferCap),
                                    async::CancellationToken{});
    events = 0;
    for (auto& c : copies) {
      s.source().push(net::Chunk{std::move(c)});
      for (;;) {
        auto step = s.poll_next();
        if (step.kind != router::StreamPoll::Kind::event) break;
        ++events;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& l : lines) benchmark::DoNotOptimize(nlohmann::json::parse(l));
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(lines.size()) * static_cast<double>(state.iterations());
  auto& f = g_figures["chat-completions data lines"];
  f["ours"] = n / ours;
  f["anchor"] = n / anchor;
  f["ratio"] = ours / anchor;
  state.counters["lines_s"] = n / ours;
  state.counters["nlohmann_lines_s"] = n / anchor;
  state.counters["events"] = static_cast<double>(events);
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_chat_completions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nSSE decode (MB/s) beside a memchr line split (target <= 3x); chat-completions parse (lines/s)"
              " beside nlohmann::json::parse of the same data lines (target <= 1.5x)\n");
  for (auto& [name, f] : g_figures) {
    std::printf("  %-30s ours %12.0f | anchor %12.0f | ratio %.2fx\n", name.c_str(), f["ours"], f["anchor"], f["ratio"]);
  }
  return 0;
}
