#pragma once
// The background half of the ChatGPT and xAI browser sign-ins: from the moment the browser was sent to
// the provider until the tokens or the failure. The connect command has bound the redirect port
// (bind_redirect_port), prepared the attempt (plan_sign_in::begin_browser), opened the browser and
// begun the engine's sign-in; it then hands the listener and what it sent to one of the tasks below.
//
//   auto prepared = plan_sign_in::begin_browser(PlanProviderId::ChatGpt, port);
//   opener(prepared->authorize_url);
//   plan::openai_browser_task(ex, engine, BrowserFlow::from(std::move(listener), std::move(*prepared)),
//                             cancel, attempt);
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/async/cancellation.h"
#include "net/oauth_callback.h"
#include "net/pkce.h"
#include "settings/plans/sign_in_addresses.h"
#include "settings/plans/sign_in_task.h"

namespace corvane::settings {

// What one browser attempt holds: the bound listener, the state and PKCE pair it sent, and the redirect
// address exactly as the authorization address carried it.
struct BrowserFlow {
  asio::ip::tcp::acceptor listener;
  std::string expected_state;
  net::PkcePair pkce;
  std::string redirect_uri;

  static BrowserFlow from(asio::ip::tcp::acceptor listener, plan_sign_in::BrowserSignIn prepared);
};

namespace plan {

// The redirect waits: callback "/auth/callback" (ChatGPT) or "/callback" (xAI, whose sign-in pages may
// call it across origins), cancel path "/cancel", 300 s, the usual sentences.
net::RedirectWaitParams openai_redirect_params();
net::RedirectWaitParams xai_redirect_params(const Endpoints& endpoints);

// Waits for the redirect on the engine's clock; a wait without a code is its plan error, a returned
// state that is missing or differs is VerificationFailed (no exchange); then the provider's exchange:
// openai_oauth::exchange_code, or rfc8628::exchange_authorization_code at xAI's code exchange address.
asio::awaitable<SignInResult> run_openai_browser_sign_in(std::shared_ptr<const PlanEngine> engine, BrowserFlow flow);
asio::awaitable<SignInResult> run_xai_browser_sign_in(std::shared_ptr<const PlanEngine> engine, BrowserFlow flow);

// Spawn the attempt's sign-in task on `ex` around the flow above and attach it to the engine's pending
// sign-in (attach_browser_flow_task).
void openai_browser_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine, BrowserFlow flow,
                         async::CancellationToken cancel, std::uint64_t attempt);
void xai_browser_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine, BrowserFlow flow,
                      async::CancellationToken cancel, std::uint64_t attempt);

}  // namespace plan
}  // namespace corvane::settings
