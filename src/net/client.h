#pragma once
// The awaitable face of the HTTP engine: a client profile sends a request and hands back the reply's
// head; the body is then streamed chunk by chunk. Both awaits honour the awaiting coroutine's
// cancellation slot (so `co_await (op || deadline)` cancels the request), and resume the coroutine on
// its own executor, never on the engine thread.
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/engine.h"

namespace corvane::net {

// The caller's end of a reply whose head has arrived. Owns the exchange: dropping a Response whose
// body has not ended cancels the request (its easy handle and slot are freed). Move-only.
class Response {
 public:
  Response(ResponseHead head, std::shared_ptr<Exchange> exchange);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&& other) noexcept;
  ~Response();

  int status() const { return head_.status; }
  const Headers& headers() const { return head_.headers; }
  std::optional<std::string_view> header(std::string_view name) const { return head_.header(name); }

  // The next body chunk, nullopt at the clean end of the body, or the error that broke it off.
  // At most one call outstanding.
  asio::awaitable<Chunk> next_chunk();

  // Stops the request at once (see Exchange::cancel).
  void cancel();

 private:
  ResponseHead head_;
  std::shared_ptr<Exchange> exchange_;
};

// A client profile: fixed settings shared by every request made with it. Cheap to copy; copies share
// one profile. Safe to use from any number of tasks at once.
class Client {
 public:
  // Starts the process's engine if needed and makes a profile. Fails only when the engine cannot be
  // started.
  static std::expected<Client, HttpError> build(ClientConfig config);

  // Sends the request; completes when the reply's head has arrived (any status, redirects included
  // when the profile does not follow them), or with the error that prevented it. A profile with an
  // address guard or a redirect rule resolves, pins and follows as ClientConfig describes.
  asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

  // The callback core beneath send, for code that does not run in a coroutine. It follows no redirect
  // and resolves nothing through a guard: a guarded profile then admits only the addresses the
  // guard's `may_connect` admits unpinned.
  std::shared_ptr<Exchange> start(Request request, Exchange::HeadHandler on_head) const;
  // The same with the addresses a guarded send pinned for the request's host.
  std::shared_ptr<Exchange> start_pinned(Request request, Exchange::HeadHandler on_head,
                                         std::optional<PinnedHost> pin) const;

  const ClientConfig& config() const { return *config_; }
  // True when both handles share one profile.
  bool same_profile(const Client& other) const { return config_ == other.config_; }

 private:
  Client(Engine* engine, std::shared_ptr<const ClientConfig> config)
      : engine_(engine), config_(std::move(config)) {}
  Engine* engine_;
  std::shared_ptr<const ClientConfig> config_;
};

}  // namespace corvane::net
