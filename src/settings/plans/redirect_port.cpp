#include "settings/plans/redirect_port.h"

#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <string>

#include "base/async/sleep.h"
#include "base/log/log.h"
#include "net/loopback.h"

namespace corvane::settings {

namespace {

constexpr std::string_view kLog = "corvane_settings::plans::redirect_port";
constexpr std::uint32_t kAttempts = 10;
constexpr std::chrono::milliseconds kRetryGap{200};

using tcp = asio::ip::tcp;

}  // namespace

RedirectBind default_redirect_bind() {
  return [](const asio::any_io_executor& ex, std::uint16_t port) -> std::expected<tcp::acceptor, std::error_code> {
    tcp::acceptor listener(ex);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    std::error_code ec;
    listener.open(at.protocol(), ec);
    // What a listener of the platform gets by default, so a port left in TIME_WAIT binds at once.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
    return listener;
  };
}

asio::awaitable<std::expected<std::optional<tcp::acceptor>, PlanAuthError>> bind_redirect_port(
    std::uint16_t port, bool ask_to_stop, std::shared_ptr<Clock> clock, RedirectBind bind) {
  using Result = std::expected<std::optional<tcp::acceptor>, PlanAuthError>;
  const auto ex = co_await asio::this_coro::executor;
  bool cancel_sent = !ask_to_stop;
  for (std::uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    auto bound = bind(ex, port);
    if (bound) co_return Result(std::move(*bound));
    // Asio's system category does not map to the generic conditions, so both spellings are asked.
    const bool in_use = bound.error() == asio::error::address_in_use || bound.error() == std::errc::address_in_use;
    if (!in_use) {
      co_return std::unexpected(PlanAuthError::with_text(
          PlanAuthError::Kind::ListenFailed,
          "could not bind 127.0.0.1:" + std::to_string(port) + ": " + bound.error().message()));
    }
    if (!cancel_sent) {
      cancel_sent = true;
      auto send = net::loopback::send_cancel(port, clock);
      const auto sent = co_await std::move(send);
      if (!sent) {
        log::debug(kLog, "no login server answered the cancel request on this port",
                   {{"port", port}, {"error", sent.error()}});
      }
    }
    auto gap = async::sleep_for(clock, kRetryGap);
    const auto slept = co_await std::move(gap);
    if (!slept) co_return Result(std::nullopt);
  }
  co_return Result(std::nullopt);
}

}  // namespace corvane::settings
