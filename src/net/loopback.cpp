#include "net/loopback.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::net::loopback {

namespace {

asio::awaitable<void> write_all(asio::ip::tcp::socket& connection, std::string bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto [ec, n] = co_await connection.async_write_some(
        asio::buffer(bytes.data() + sent, bytes.size() - sent),
        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    sent += n;
  }
}

}  // namespace

std::string header_lines(const net::Headers& headers) {
  std::string out;
  for (const auto& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  return out;
}

std::string html_page_answer(std::string_view page_text, const net::Headers& extra) {
  std::string page = "<!doctype html><html><body><p>";
  page += page_text;
  page += "</p></body></html>";
  std::string out = "HTTP/1.1 200 OK\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(page.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += header_lines(extra);
  out += "\r\n";
  out += page;
  return out;
}

std::string empty_answer(std::string_view status_text, const net::Headers& extra) {
  std::string out = "HTTP/1.1 ";
  out += status_text;
  out += "\r\nContent-Length: 0\r\nConnection: close\r\n";
  out += header_lines(extra);
  out += "\r\n";
  return out;
}

asio::awaitable<void> write_html_page(asio::ip::tcp::socket& connection, std::string page_text,
                                      net::Headers extra) {
  co_await write_all(connection, html_page_answer(page_text, extra));
}

asio::awaitable<void> write_empty_response(asio::ip::tcp::socket& connection, std::string status_text,
                                           net::Headers extra) {
  co_await write_all(connection, empty_answer(status_text, extra));
}

}  // namespace corvane::net::loopback
