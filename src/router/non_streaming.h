#pragma once
// The one way the router posts a prepared JSON body to an upstream with a bearer credential and gets
// back either the reply's text or the RouterError the reply stands for.
//
//   auto key = router.api_key();
//   auto text = co_await non_streaming::send(router.general_client(), router.api_base(), "/api/v1/embeddings",
//                                            key, std::move(body), model, "openrouter:auto",
//                                            EndpointKind::OpenRouter, observer);
//
// Exactly one request per call, no retry, no time-out of its own (the client's apply). The bearer value
// is formatted once, handed to the engine (which wipes its copies) and wiped itself before release; the
// key is held only until the call returns.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "base/clock.h"
#include "net/client.h"
#include "router/openrouter_client.h"
#include "router/router_error.h"
#include "settings/secret_string.h"

namespace corvane::settings {
enum class EndpointKind : std::uint8_t;
}

namespace corvane::events {
struct EventPayload;
namespace payload {
struct LlmCallFailed;
}
}  // namespace corvane::events

namespace corvane::router {
class CreditObserver;
class Router;
}

namespace corvane::router::non_streaming {

// POSTs `json_body` (compact JSON text, sent as application/json) to `base_url` + `path`, joined with
// nothing between them, with "Authorization: Bearer <key>".
//   transport failure before the reply's head     Network(rendered error chain), nothing logged;
//   status 200..299                               `observer->on_call_succeeded()` before any body byte is
//                                                 read, then the body (upstream_http::read_success_body:
//                                                 16 MiB cap, Network when it breaks off);
//   any other status                              upstream_http::error_from_response; InsufficientCredits
//                                                 also tells `observer->on_out_of_credits()`.
// `observer` may be null. `clock` dates a Retry-After given as an HTTP date.
asio::awaitable<std::expected<std::string, RouterError>> send(net::Client client, std::string base_url,
                                                              std::string path,
                                                              std::shared_ptr<const settings::SecretString> api_key,
                                                              std::string json_body, std::string model,
                                                              std::string upstream, settings::EndpointKind kind,
                                                              std::shared_ptr<CreditObserver> observer,
                                                              std::shared_ptr<Clock> clock = Clock::system());

// ---- the call frame -----------------------------------------------------------------------------
// Every request/reply call to OpenRouter (embedding, rerank, web search) runs in one frame that brackets
// the exchange in the router's log:
//
//   started ─ POST ─ read ─ finish ─ completed          a good reply
//   started ─ POST ─ ... ─ failed ─ abandoned           any failure after the started record
//   (started refused) ─ failed* ─ abandoned*            nothing is sent
//   started ─ ... ─ (terminal refused) ─ failed* ─ abandoned
// (* best effort: one attempt each; a refused best-effort failed record leaves the warn record "best-effort
// terminal failed after append_then_async error" with call_id and error.) Each append is awaited before
// the frame goes on. A refused started or terminal record turns the call's result into EventLog, whatever
// the exchange gave. Cost records the finish step appends come before the terminal record; a failed
// call's cost is settled as abandoned (chat::settle_call_cost with a fresh Router::openrouter_client and
// no generation id).
//
// A caller that cancels the call (its cancellation slot) stops it at the wait it is in: nothing further
// is appended or settled, and the result is Network "call cancelled by its caller", which nobody reads.

// What a call kind gives the frame. The frame calls started() once, then, after a 2xx reply, read() once
// and, when it succeeded, finish() once; failed() for each failed record it writes.
class CallSteps {
 public:
  virtual ~CallSteps() = default;
  // The started record.
  virtual events::EventPayload started() = 0;
  // Checks the reply text and keeps what it read (ParseError when it refuses it).
  virtual std::expected<void, RouterError> read(std::string reply) = 0;
  // Settles the cost of what read() kept and keeps the call's outcome; gives the completed record.
  // `client` is the call's own (its writer is the router's log).
  virtual asio::awaitable<std::expected<events::EventPayload, RouterError>> finish(OpenRouterClient client) = 0;
  // The failed record of this call for `error`.
  virtual events::EventPayload failed(const RouterError& error) const = 0;
};

struct CallSpec {
  std::string call_id;
  std::string actor_id;  // every record of the call goes under it
  std::string path;      // appended to the client's base URL
  std::string model;     // the labels of the failed-reply mapping
  std::string upstream;
  std::string body;  // compact JSON
  std::shared_ptr<CreditObserver> observer;  // may be null
};

// Runs one call on `client` (built by `router` just before; its key is the call's key, its writer the
// log of every record). `router` and `steps` must remain live until the returned operation completes.
// On success the call kind's outcome is in `steps`; on failure the RouterError of the step that failed
// (or EventLog, see above).
asio::awaitable<std::expected<void, RouterError>> call(const Router& router, OpenRouterClient client, CallSpec spec,
                                                       CallSteps& steps);

}  // namespace corvane::router::non_streaming

namespace corvane::router::llm_call {

// LlmCallFailed {call_id, error.short_text(), error.is_retryable()}.
events::payload::LlmCallFailed failed_event(std::string_view call_id, const RouterError& error);

}  // namespace corvane::router::llm_call
