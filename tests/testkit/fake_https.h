#pragma once
// A fake HTTPS server inside the test process, on 127.0.0.1, for imitating outside services.
//
// Each instance makes its own throw-away CA and a certificate for `Options::hosts`, signed by it. Point
// the HTTP engine at it with the real service's URL kept as it is:
//
//   testkit::FakeHttps fake({.hosts = {"openrouter.ai"}});
//   fake.on("GET", "/api/v1/models", testkit::FakeReply::json(200, R"({"data":[]})"));
//   net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
//   ... GET https://openrouter.ai/api/v1/models ...
//   EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer k");
//
// Routes are tried in the order they were added; the first whose method and path match answers (a
// path ending in "*" matches by prefix; the query is not part of the path). A route added with a
// use limit stops matching once used that many times, so replies can be scripted in sequence. A
// request nothing matches gets 404 "no route". Every request is logged as it arrives.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testkit {

struct FakeRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // the raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first header of that name (ASCII case ignored), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  // The body, sent with a Content-Length, unless `chunks` is not empty: then each chunk is written
  // (and flushed) on its own with chunked transfer encoding.
  std::string body;
  std::vector<std::string> chunks;
  std::chrono::milliseconds head_delay{0};   // before the head is sent
  std::chrono::milliseconds chunk_delay{0};  // before each chunk after the first
  // The connection is closed after this many body bytes, without finishing the body.
  std::optional<std::size_t> close_after;
  // Called on the server's thread before each chunk after the first (after chunk_delay): a test can
  // hold the body there, mid-stream, for as long as it likes.
  std::function<void(std::size_t chunk_index)> before_chunk;

  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string body);
  // Server-sent events: each element becomes "data: <element>\n\n", one chunk each.
  static FakeReply sse(const std::vector<std::string>& data, std::chrono::milliseconds gap = {});
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeHttps {
 public:
  struct Options {
    // Names the certificate is valid for (DNS names; IP addresses are written as such).
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "openrouter.ai"};
    // Connections served at once; each open keep-alive connection holds one.
    int threads = 32;
  };
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

  FakeHttps();
  explicit FakeHttps(Options options);
  ~FakeHttps();
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;

  int port() const;
  // The throw-away CA's certificate in PEM: trust it to reach this server.
  const std::string& ca_pem() const;

  FakeHttps& on(std::string method, std::string path, FakeReply reply, std::size_t uses = kUnlimited);
  FakeHttps& on(std::string method, std::string path, FakeHandler handler, std::size_t uses = kUnlimited);

  // Every request received so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testkit
