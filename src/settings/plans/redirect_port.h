#pragma once
// Binding the loopback listener of a browser sign-in whose provider accepts a redirect to a few fixed
// ports only. An older listener of ours still holding the port (an abandoned sign-in in another window)
// is asked to give it up with the cancel request, then the bind is tried again for about two seconds.
//
//   auto bound = co_await bind_redirect_port(1455, /*ask_to_stop=*/true, clock);
//   if (!bound) ... ListenFailed: stop trying ports
//   else if (!*bound) ... the port stayed in use: try the next one
//   else ... (*bound)->local_endpoint(), wait_for_redirect(std::move(**bound), ...)
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "base/clock.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane::settings {

// Binds and listens on 127.0.0.1:`port` with the platform's default listener options, or gives the
// system error. Tests inject their own to script refusals and count attempts.
using RedirectBind =
    std::function<std::expected<asio::ip::tcp::acceptor, std::error_code>(const asio::any_io_executor&, std::uint16_t)>;
RedirectBind default_redirect_bind();

// At most 10 binds, 200 ms of `clock` apart while the port is in use. With `ask_to_stop`, the first
// in-use failure sends the cancel request to the port once (connect and write 2 s each; a failure is
// logged at debug and the tries go on). Gives the bound listener, none when the port stayed in use,
// or ListenFailed "could not bind 127.0.0.1:<port>: <error>" at once on any other bind failure.
// Cancelling the awaiting coroutine closes anything it opened and binds nothing (none).
asio::awaitable<std::expected<std::optional<asio::ip::tcp::acceptor>, PlanAuthError>> bind_redirect_port(
    std::uint16_t port, bool ask_to_stop, std::shared_ptr<Clock> clock = Clock::system(),
    RedirectBind bind = default_redirect_bind());

}  // namespace corvane::settings
