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
#include "router/router_error.h"
#include "settings/secret_string.h"

namespace corvane::settings {
enum class EndpointKind : std::uint8_t;
}

namespace corvane::router {
class CreditObserver;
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

}  // namespace corvane::router::non_streaming
