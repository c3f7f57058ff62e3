#pragma once
// The wait for a browser sign-in's redirect: the provider's page sends the user's browser to a listener
// on 127.0.0.1, whose request carries the authorization code (or the refusal) in its query. Every
// browser sign-in of the application (the plans, OpenRouter, MCP servers) waits here.
//
//   asio::ip::tcp::acceptor listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
//   net::RedirectWaitParams params{.callback_path = "/callback", .success_text = "...", ...};
//   net::RedirectOutcome got = co_await net::oauth_callback::wait_for_redirect(std::move(listener),
//                                                                              params, clock);
//   if (got.kind == net::RedirectOutcome::Kind::Code) ... compare got.state, exchange got.code
//
// The state is not checked here: the caller compares it with the one it sent (state_mismatch, pkce.h).
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace corvane::net {

// What the caller fixes for one wait; only read during it.
struct RedirectWaitParams {
  // A request whose URL path equals it ends the wait as Cancelled; none: no cancel path.
  std::optional<std::string> cancel_path;
  // The path on which the provider's redirect arrives.
  std::string callback_path;
  // The sentences shown in the browser tab when the redirect carried a code / an error. Inserted into
  // the page as they are: they must hold no markup.
  std::string success_text;
  std::string failure_text;
  // Web origins that may call the listener from a page of theirs (cross-origin); empty: none.
  std::vector<std::string> allowed_origins;
  // How long the whole wait may last; a limit that would overflow the clock means no limit.
  std::chrono::nanoseconds time_limit{std::chrono::seconds(300)};
};

struct RedirectOutcome {
  enum class Kind : std::uint8_t {
    Code,          // a callback request carried "code" and no "error"
    ListenFailed,  // accepting a connection failed: `text` is the error's text
    NotCompleted,  // a callback request carried "error": `text` is error_description, else error
    Cancelled,     // a request for the cancel path arrived (or the wait itself was cancelled)
    TimedOut,      // the time limit passed first
  };
  Kind kind = Kind::TimedOut;
  std::string code;                  // Code
  std::optional<std::string> state;  // Code
  std::string text;                  // ListenFailed, NotCompleted

  static RedirectOutcome of(Kind kind) {
    RedirectOutcome o;
    o.kind = kind;
    return o;
  }
  static RedirectOutcome with_text(Kind kind, std::string text) {
    RedirectOutcome o = of(kind);
    o.text = std::move(text);
    return o;
  }
  static RedirectOutcome with_code(std::string code, std::optional<std::string> state) {
    RedirectOutcome o = of(Kind::Code);
    o.code = std::move(code);
    o.state = std::move(state);
    return o;
  }
  friend bool operator==(const RedirectOutcome&, const RedirectOutcome&) = default;
};

// Opens a URL in the user's default browser, or gives the error's text. The application passes the
// desktop shell's system opener; tests record the URL and play the browser.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

namespace oauth_callback {

// Serves `listener` (bound on the loopback address by the caller) until a request settles the wait or
// the time limit passes on `clock`. At most 32 connections are served at once; further ones wait in the
// system's backlog. Each connection has 5 s of `clock` time to send its request head and gets one fixed
// reply, then is closed; requests that are not the redirect (a favicon, a preflight, a stray path) do
// not end the wait.
//
// Owns the listener: when the wait returns, it and every connection still in progress have been closed
// (those without a reply), so the port accepts nothing more and may be bound again. Cancelling the
// awaiting coroutine ends the wait the same way, with Cancelled.
asio::awaitable<RedirectOutcome> wait_for_redirect(asio::ip::tcp::acceptor listener, RedirectWaitParams params,
                                                   std::shared_ptr<Clock> clock = Clock::system());

}  // namespace oauth_callback

}  // namespace corvane::net
