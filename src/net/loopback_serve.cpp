// The socket side of the loopback listener: one connection served, and the cancel request sent.
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>

#include "base/async/sleep.h"
#include "base/async/token.h"
#include "base/log/log.h"
#include "net/loopback.h"

namespace corvane::net::loopback {

namespace {

constexpr std::string_view kLog = "corvane_net::loopback";
constexpr std::chrono::seconds kCancelStepTime{2};

using async::AsyncError;
using tcp = asio::ip::tcp;

// Reads until the head is complete, the peer stops, a read fails or the buffer is past the limit.
// Only a cancellation (the deadline's or the wait's) is reported; everything else just ends the head.
asio::awaitable<std::expected<void, AsyncError>> read_head(tcp::socket* connection, std::string* head) {
  char chunk[kReadChunk];
  for (;;) {
    auto [ec, n] = co_await connection->async_read_some(asio::buffer(chunk), async::use_values);
    if (ec == asio::error::operation_aborted) co_return std::unexpected(AsyncError{AsyncError::Kind::cancelled});
    if (ec || n == 0) co_return std::expected<void, AsyncError>{};
    // The end mark may straddle two reads.
    const std::size_t from = head->size() >= 3 ? head->size() - 3 : 0;
    head->append(chunk, n);
    if (head->size() > kHeadLimit || head->find("\r\n\r\n", from) != std::string::npos)
      co_return std::expected<void, AsyncError>{};
  }
}

// Writes all of `bytes`; a failure or a write of nothing ends it, noted in `*error` unless cancelled.
asio::awaitable<std::expected<void, AsyncError>> write_bytes(tcp::socket* connection, std::string bytes,
                                                             std::error_code* error) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto [ec, n] = co_await connection->async_write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                                         async::use_values);
    if (ec == asio::error::operation_aborted) co_return std::unexpected(AsyncError{AsyncError::Kind::cancelled});
    if (ec || n == 0) {
      *error = ec ? ec : asio::error::make_error_code(asio::error::eof);
      co_return std::expected<void, AsyncError>{};
    }
    sent += n;
  }
  co_return std::expected<void, AsyncError>{};
}

asio::awaitable<std::expected<void, AsyncError>> connect_to(tcp::socket* socket, tcp::endpoint to,
                                                            std::error_code* error) {
  auto [ec] = co_await socket->async_connect(to, async::use_values);
  if (ec == asio::error::operation_aborted) co_return std::unexpected(AsyncError{AsyncError::Kind::cancelled});
  *error = ec;
  co_return std::expected<void, AsyncError>{};
}

}  // namespace

asio::awaitable<std::optional<RedirectOutcome>> serve_connection(tcp::socket connection, RedirectWaitParams params,
                                                                 std::shared_ptr<Clock> clock) {
  const auto deadline = clock->now_steady() + kHeadTime;
  std::string head;
  auto read = read_head(&connection, &head);
  auto timed_read = async::with_deadline<void>(clock, deadline, std::move(read));
  const auto got = co_await std::move(timed_read);
  // Dropped with its wait: closed without a reply. (A deadline race cut short by a cancellation may
  // report either kind, so the cancellation is asked of the coroutine itself.)
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none || (!got && got.error().kind == AsyncError::Kind::cancelled))
    co_return std::nullopt;

  Answer reply = answer(parse_head(head), params);
  std::error_code write_error;
  auto write = write_bytes(&connection, std::move(reply.reply), &write_error);
  co_await std::move(write);

  if (reply.outcome && reply.outcome->kind == RedirectOutcome::Kind::Cancelled) {
    // Any local process may ask; the state check of the sign-in that follows protects the code.
    std::error_code ignored;
    const auto local = connection.local_endpoint(ignored);
    log::info(kLog, "a local request cancelled the sign-in redirect wait", {{"port", local.port()}});
  }
  std::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_both, ignored);
  connection.close(ignored);
  co_return std::move(reply.outcome);
}

asio::awaitable<std::expected<void, std::string>> send_cancel(std::uint16_t port, std::shared_ptr<Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const tcp::endpoint to(asio::ip::address_v4::loopback(), port);

  std::error_code error;
  auto connect = connect_to(&socket, to, &error);
  auto timed_connect = async::with_timeout<void>(clock, kCancelStepTime, std::move(connect));
  const auto connected = co_await std::move(timed_connect);
  if (!connected) {
    co_return std::unexpected(connected.error().kind == AsyncError::Kind::timed_out ? std::string("connect timed out")
                                                                                  : connected.error().message());
  }
  if (error) co_return std::unexpected(error.message());

  auto write = write_bytes(&socket, cancel_request(port), &error);
  auto timed_write = async::with_timeout<void>(clock, kCancelStepTime, std::move(write));
  const auto written = co_await std::move(timed_write);
  if (!written) {
    co_return std::unexpected(written.error().kind == AsyncError::Kind::timed_out ? std::string("write timed out")
                                                                                : written.error().message());
  }
  if (error) co_return std::unexpected(error.message());
  std::error_code ignored;
  socket.close(ignored);
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::net::loopback
