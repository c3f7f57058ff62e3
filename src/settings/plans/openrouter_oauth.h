#pragma once
// Connecting OpenRouter through the browser: OpenRouter's authorization page sends the browser back to
// a one-time address on 127.0.0.1 with a code, which is traded, with the PKCE verifier, for an API key.
// No OAuth state is sent; the callback address carries a fresh random path instead.
//
//   auto key = co_await openrouter_oauth::poll_sign_in_or_cancel(
//       openrouter_oauth::sign_in(opener, *http_client::shared()), slot_token);
//   if (!key) show(openrouter_oauth::error_message(key.error()));
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancellation.h"
#include "base/clock.h"
#include "net/client.h"
#include "net/oauth_callback.h"
#include "net/pkce.h"
#include "settings/plans/endpoints.h"
#include "settings/secret_string.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

struct OpenRouterSignInError {
  // In declaration order.
  enum class Kind : std::uint8_t {
    LocalPort,    // text: the listener could not be set up or failed, or the browser could not be opened
    Declined,     // the redirect came back with an error instead of a code
    Cancelled,
    TimedOut,     // no redirect within 300 s
    Unreachable,  // text: the key exchange was not sent or its reply not read
    Rejected,     // text = message, status: the exchange answered outside 200 to 299
    NoKey,        // the success reply carried no usable key
  };
  Kind kind = Kind::NoKey;
  std::string text;
  std::uint16_t status = 0;

  static OpenRouterSignInError of(Kind kind) { return {kind, {}, 0}; }
  static OpenRouterSignInError with_text(Kind kind, std::string text) { return {kind, std::move(text), 0}; }
  friend bool operator==(const OpenRouterSignInError&, const OpenRouterSignInError&) = default;
};

namespace openrouter_oauth {

// The key exchange's replies. Read as objects or one-element arrays; unknown members skipped, a member
// given twice refused, nothing but white space after.
struct KeyResponse {
  std::optional<std::string> key;
  KeyResponse() = default;
  KeyResponse(KeyResponse&&) = default;
  KeyResponse& operator=(KeyResponse&&) = default;
  ~KeyResponse();  // zeroes the key
  static const json::RecordDesc& json_record();
};
struct ApiErrorDetail {
  std::optional<std::string> message;
  static const json::RecordDesc& json_record();
};
struct ApiErrorBody {
  std::optional<ApiErrorDetail> error;
  static const json::RecordDesc& json_record();
};

// A 2xx body: the key, untrimmed; NoKey when the body does not read or the key is absent, null or only
// white space.
std::expected<SecretString, OpenRouterSignInError> key_from_success(std::string body);
// A body of any other status: Rejected carrying error.message when the body reads and has one (even
// empty), else the body trimmed of white space.
OpenRouterSignInError rejection_from(std::string_view body, std::uint16_t status);

// The redirect wait of this sign-in for a callback path.
net::RedirectWaitParams redirect_params(std::string callback_path);

// Everything the flow reaches outside itself.
struct SignInContext {
  net::BrowserOpener opener;  // the desktop shell's opener
  net::Client client;         // http_client::shared in the application
  std::shared_ptr<Clock> clock = Clock::system();
  Endpoints endpoints = Endpoints::process();
  net::RandomSource random = net::system_random();
};

// The whole flow: PKCE pair, a listener on 127.0.0.1 at a port of the system's choosing, the browser
// sent to the authorization page, the redirect awaited (300 s), the code exchanged for the key. Every
// failure ends it; the listener is closed when the wait ends, so a late redirect finds nothing.
// Cancelling the awaiting coroutine closes the listener and abandons the exchange (Cancelled).
asio::awaitable<std::expected<SecretString, OpenRouterSignInError>> sign_in(SignInContext context);

// The race the connect command runs: the sign-in is looked at before the token each turn, so a key
// that is ready in the turn the token fires is still delivered; otherwise a fired token ends it as
// Cancelled.
asio::awaitable<std::expected<SecretString, OpenRouterSignInError>> poll_sign_in_or_cancel(
    asio::awaitable<std::expected<SecretString, OpenRouterSignInError>> sign_in, async::CancellationToken token);

// The user's message: the kind's text, " Nothing was saved.", and for TimedOut and Rejected 400/401/403
// " Select Connect OpenRouter to try again.".
std::string error_message(const OpenRouterSignInError& error);

}  // namespace openrouter_oauth
}  // namespace corvane::settings
