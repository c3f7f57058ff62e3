#include "net/loopback.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "net/form_encoding.h"
#include "net/url.h"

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

namespace {

// The next word of `text` from `pos` on, words being separated by Unicode white space.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  auto white_at = [&](std::size_t i, std::size_t& len) {
    const utf8::Sequence seq = utf8::decode_at(text, i);
    len = seq.length == 0 ? seq.bad : seq.length;
    return seq.length != 0 && utf8::is_white_space(seq.code_point);
  };
  std::size_t len = 0;
  while (pos < text.size() && white_at(pos, len)) pos += len;
  const std::size_t start = pos;
  while (pos < text.size() && !white_at(pos, len)) pos += len;
  return text.substr(start, pos - start);
}

}  // namespace

net::Headers cors_headers(std::optional<std::string_view> origin, const std::vector<std::string>& allowed) {
  if (!origin) return {};
  bool listed = false;
  for (const auto& a : allowed) listed = listed || a == *origin;
  if (!listed) return {};
  return {
      {"Access-Control-Allow-Origin", std::string(*origin)},
      {"Access-Control-Allow-Methods", "GET, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type"},
      {"Access-Control-Allow-Private-Network", "true"},
      {"Vary", "Origin"},
  };
}

RequestHead parse_head(std::string_view bytes) {
  const std::string text = utf8::lossy(bytes);
  RequestHead head;
  std::string_view rest = text;
  auto next_line = [&rest]() {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const std::string_view request_line = next_line();
  std::size_t pos = 0;
  head.method = next_word(request_line, pos);
  head.target = next_word(request_line, pos);
  while (!rest.empty()) {
    const std::string_view line = next_line();
    if (utf8::trim_white_space(line).empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii::iequals(utf8::trim_white_space(line.substr(0, colon)), "origin")) {
      head.origin = std::string(utf8::trim_white_space(line.substr(colon + 1)));
      break;
    }
  }
  return head;
}

Answer answer(const RequestHead& head, const RedirectWaitParams& params) {
  const net::Headers extra =
      cors_headers(head.origin ? std::optional<std::string_view>(*head.origin) : std::nullopt, params.allowed_origins);
  auto status = [&](std::string_view text) { return Answer{empty_answer(text, extra), std::nullopt}; };

  const auto url = Url::parse("http://127.0.0.1" + head.target);
  if (!url) return status("400 Bad Request");
  if (ascii::iequals(head.method, "OPTIONS")) return status("204 No Content");
  if (params.cancel_path && url->path() == *params.cancel_path) {
    Answer a = status("200 OK");
    a.outcome = RedirectOutcome::of(RedirectOutcome::Kind::Cancelled);
    return a;
  }
  if (url->path() != params.callback_path) return status("404 Not Found");

  std::optional<std::string> code, state, error, error_description;
  if (const auto query = url->query()) {
    for (auto& [key, value] : form_decode(*query)) {
      if (key == "code") code = std::move(value);
      else if (key == "state") state = std::move(value);
      else if (key == "error") error = std::move(value);
      else if (key == "error_description") error_description = std::move(value);
    }
  }
  if (error) {
    return Answer{html_page_answer(params.failure_text, extra),
                  RedirectOutcome::with_text(RedirectOutcome::Kind::NotCompleted,
                                             std::move(error_description ? *error_description : *error))};
  }
  if (code) {
    return Answer{html_page_answer(params.success_text, extra),
                  RedirectOutcome::with_code(std::move(*code), std::move(state))};
  }
  return status("404 Not Found");
}

std::string cancel_request(std::uint16_t port) {
  return "GET /cancel HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

}  // namespace corvane::net::loopback
