#pragma once
// The answers the plan sign-in's loopback redirect listener gives the browser.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "net/engine.h"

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

}  // namespace corvane::net::loopback
