#pragma once
// One connection of a browser sign-in's loopback redirect listener: a small HTTP/1.1 responder written
// directly on the socket. It reads only the request line and the Origin header of a head of at most
// 17,408 bytes, never a body, answers every request with one fixed reply and closes the connection.
// Also the cancel request that asks an older listener holding a port to end its wait.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "net/engine.h"
#include "net/oauth_callback.h"

namespace corvane::net::loopback {

// The header block of a reply: for each pair in order the name, ": ", the value and CR LF; an empty list
// gives the empty text.
std::string header_lines(const net::Headers& headers);

// The complete bytes of a 200 answer carrying `page_text` (inserted as given) in a small HTML page,
// then `extra` headers in order.
std::string html_page_answer(std::string_view page_text, const net::Headers& extra);
// The complete bytes of a body-less answer with `status_text` (e.g. "204 No Content").
std::string empty_answer(std::string_view status_text, const net::Headers& extra);

// Write those answers on an accepted connection, which must stay open until the await completes.
// Write failures are dropped: the listener carries on with its own flow.
asio::awaitable<void> write_html_page(asio::ip::tcp::socket& connection, std::string page_text,
                                      net::Headers extra);
asio::awaitable<void> write_empty_response(asio::ip::tcp::socket& connection, std::string status_text,
                                           net::Headers extra);

// The head is read until it holds CR LF CR LF or more than this many bytes, in chunks of kReadChunk, so
// it never exceeds kHeadLimit + kReadChunk bytes.
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kReadChunk = 1024;
// How long a connection has, from its accept, to send its head; then what arrived is answered.
inline constexpr std::chrono::seconds kHeadTime{5};

// The five cross-origin headers (Allow-Origin echoing `origin`, Allow-Methods, Allow-Headers,
// Allow-Private-Network, Vary) when `origin` equals one of `allowed` exactly; otherwise none.
net::Headers cors_headers(std::optional<std::string_view> origin, const std::vector<std::string>& allowed);

// What is read of a request head: the first two words of the request line (empty when missing) and the
// Origin header's trimmed value, the first one before the blank line that ends the head.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> origin;
};
// `bytes` as received (invalid UTF-8 becomes U+FFFD); never fails, whatever the bytes.
RequestHead parse_head(std::string_view bytes);

// The reply a request gets and what it settles: the complete bytes to write and the outcome (none: the
// request was not the redirect and the wait goes on).
struct Answer {
  std::string reply;
  std::optional<RedirectOutcome> outcome;
};
Answer answer(const RequestHead& head, const RedirectWaitParams& params);

// Serves one accepted connection: reads its head within kHeadTime of `clock` (a silent or slow client
// is answered on what it sent), writes the answer and closes the connection. A read or write failure is
// dropped. Cancelling the awaiting coroutine closes the connection without a reply and gives none.
asio::awaitable<std::optional<RedirectOutcome>> serve_connection(asio::ip::tcp::socket connection,
                                                                 RedirectWaitParams params,
                                                                 std::shared_ptr<Clock> clock);

// "GET /cancel HTTP/1.1\r\nHost: 127.0.0.1:<port>\r\nConnection: close\r\n\r\n".
std::string cancel_request(std::uint16_t port);
// Connects to 127.0.0.1:`port` within 2 s and writes cancel_request within 2 s (both on `clock`), reads
// nothing back and closes. The failure's text: the system error's, or "connect timed out" /
// "write timed out".
asio::awaitable<std::expected<void, std::string>> send_cancel(std::uint16_t port, std::shared_ptr<Clock> clock);

}  // namespace corvane::net::loopback
