#pragma once
// The one client of the account back end: every request it knows, each built fresh, sent once and read
// into a value or an AccountError. No state of its own besides the shared HTTP profile (account_client.h).
//
//   auto session = co_await account::sign_in_password(settings, email, password);
//   if (!session) co_return AccountIpcError::from_account(std::move(session.error()));
//
// Every request goes to the settings' base address followed directly by its path, with the "apikey"
// header and a JSON body ("{}" when it has no members); requests made for a signed-in user also carry
// "Authorization: Bearer <token>". E-mail, password, code and tokens are sent exactly as given. Redirects
// are not followed (the bearer token must not travel to wherever one points), and neither the key nor
// the token is ever logged. A base address that backend_refusal() refuses fails every request with
// Network before anything is sent.
//
// The operations are plain functions: their arguments are read (and the request built) before the
// returned awaitable first runs, so views may point at the caller's temporaries.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "account/account.h"

namespace corvane::net {
class Response;
}

namespace corvane::account {

enum class VerifyKind : std::uint8_t { Signup, Recovery };  // "signup", "recovery"

using Done = asio::awaitable<std::expected<void, AccountError>>;
using SessionReply = asio::awaitable<std::expected<StoredSession, AccountError>>;

// POST /auth/v1/signup {"email","password"}
Done sign_up(const AccountBackendSettings& settings, std::string_view email, std::string_view password);
// POST /auth/v1/resend {"type":"signup","email"}
Done resend_signup_code(const AccountBackendSettings& settings, std::string_view email);
// POST /auth/v1/verify {"type","email","token"}: the session the back end issues for the code.
SessionReply verify_code(const AccountBackendSettings& settings, std::string_view email, std::string_view code,
                         VerifyKind kind);
// POST /auth/v1/token?grant_type=password {"email","password"}
SessionReply sign_in_password(const AccountBackendSettings& settings, std::string_view email,
                              std::string_view password);
// POST /auth/v1/token?grant_type=refresh_token {"refresh_token"}
SessionReply refresh(const AccountBackendSettings& settings, std::string_view refresh_token);
// POST /auth/v1/logout {} with the bearer token.
Done logout(const AccountBackendSettings& settings, const platform::SecretString& access_token);
// POST /auth/v1/recover {"email"}: the back end e-mails a recovery code.
Done recover(const AccountBackendSettings& settings, std::string_view email);
// PUT /auth/v1/user {"password"} with the bearer token.
Done update_password(const AccountBackendSettings& settings, const platform::SecretString& access_token,
                     std::string_view new_password);
// POST /rest/v1/rpc/touch_activity {} with the bearer token; a 401 is NotSignedIn whatever its body.
Done touch_activity(const AccountBackendSettings& settings, const platform::SecretString& access_token);
// POST /functions/v1/delete-account {} with the bearer token; failures read as a function's.
Done delete_account(const AccountBackendSettings& settings, const platform::SecretString& access_token);

// --- the shared steps ---------------------------------------------------------------------------------
enum class Method : std::uint8_t { Post, Put };

// Sends one request and hands back the reply's head, whatever its status. Network: the settings are
// refused (backend_refusal), the HTTP profile cannot be built, or the request could not be sent.
asio::awaitable<std::expected<net::Response, AccountError>> send(const AccountBackendSettings& settings,
                                                                 Method method, std::string_view path,
                                                                 const platform::SecretString* access_token,
                                                                 std::string body);
// 2xx: the body (at most 65,536 bytes) decoded as a token reply and made a session with `clock`; a body
// that breaks off or does not decode is Network with a text that withholds the reply's values. Any
// other status: the auth failure reading.
SessionReply read_session(net::Response reply, std::shared_ptr<Clock> clock);
// 2xx: success, body unread. Otherwise the auth failure reading.
Done expect_ok(net::Response reply);
// 2xx: success. Otherwise the function failure reading.
Done expect_ok_function(net::Response reply);

// The largest part of a token or failure body that is read.
inline constexpr std::size_t BODY_CAP = 65'536;

}  // namespace corvane::account
