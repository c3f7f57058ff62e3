#include "net/client.h"

#include <optional>

#include "base/async/parked.h"
#include "base/try.h"

namespace corvane::net {

namespace {

// Turns one callback of the engine core into an awaited result. `start` receives the completion
// callback and returns the exchange it belongs to, which a cancellation of the await cancels (the
// exchange then completes with its own "cancelled" error).
template <class Result, class Start>
asio::awaitable<Result> await_engine(Start start) {
  std::move_only_function<void(async::Completion<Result>)> begin = [start = std::move(start)](
                                                                     async::Completion<Result> done) mutable {
    std::shared_ptr<Exchange> ex = start([done](Result result) { done.complete(std::move(result)); });
    done.on_cancel([weak = std::weak_ptr(ex)] {
      if (auto ex = weak.lock()) ex->cancel();
    });
  };
  // g++ 12 may destroy temporaries of a `co_return co_await` twice: await into a local first.
  auto parked = async::await_callback<Result>(std::move(begin));
  Result result = co_await std::move(parked);
  co_return std::move(result);
}

HttpError cancelled() { return HttpError{HttpErrorKind::cancelled, {}, 0}; }

}  // namespace

Response::Response(ResponseHead head, std::shared_ptr<Exchange> exchange)
    : head_(std::move(head)), exchange_(std::move(exchange)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    cancel();
    head_ = std::move(other.head_);
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

Response::~Response() { cancel(); }

void Response::cancel() {
  if (exchange_) exchange_->cancel();
}

asio::awaitable<Chunk> Response::next_chunk() {
  std::shared_ptr<Exchange> ex = exchange_;
  if (!ex) co_return Chunk{std::unexpected(cancelled())};
  auto start = [ex](Exchange::ChunkHandler done) {
    ex->next_chunk(std::move(done));
    return ex;
  };
  Chunk chunk = co_await await_engine<Chunk>(std::move(start));
  co_return std::move(chunk);
}

std::expected<Client, HttpError> Client::build(ClientConfig config) {
  Engine* engine = TRY(Engine::process());
  return Client(engine, std::make_shared<const ClientConfig>(std::move(config)));
}

std::shared_ptr<Exchange> Client::start(Request request, Exchange::HeadHandler on_head) const {
  return engine_->start(*config_, std::move(request), std::move(on_head));
}

namespace {
// Takes the client by value: the awaitable may outlive the Client it was made from.
asio::awaitable<std::expected<Response, HttpError>> send_with(Client client, Request request) {
  using HeadResult = std::expected<ResponseHead, HttpError>;
  std::shared_ptr<Exchange> ex;
  auto start = [&client, &ex, &request](Exchange::HeadHandler done) {
    ex = client.start(std::move(request), std::move(done));
    return ex;
  };
  HeadResult awaited = co_await await_engine<HeadResult>(std::move(start));
  CO_TRY_ASSIGN(ResponseHead head, std::move(awaited));
  co_return Response(std::move(head), std::move(ex));
}
}  // namespace

asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
  return send_with(*this, std::move(request));
}

}  // namespace corvane::net
