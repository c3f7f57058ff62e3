// Streamed chat calls end to end, beside raw libcurl streaming of the same bytes, same run:
//
//   ours   256 calls at once through Router::stream_chat (chat permit, started and completed records in
//          a real event log, TLS on loopback, the engine thread, the stream pump, a coroutine reader
//          per call) on a two-thread runtime
//   curl   one curl multi handle driving 256 transfers of the same replies on one thread, its write
//          callback splitting events (the anchor: the least any client must do)
//
// Figures: CPU time of the client's threads per MB of event stream (the fake server's threads are
// left out; Linux counts thread CPU in 10 ms ticks, so the run is sized to take seconds; the TLS work
// is in both figures), the ratio
// ours / curl (target: at most 2), and the p99 latency of an item from the moment the server wrote
// it to the moment the reader (ours) or the write callback (curl) had it. Figures on this shared
// machine are noisy.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_scope.h"
#include "net/engine.h"
#include "router/chat_request.h"
#include "router/chat_stream.h"
#include "router/router.h"
#include "settings/document/settings.h"
#include "testkit/fake_https.h"

namespace {

using namespace corvane;
using testkit::FakeHttps;
using testkit::FakeReply;
using SteadyClock = std::chrono::steady_clock;

constexpr int kStreams = 256;
constexpr int kEvents = 200;
constexpr std::string_view kUrl = "https://openrouter.ai/api/v1/chat/completions";

std::string event_data(int i) {
  std::string text = "item " + std::to_string(i) + ": ";
  while (text.size() < 480) text += "the value is returned to the caller; ";
  return R"({"id":"gen-1","choices":[{"delta":{"content":")" + text + R"("}}]})";
}

std::vector<std::string> reply_data() {
  std::vector<std::string> data;
  for (int i = 0; i < kEvents; ++i) data.push_back(event_data(i));
  data.push_back(R"({"choices":[{"finish_reason":"stop","delta":{}}],"usage":{"prompt_tokens":3,"cost":0.01}})");
  data.push_back("[DONE]");
  return data;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// When the server wrote each chunk of each stream (stream number from the request's model).
struct SendTimes {
  std::mutex mu;
  std::vector<std::vector<std::int64_t>> at = std::vector<std::vector<std::int64_t>>(kStreams);
  void mark(int stream, std::size_t index) {
    std::lock_guard lk(mu);
    auto& v = at[stream];
    if (v.size() <= index) v.resize(index + 1, 0);
    v[index] = now_ns();
  }
};

int stream_of_body(const std::string& body) {
  auto at = body.find("\"m-");
  return at == std::string::npos ? 0 : std::stoi(body.substr(at + 3));
}

// CPU seconds of this process's own threads: every one is named "corvane-..." (runtime workers and
// blocking pool, the HTTP engine, the event log writer); the fake server's are not.
double client_cpu() {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (!line.substr(open + 1, close - open - 1).starts_with("corvane")) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;
    unsigned long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  closedir(dir);
  return total;
}

double p99(std::vector<std::int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() * 99 / 100]) / 1000.0;
}

struct Figures {
  double cpu_s = 0;
  double mb = 0;
  double p99_us = 0;
};

// ---- ours -----------------------------------------------------------------------------------------

Figures run_ours(router::Router& r, SendTimes& sent, async::Runtime& rt) {
  std::mutex mu;
  std::vector<std::int64_t> latencies;
  std::atomic<int> done{0};
  std::atomic<std::size_t> bytes{0};
  const double cpu0 = client_cpu();
  for (int s = 0; s < kStreams; ++s) {
    async::spawn(rt.executor(), "bench_stream", [&, s]() -> asio::awaitable<void> {
      router::ChatRequest req;
      router::ChatMessage m;
      m.content.v = router::MessageContent::Text{"hello"};
      req.messages.push_back(std::move(m));
      req.session_key = "s-" + std::to_string(s);
      settings::ModelBinding b{"m-" + std::to_string(s), "", std::nullopt, settings::EndpointKind::OpenRouter};
      auto open = r.stream_chat(settings::ModelRole::Orchestrator, std::move(b), std::move(req), std::nullopt);
      auto stream = co_await std::move(open);
      std::vector<std::int64_t> mine;
      std::size_t index = 0, got = 0;
      if (stream) {
        for (;;) {
          auto next = stream->next();
          auto entry = co_await std::move(next);
          if (!entry) break;
          if (!*entry) break;
          if (auto* t = std::get_if<router::StreamItem::Text>(&(*entry)->v)) {
            const std::int64_t at = now_ns();
            got += t->text.size();
            std::lock_guard lk(sent.mu);
            const auto& times = sent.at[s];
            if (index < times.size() && times[index] != 0) mine.push_back(at - times[index]);
            ++index;
          }
        }
      }
      bytes += got;
      {
        std::lock_guard lk(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      }
      ++done;
    });
  }
  while (done.load() < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Let the pumps write their completed records before the CPU is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return Figures{client_cpu() - cpu0, static_cast<double>(bytes.load()) / 1e6, p99(latencies)};
}

// ---- curl -----------------------------------------------------------------------------------------

struct CurlStream {
  int stream = 0;
  std::size_t index = 0;
  std::size_t bytes = 0;
  std::string tail;  // the bytes of an event not yet complete
  SendTimes* sent = nullptr;
  std::vector<std::int64_t>* latencies = nullptr;
};

std::size_t curl_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<CurlStream*>(user);
  const std::size_t len = size * n;
  s->bytes += len;
  s->tail.append(data, len);
  std::size_t from = 0;
  for (;;) {
    auto end = s->tail.find("\n\n", from);
    if (end == std::string::npos) break;
    const std::int64_t at = now_ns();
    {
      std::lock_guard lk(s->sent->mu);
      const auto& times = s->sent->at[s->stream];
      if (s->index < static_cast<std::size_t>(kEvents) && s->index < times.size() && times[s->index] != 0)
        s->latencies->push_back(at - times[s->index]);
    }
    ++s->index;
    from = end + 2;
  }
  s->tail.erase(0, from);
  return len;
}

Figures run_curl(int port, const std::string& ca, SendTimes& sent) {
  Figures out;
  std::vector<std::int64_t> latencies;
  std::thread t([&] {
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    CURLM* multi = curl_multi_init();
    curl_slist* connect_to = curl_slist_append(nullptr, ("openrouter.ai:443:127.0.0.1:" + std::to_string(port)).c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer sk-or-bench");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::vector<std::unique_ptr<CurlStream>> streams;
    std::vector<std::string> bodies;
    std::vector<CURL*> easies;
    bodies.reserve(kStreams);
    for (int s = 0; s < kStreams; ++s) {
      auto cs = std::make_unique<CurlStream>();
      cs->stream = s;
      cs->sent = &sent;
      cs->latencies = &latencies;
      bodies.push_back(R"({"model":"m-)" + std::to_string(s) + R"(","stream":true})");
      CURL* e = curl_easy_init();
      curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_URL, std::string(kUrl).c_str());
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bodies.back().c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, curl_write);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, cs.get());
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_multi_add_handle(multi, e);
      easies.push_back(e);
      streams.push_back(std::move(cs));
    }
    int running = 1;
    while (running) {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    for (CURL* e : easies) {
      curl_multi_remove_handle(multi, e);
      curl_easy_cleanup(e);
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(connect_to);
    curl_slist_free_all(headers);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    out.cpu_s = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9;
    std::size_t bytes = 0;
    for (const auto& s : streams) bytes += s->bytes;
    out.mb = static_cast<double>(bytes) / 1e6;
  });
  t.join();
  out.p99_us = p99(std::move(latencies));
  return out;
}

void BM_chat_streams(benchmark::State& state) {
  SendTimes sent;
  FakeHttps fake({.hosts = {"openrouter.ai"}, .threads = kStreams + 16});
  const std::vector<std::string> data = reply_data();
  fake.on("POST", "/api/v1/chat/completions", [&](const testkit::FakeRequest& req) {
    const int s = stream_of_body(req.body);
    FakeReply reply = FakeReply::sse(data);
    reply.content_type = "text/event-stream";
    sent.mark(s, 0);
    reply.before_chunk = [&sent, s](std::size_t index) { sent.mark(s, index); };
    return reply;
  });
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};

  char tmpl[] = "/tmp/corvane-bench-chat-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const Uuid task = ids::new_uuid_v7();
  const std::string folder = dir + "/task-" + task.to_string();
  std::filesystem::create_directories(folder);
  auto log = events::EventLog::open(folder + "/events.db", events::EventScope::task(task));
  if (!log) {
    state.SkipWithError(log.error().message().c_str());
    return;
  }
  auto writer = std::move(*log).into_writer();
  async::Runtime rt({.worker_threads = 2});
  auto made = router::Router::make(std::make_shared<const settings::Settings>(), writer,
                                   settings::SecretString("sk-or-bench"), {});
  if (!made) {
    state.SkipWithError("router");
    return;
  }
  std::unique_ptr<router::Router> r = std::move(*made);

  Figures ours, curl;
  for (auto _ : state) {
    sent.at.assign(kStreams, {});
    Figures o = run_ours(*r, sent, rt);
    sent.at.assign(kStreams, {});
    Figures c = run_curl(fake.port(), fake.ca_pem(), sent);
    ours.cpu_s += o.cpu_s;
    ours.mb += o.mb;
    ours.p99_us = std::max(ours.p99_us, o.p99_us);
    curl.cpu_s += c.cpu_s;
    curl.mb += c.mb;
    curl.p99_us = std::max(curl.p99_us, c.p99_us);
  }
  const double ours_ms_per_mb = ours.mb > 0 ? ours.cpu_s * 1000 / ours.mb : 0;
  const double curl_ms_per_mb = curl.mb > 0 ? curl.cpu_s * 1000 / curl.mb : 0;
  state.counters["ours_cpu_ms_per_MB"] = ours_ms_per_mb;
  state.counters["curl_cpu_ms_per_MB"] = curl_ms_per_mb;
  state.counters["cpu_ratio"] = curl_ms_per_mb > 0 ? ours_ms_per_mb / curl_ms_per_mb : 0;
  state.counters["ours_p99_item_us"] = ours.p99_us;
  state.counters["curl_p99_item_us"] = curl.p99_us;
  std::printf("chat streams: %d x %d events; ours %.2f CPU ms/MB (p99 item %.0f us), curl %.2f CPU ms/MB (p99 item "
              "%.0f us); ratio %.2f (target <= 2)\n",
              kStreams, kEvents, ours_ms_per_mb, ours.p99_us, curl_ms_per_mb, curl.p99_us,
              curl_ms_per_mb > 0 ? ours_ms_per_mb / curl_ms_per_mb : 0);
  r.reset();
  rt.shutdown();
}

BENCHMARK(BM_chat_streams)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
