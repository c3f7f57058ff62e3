// The sign-in redirect listener's round trip beside a bare accept-read-write loop on loopback.
//
//   redirect_round_trip   connect, send a request for the callback path, read the reply to its end;
//                         the wait holds 31 idle connections besides it, so every one of its 32 slots
//                         is in use (our figure)
//   bare_accept_loop      the same client against a blocking accept, read-to-blank-line, write, close
//                         loop on a thread of its own (the anchor)
// Target: our round trip within 3x the anchor's.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/cancellation.h"
#include "base/async/runtime.h"
#include "base/clock.h"
#include "net/loopback.h"
#include "net/oauth_callback.h"
#include "testkit/loopback_support.h"

namespace {

using namespace corvane;
using tcp = asio::ip::tcp;

constexpr std::string_view kRequest = "GET /auth/callback?state=only HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void round_trip(benchmark::State& state, std::uint16_t port) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    testkit::RawPeer peer(port);
    peer.send(kRequest);
    bytes += peer.read_to_end().size();
  }
  benchmark::DoNotOptimize(bytes);
}

void redirect_round_trip(benchmark::State& state) {
  asio::io_context io;
  auto listener = testkit::loopback_listener(io);
  const std::uint16_t port = listener.local_endpoint().port();
  net::RedirectWaitParams params;
  params.callback_path = "/auth/callback";
  params.success_text = "Connected.";
  params.failure_text = "Not connected.";
  async::CancellationToken stop;
  auto body = [&, listener = std::move(listener)]() mutable -> asio::awaitable<void> {
    auto wait = net::oauth_callback::wait_for_redirect(std::move(listener), params, Clock::system());
    co_await std::move(wait);
  };
  async::spawn(io.get_executor(), "bench_wait", std::move(body), stop);
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  std::vector<std::unique_ptr<testkit::RawPeer>> idle;
  for (int i = 0; i < 31; ++i) idle.push_back(std::make_unique<testkit::RawPeer>(port));
  round_trip(state, port);

  stop.cancel();
  guard.reset();
  runner.join();
}

void bare_accept_loop(benchmark::State& state) {
  asio::io_context io;
  auto listener = testkit::loopback_listener(io);
  const std::uint16_t port = listener.local_endpoint().port();
  std::atomic<bool> done{false};
  const std::string reply = net::loopback::empty_answer("404 Not Found", {});
  std::thread server([&] {
    while (!done) {
      tcp::socket s(io);
      asio::error_code ec;
      listener.accept(s, ec);
      if (ec) return;
      std::string head;
      char chunk[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec || n == 0) break;
        head.append(chunk, n);
      }
      asio::write(s, asio::buffer(reply), ec);
    }
  });
  round_trip(state, port);
  done = true;
  { testkit::RawPeer wake(port); }  // lets the loop see `done`
  server.join();
}

}  // namespace

BENCHMARK(redirect_round_trip)->UseRealTime();
BENCHMARK(bare_accept_loop)->UseRealTime();
BENCHMARK_MAIN();
