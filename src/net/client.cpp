#include "net/client.h"

#include <string.h>  // explicit_bzero

#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/async/parked.h"
#include "base/async/runtime.h"
#include "base/try.h"
#include "net/url.h"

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
asio::awaitable<std::expected<Response, HttpError>> send_with(Client client, Request request,
                                                               std::optional<PinnedHost> pin) {
  using HeadResult = std::expected<ResponseHead, HttpError>;
  // The engine thread may answer before start_pinned has returned, and the answer resumes this
  // coroutine on another thread, which may finish it: the exchange is stored under a lock that the
  // answer waits for, so nothing is ever written into a frame that is already gone.
  struct Started {
    std::mutex mu;
    std::shared_ptr<Exchange> ex;
  };
  auto started = std::make_shared<Started>();
  auto start = [&client, &request, &pin, started](Exchange::HeadHandler done) {
    auto answer = [started, done = std::move(done)](HeadResult result) mutable {
      { std::lock_guard lk(started->mu); }
      done(std::move(result));
    };
    std::lock_guard lk(started->mu);
    started->ex = client.start_pinned(std::move(request), std::move(answer), std::move(pin));
    return started->ex;
  };
  HeadResult awaited = co_await await_engine<HeadResult>(std::move(start));
  std::shared_ptr<Exchange> ex;
  {
    std::lock_guard lk(started->mu);
    ex = std::move(started->ex);
  }
  CO_TRY_ASSIGN(ResponseHead head, std::move(awaited));
  co_return Response(std::move(head), std::move(ex));
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Resolved = std::expected<std::vector<IpAddress>, std::string>;

// One request of a guarded or redirect-following profile, then each redirect its rule admits.
asio::awaitable<std::expected<Response, HttpError>> send_following(Client client, Request request) {
  const ClientConfig& config = client.config();
  // Each hop sends a copy the engine wipes; the headers kept here for the next hop are wiped on the way out.
  struct HeaderWipe {
    Headers& headers;
    ~HeaderWipe() {
      for (Header& h : headers) {
        explicit_bzero(h.name.data(), h.name.capacity());
        explicit_bzero(h.value.data(), h.value.capacity());
      }
    }
  } wipe_on_exit{request.headers};
  std::vector<std::string> chain;
  auto parsed = Url::parse(request.url);
  if (!parsed) co_return std::unexpected(HttpError{HttpErrorKind::send, "invalid URL: " + parsed.error().message, 0});
  Url url = std::move(*parsed);
  for (;;) {
    request.url = url.href();
    chain.push_back(request.url);
    std::optional<PinnedHost> pin;
    if (config.address_guard && url.host_kind() == Url::HostKind::domain) {
      std::shared_ptr<const AddressGuard> guard = config.address_guard;
      std::string host(url.host());
      auto job = [guard, host]() -> Resolved { return guard->resolve(host); };
      Resolved resolved = co_await async::run_blocking(std::move(job));
      if (!resolved) co_return std::unexpected(HttpError{HttpErrorKind::connect, std::move(resolved).error(), 0});
      pin = PinnedHost{std::move(host), url.port_or_default(), std::move(*resolved)};
    }
    Request sent = request;
    auto awaited = co_await send_with(client, std::move(sent), std::move(pin));
    if (!awaited || !config.redirect_policy || !is_followed_redirect(awaited->status())) co_return awaited;
    auto location = awaited->header("Location");
    if (!location) co_return awaited;
    auto target = Url::parse(*location, url);
    if (!target)
      co_return std::unexpected(HttpError{HttpErrorKind::redirect, "invalid redirect location: " + target.error().message, 0});
    if (auto ruled = config.redirect_policy(*target, chain); !ruled)
      co_return std::unexpected(HttpError{HttpErrorKind::redirect, std::move(ruled).error(), 0});
    const int status = awaited->status();
    awaited->cancel();  // the redirect's own body is not read
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const Header& h) {
        return ascii::iequals(h.name, "Content-Type") || ascii::iequals(h.name, "Content-Length");
      });
    }
    if (!target->same_origin(url)) {
      // Credentials meant for one origin are not handed to whatever origin it redirects to.
      std::erase_if(request.headers, [](Header& h) {
        if (!ascii::iequals(h.name, "Authorization") && !ascii::iequals(h.name, "Cookie")) return false;
        explicit_bzero(h.value.data(), h.value.capacity());
        return true;
      });
    }
    url = std::move(*target);
  }
}
}  // namespace

asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
  if (config_->address_guard || config_->redirect_policy) return send_following(*this, std::move(request));
  return send_with(*this, std::move(request), std::nullopt);
}

std::shared_ptr<Exchange> Client::start_pinned(Request request, Exchange::HeadHandler on_head,
                                               std::optional<PinnedHost> pin) const {
  return engine_->start(*config_, std::move(request), std::move(on_head), std::move(pin));
}

}  // namespace corvane::net
