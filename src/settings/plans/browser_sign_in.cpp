#include "settings/plans/browser_sign_in.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async/runtime.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/loopback.h"
#include "settings/plans/openai_oauth.h"
#include "settings/plans/rfc8628.h"

namespace corvane::settings {

BrowserFlow BrowserFlow::from(asio::ip::tcp::acceptor listener, plan_sign_in::BrowserSignIn prepared) {
  return BrowserFlow{std::move(listener), std::move(prepared.state), std::move(prepared.pkce),
                     std::move(prepared.redirect_uri)};
}

namespace plan {

namespace {

net::RedirectWaitParams redirect_params(std::string callback_path) {
  net::RedirectWaitParams p;
  p.cancel_path = "/cancel";
  p.callback_path = std::move(callback_path);
  p.success_text = "Connected. You can close this tab and return to Brisklode.";
  p.failure_text = "Sign-in was not completed. You can close this tab.";
  p.time_limit = std::chrono::seconds(300);
  return p;
}

// The code of a redirect whose state is the one sent; the wait's or the state's failure otherwise.
std::expected<std::string, PlanAuthError> code_of(net::RedirectOutcome redirect, std::string_view expected_state) {
  if (redirect.kind != net::RedirectOutcome::Kind::Code) return std::unexpected(loopback::to_plan_error(redirect));
  const std::optional<std::string_view> returned =
      redirect.state ? std::optional<std::string_view>(*redirect.state) : std::nullopt;
  // A redirect without a state is refused too: only the state ties it to this attempt.
  if (!returned || net::oauth_callback::state_mismatch(expected_state, returned)) {
    wipe_string(redirect.code);
    return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::VerificationFailed));
  }
  return std::move(redirect.code);
}

}  // namespace

net::RedirectWaitParams openai_redirect_params() { return redirect_params("/auth/callback"); }

net::RedirectWaitParams xai_redirect_params(const Endpoints& endpoints) {
  net::RedirectWaitParams p = redirect_params("/callback");
  p.allowed_origins = endpoints.xai_allowed_origins();
  return p;
}

asio::awaitable<SignInResult> run_openai_browser_sign_in(std::shared_ptr<const PlanEngine> engine, BrowserFlow flow) {
  auto waiting = net::oauth_callback::wait_for_redirect(std::move(flow.listener), openai_redirect_params(), engine->clock());
  net::RedirectOutcome redirect = co_await std::move(waiting);
  auto code = code_of(std::move(redirect), flow.expected_state);
  if (!code) co_return std::unexpected(std::move(code).error());
  auto exchanging = openai_oauth::exchange_code(engine->sign_in_send(), engine->provider(), std::move(*code),
                                                std::move(flow.redirect_uri), std::move(flow.pkce));
  co_return co_await std::move(exchanging);
}

asio::awaitable<SignInResult> run_xai_browser_sign_in(std::shared_ptr<const PlanEngine> engine, BrowserFlow flow) {
  auto waiting = net::oauth_callback::wait_for_redirect(std::move(flow.listener),
                                                        xai_redirect_params(engine->endpoints()), engine->clock());
  net::RedirectOutcome redirect = co_await std::move(waiting);
  auto code = code_of(std::move(redirect), flow.expected_state);
  if (!code) co_return std::unexpected(std::move(code).error());
  auto config = device_flow_config(*engine);
  if (!config) co_return std::unexpected(std::move(config).error());
  auto exchanging = rfc8628::exchange_authorization_code(engine->sign_in_send(), std::move(*config), engine->clock(),
                                                         std::move(*code), std::move(flow.redirect_uri),
                                                         std::move(flow.pkce.verifier));
  co_return co_await std::move(exchanging);
}

namespace {

using Flow = asio::awaitable<SignInResult> (*)(std::shared_ptr<const PlanEngine>, BrowserFlow);

void browser_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine, BrowserFlow flow,
                  async::CancellationToken cancel, std::uint64_t attempt, Flow run, std::string name) {
  const async::CancellationToken stop = cancel.child();
  async::spawn(ex, std::move(name),
               [engine, flow = std::move(flow), stop, attempt, run]() mutable -> asio::awaitable<void> {
                 auto flowing = run(engine, std::move(flow));
                 auto task = sign_in_task(engine, std::move(flowing), stop, attempt);
                 co_await std::move(task);
               });
  attach_browser_flow_task(*engine, attempt, stop);
}

}  // namespace

void openai_browser_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine, BrowserFlow flow,
                         async::CancellationToken cancel, std::uint64_t attempt) {
  browser_task(ex, std::move(engine), std::move(flow), std::move(cancel), attempt, &run_openai_browser_sign_in,
               "plan_openai_browser_sign_in");
}

void xai_browser_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine, BrowserFlow flow,
                      async::CancellationToken cancel, std::uint64_t attempt) {
  browser_task(ex, std::move(engine), std::move(flow), std::move(cancel), attempt, &run_xai_browser_sign_in,
               "plan_xai_browser_sign_in");
}

}  // namespace plan
}  // namespace corvane::settings
