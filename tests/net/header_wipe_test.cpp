// Credentials in request headers: no block libcurl frees still holds one. libcurl's allocations go
// through a watching allocator installed before libcurl is first used in this program, so a test can
// ask whether any freed block held a given text.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "net/engine.h"

namespace corvane_net_testing {
namespace {

namespace net = corvane::net;

// Every block carries its size in front, so a free can look at the bytes it gives back.
constexpr std::size_t kHeader = 16;

std::atomic<const char*> g_watched{nullptr};
std::atomic<std::size_t> g_watched_size{0};
std::atomic<int> g_seen{0};

void look_at(const void* block, std::size_t size) {
  const char* watched = g_watched.load();
  if (watched != nullptr && memmem(block, size, watched, g_watched_size.load()) != nullptr) g_seen.fetch_add(1);
}

void* watch_malloc(std::size_t size) {
  auto* base = static_cast<char*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  return base + kHeader;
}

void watch_free(void* block) {
  if (block == nullptr) return;
  char* base = static_cast<char*>(block) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, base, sizeof size);
  look_at(block, size);
  std::free(base);
}

void* watch_realloc(void* block, std::size_t size) {
  void* grown = watch_malloc(size);
  if (grown == nullptr || block == nullptr) return grown;
  std::size_t old = 0;
  std::memcpy(&old, static_cast<char*>(block) - kHeader, sizeof old);
  std::memcpy(grown, block, old < size ? old : size);
  watch_free(block);
  return grown;
}

char* watch_strdup(const char* text) {
  std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(watch_malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* watch_calloc(std::size_t count, std::size_t size) {
  void* block = watch_malloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

const bool g_installed =
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, watch_malloc, watch_free, watch_realloc, watch_strdup, watch_calloc) ==
    CURLE_OK;

class Watch {
 public:
  explicit Watch(const std::string& text) : text_(text) {
    g_seen = 0;
    g_watched_size = text_.size();
    g_watched = text_.c_str();
  }
  ~Watch() { g_watched = nullptr; }
  int seen() const { return g_seen.load(); }
  void reset() { g_seen = 0; }

 private:
  std::string text_;
};

// A loopback port nobody listens on: the connection is refused before libcurl formats the request, so
// the only copies of the header are the ones the engine handed over.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HeaderWipe, NoBlockLibcurlFreesStillHoldsTheBearerToken) {
  ASSERT_TRUE(g_installed);
  const std::string token = "wipe-me-7c1f0e9a2b44d";
  Watch watch(token);
  // The watch sees libcurl's frees: a header list freed as it is counts.
  curl_slist_free_all(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()));
  ASSERT_EQ(watch.seen(), 1);
  watch.reset();

  net::Engine& engine = **net::Engine::process();
  net::ScopedTransportOverride route{{"127.0.0.1", closed_port(), ""}};
  for (const char* method : {"GET", "POST"}) {
    net::Request request;
    request.method = method;
    request.url = "https://api.example.test/v1/models";
    request.headers = {{"Authorization", "Bearer " + token}, {"X-Empty", ""}};
    std::promise<std::string> head;
    auto exchange = engine.start({}, std::move(request), [&head](std::expected<net::ResponseHead, net::HttpError> r) {
      head.set_value(r ? std::string("a head") : r.error().message());
    });
    EXPECT_NE(head.get_future().get(), "a head") << method;
    exchange.reset();
    auto stats = engine.settle();
    EXPECT_EQ(stats.easy_handles, 0u) << method;
    EXPECT_EQ(watch.seen(), 0) << method;
  }
}

}  // namespace
}  // namespace corvane_net_testing
