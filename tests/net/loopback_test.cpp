// The loopback listener's answers to the browser, byte for byte.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include "testkit/http_support.h"
#include "net/loopback.h"

namespace corvane_net_testing {
namespace {

using namespace corvane::testkit;

namespace loopback = corvane::net::loopback;

TEST(LoopbackAnswers, AreByteExact) {
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {"204 without extra headers: four lines",
       loopback::empty_answer("204 No Content", {}),
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"extra headers follow in list order",
       loopback::empty_answer("302 Found", {{"Location", "https://x.test/a"}, {"Cache-Control", "no-store"}}),
       "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nConnection: close\r\nLocation: https://x.test/a\r\n"
       "Cache-Control: no-store\r\n\r\n"},
      {"an HTML page counts its length in bytes",
       loopback::html_page_answer("Signed in \xE2\x80\x94 you can close this tab.", {}),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 85\r\n"
       "Connection: close\r\n\r\n"
       "<!doctype html><html><body><p>Signed in \xE2\x80\x94 you can close this tab.</p></body></html>"},
      {"the page text goes in as given, extra headers before the blank line",
       loopback::html_page_answer("<b>ok</b>", {{"X-A", "1"}}),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 57\r\n"
       "Connection: close\r\nX-A: 1\r\n\r\n<!doctype html><html><body><p><b>ok</b></p></body></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(LoopbackAnswers, WritersSendTheWholeAnswerOnTheConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket browser(io);
  browser.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();

  // A page larger than one socket write, to go through the partial-write loop.
  const std::string page(3 << 20, 'p');
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        net::Headers extra = {{"X-Done", "1"}};
        co_await loopback::write_html_page(accepted, page, extra);
        co_await loopback::write_empty_response(accepted, "204 No Content", net::Headers{});
        accepted.close();
      },
      rethrow_into_test);
  std::string received;
  std::thread reader([&] {
    asio::error_code ec;
    asio::read(browser, asio::dynamic_buffer(received), ec);
  });
  io.run();
  reader.join();
  EXPECT_TRUE(received == loopback::html_page_answer(page, {{"X-Done", "1"}}) +
                              loopback::empty_answer("204 No Content", {}));

  // A connection the browser already dropped: the write gives up quietly.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await loopback::write_empty_response(accepted, "200 OK", net::Headers{}); },
      rethrow_into_test);
  io.restart();
  io.run();
}

}  // namespace
}  // namespace corvane_net_testing
