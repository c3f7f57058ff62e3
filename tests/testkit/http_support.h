#pragma once
// Running engine coroutines from a test: an io_context on the test thread, run until the work is done.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "net/client.h"
#include "net/http_body.h"
#include "testkit/fake_https.h"

namespace corvane::testkit {

namespace net = corvane::net;

inline void rethrow_into_test(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ADD_FAILURE() << "coroutine threw: " << ex.what();
  }
}

// Runs `fn()` to completion and gives its result.
template <class T>
T run_coro(std::function<asio::awaitable<T>()> fn) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await fn()); }, rethrow_into_test);
  io.run();
  return std::move(*out);
}

// A client with the shared profile's settings and no time-outs to speak of.
inline net::Client test_client(net::ClientConfig config = {}) {
  auto c = net::Client::build(std::move(config));
  EXPECT_TRUE(c.has_value());
  return *c;
}

inline net::Request get(std::string url) {
  net::Request r;
  r.url = std::move(url);
  return r;
}

// GET then read_capped: the text, or the error's message prefixed with "error: ".
inline std::string fetch_capped(const net::Client& client, std::string url, std::size_t cap) {
  return run_coro<std::string>([&]() -> asio::awaitable<std::string> {
    auto reply = co_await client.send(get(url));
    if (!reply) co_return "error: " + reply.error().message();
    auto body = co_await corvane::net::http_body::read_capped(std::move(*reply), cap);
    if (!body) co_return "error: " + body.error().message();
    co_return std::move(*body);
  });
}

}  // namespace corvane::testkit
