#include "base/async/readable_wait.h"

#include <asio/posix/stream_descriptor.hpp>

#include "base/async/token.h"
#include "base/async/waiters.h"

namespace corvane::async {

struct ReadableWait::Impl {
  explicit Impl(const asio::any_io_executor& ex) : descriptor(ex) {}
  asio::posix::stream_descriptor descriptor;
};

ReadableWait::ReadableWait(const asio::any_io_executor& ex, int fd) : impl_(std::make_unique<Impl>(ex)) {
  // A descriptor the reactor refuses stays unassigned; ready() then reports `closed`.
  std::error_code ec;
  impl_->descriptor.assign(fd, ec);
}

ReadableWait::~ReadableWait() {
  // release() deregisters without closing: the descriptor is its owner's to close.
  if (impl_->descriptor.is_open()) (void)impl_->descriptor.release();
}

asio::awaitable<std::expected<void, AsyncError>> ReadableWait::ready() {
  CORVANE_RETURN_IF_CANCELLED();
  if (!impl_->descriptor.is_open()) co_return std::unexpected(AsyncError{AsyncError::Kind::closed});
  auto [ec] = co_await impl_->descriptor.async_wait(asio::posix::descriptor_base::wait_read, use_values);
  if (!ec) co_return std::expected<void, AsyncError>{};
  if (ec == asio::error::operation_aborted) co_return std::unexpected(AsyncError{AsyncError::Kind::cancelled});
  co_return std::unexpected(AsyncError{AsyncError::Kind::closed});
}

}  // namespace corvane::async
