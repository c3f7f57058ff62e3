#include "net/client.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <unordered_map>

namespace corvane::net {

namespace {

// Which exchange a cancellation should reach. The slot may fire before the exchange exists (the
// request is started after the slot is connected), so the wish is remembered.
struct CancelTarget {
  std::mutex mu;
  std::weak_ptr<Exchange> exchange;
  bool requested = false;

  void request() {
    std::shared_ptr<Exchange> ex;
    {
      std::lock_guard lk(mu);
      requested = true;
      ex = exchange.lock();
    }
    if (ex) ex->cancel();
  }
  void attach(const std::shared_ptr<Exchange>& ex) {
    bool cancel_now = false;
    {
      std::lock_guard lk(mu);
      exchange = ex;
      cancel_now = requested;
    }
    if (cancel_now && ex) ex->cancel();
  }
};

// An await the engine still holds. Registered with its io_context, so that a context destroyed with
// requests in flight destroys their handlers (and cancels the requests) while it still exists, rather
// than leaving the engine to complete into a context that is gone.
struct ParkedOp {
  virtual ~ParkedOp() = default;
  virtual void drop() = 0;
};

struct ParkedRegistry {
  std::mutex mu;
  bool closed = false;
  std::unordered_map<ParkedOp*, std::shared_ptr<ParkedOp>> ops;

  void close_and_drop() {
    std::unordered_map<ParkedOp*, std::shared_ptr<ParkedOp>> taken;
    {
      std::lock_guard lk(mu);
      closed = true;
      taken.swap(ops);
    }
    for (auto& [raw, op] : taken) op->drop();
  }
};

class ParkedOps : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ParkedOps(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<ParkedRegistry>()) {}
  const std::shared_ptr<ParkedRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->close_and_drop(); }
  std::shared_ptr<ParkedRegistry> registry_;
};

asio::execution_context::id ParkedOps::id;

template <class Handler, class Result>
struct Parked final : ParkedOp {
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;
  // Guarded by registry->mu.
  std::optional<Handler> handler;
  // The awaiting context does not run out of work while the engine has the request.
  std::optional<Work> work;
  std::shared_ptr<ParkedRegistry> registry;
  CancelTarget target;

  Parked(Handler h, std::shared_ptr<ParkedRegistry> r) : handler(std::move(h)), registry(std::move(r)) {
    work.emplace(asio::prefer(asio::get_associated_executor(*handler), asio::execution::outstanding_work.tracked));
  }

  // The completion is posted to the awaiting coroutine's executor, where the cancellation slot is also
  // cleared, so both stay on that executor.
  void complete(Result result) {
    std::lock_guard lk(registry->mu);
    if (registry->closed || !handler) return;
    auto posted = [h = std::move(*handler), result = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(result));
    };
    handler.reset();
    asio::post(*work, std::move(posted));
    work.reset();
    registry->ops.erase(this);  // may release the registry's reference; the engine's callback holds another
  }

  void drop() override {
    target.request();
    handler.reset();
    work.reset();
  }
};

// Turns one callback of the engine core into an awaited result. `start` receives the completion
// callback and returns the exchange it belongs to.
template <class Result, class Start>
asio::awaitable<Result> await_engine(Start start) {
  auto initiate = [](auto handler, Start start) {
    using Handler = decltype(handler);
    asio::execution_context& context =
        asio::query(asio::get_associated_executor(handler), asio::execution::context);
    auto parked = std::make_shared<Parked<Handler, Result>>(std::move(handler),
                                                            asio::use_service<ParkedOps>(context).registry());
    auto slot = asio::get_associated_cancellation_slot(*parked->handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(parked)](asio::cancellation_type) {
        if (auto p = weak.lock()) p->target.request();
      });
    }
    {
      std::lock_guard lk(parked->registry->mu);
      parked->registry->ops.emplace(parked.get(), parked);
    }
    std::shared_ptr<Exchange> ex = start([parked](Result result) { parked->complete(std::move(result)); });
    parked->target.attach(ex);
  };
  // g++ 12 may destroy temporaries of a `co_return co_await` twice: await into a local first.
  Result result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      initiate, asio::use_awaitable, std::move(start));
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
  auto engine = Engine::process();
  if (!engine) return std::unexpected(engine.error());
  return Client(*engine, std::make_shared<const ClientConfig>(std::move(config)));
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
  HeadResult head = co_await await_engine<HeadResult>(std::move(start));
  if (!head) co_return std::unexpected(std::move(head).error());
  co_return Response(std::move(*head), std::move(ex));
}
}  // namespace

asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
  return send_with(*this, std::move(request));
}

}  // namespace corvane::net
