// Capped body reads through the HTTP engine beside a plain socket read of the same body, both over
// loopback from the same in-process server, plus the memory a capped read holds at its peak.
//
//   engine_capped_read/...   GET through the engine + read_capped (our figure)
//   plain_socket_read        connect, send the request, recv() everything (the anchor)
// Counters: bytes_per_second; peak_alloc_MiB = the most heap the reading side held at once above its
// starting point (operator new, engine thread included; libcurl's own 32 KiB receive buffer is
// malloc'd and not counted); bound_MiB = the cap + the chunk in the reader's hands + the engine's
// window being refilled meanwhile (each at most net::Engine::kWindow).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "net/client.h"
#include "net/http_body.h"

// Heap accounting for the whole process (the test server allocates nothing per request).
namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
void note_alloc(void* p) {
  if (!p) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace net = corvane::net;
namespace http_body = corvane::net::http_body;

constexpr std::size_t kBody = 16u << 20;

// Serves every connection one fixed 200 reply of kBody bytes, then closes it.
class BodyServer {
 public:
  BodyServer() : body_(kBody, 'b') {
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(kBody) + "\r\nConnection: close\r\n\r\n";
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::size_t reply_size() const { return head_.size() + body_.size(); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      std::size_t seen = 0;
      // Read the request head (small and sent at once by both clients).
      while (seen < 4 || std::string_view(buf, seen).find("\r\n\r\n") == std::string_view::npos) {
        ssize_t n = ::recv(c, buf + seen, sizeof buf - seen, 0);
        if (n <= 0) break;
        seen += static_cast<std::size_t>(n);
        if (seen == sizeof buf) break;
      }
      send_all(c, head_);
      send_all(c, body_);
      ::close(c);
    }
  }
  static void send_all(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  std::string body_;
  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

BodyServer& server() {
  static BodyServer s;
  return s;
}

void engine_capped_read(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  auto& srv = server();
  net::ScopedTransportOverride route({"127.0.0.1", srv.port(), ""});
  auto client = *net::Client::build({});
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/body";
  long long worst = 0;
  for (auto _ : state) {
    const long long base = g_live.load();
    g_peak.store(base);
    std::size_t got = 0;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          net::Request req;
          req.url = url;
          auto reply = co_await client.send(std::move(req));
          if (!reply) co_return;
          auto text = co_await http_body::read_capped(std::move(*reply), cap);
          if (text) got = text->size();
        },
        [](std::exception_ptr) {});
    io.run();
    worst = std::max(worst, g_peak.load() - base);
    if (got != std::min(cap, kBody)) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::min(cap, kBody)));
  state.counters["peak_alloc_MiB"] = static_cast<double>(worst) / (1 << 20);
  state.counters["bound_MiB"] = static_cast<double>(cap + 2 * net::Engine::kWindow) / (1 << 20);
}

void plain_socket_read(benchmark::State& state) {
  auto& srv = server();
  const std::string request = "GET /body HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  long long worst = 0;
  for (auto _ : state) {
    const long long base = g_live.load();
    g_peak.store(base);
    // A fresh buffer each time, as the engine's reader has: fresh pages cost the same on both sides.
    std::string into;
    into.reserve(srv.reply_size());
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(srv.port()));
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::send(c, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    worst = std::max(worst, g_peak.load() - base);
    if (into.size() != srv.reply_size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  state.counters["peak_alloc_MiB"] = static_cast<double>(worst) / (1 << 20);
}

BENCHMARK(plain_socket_read)->Unit(benchmark::kMillisecond)->UseRealTime();
// The whole 16 MiB body under the models catalog's cap, then a 1 MiB cap on the same body: memory
// follows the cap, not the body.
BENCHMARK(engine_capped_read)->Arg(16 << 20)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
