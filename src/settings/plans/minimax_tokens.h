#pragma once
// What MiniMax's token replies decide: numbers that arrive as JSON numbers or as text, the expiry
// (a lifetime, or a moment in seconds or milliseconds), the token set of a sign-in or refresh reply,
// and the account's API base from the address MiniMax gives.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_tokens.h"
#include "settings/plans/sign_in_replies.h"

namespace corvane {
class Clock;
}

namespace corvane::settings::minimax {

// A number as a JSON number or as decimal text (trimmed; exponents allowed), cut toward zero and
// saturated at the signed 64-bit limits; none for anything else, absent, or not finite.
std::optional<std::int64_t> lenient_i64(const nlohmann::json* value);

// The expiry, in Unix seconds, for a value w: below 1 unreadable (none); below 10^9 a lifetime from
// `now_secs`; from 10^12 on milliseconds since the epoch; in between seconds since the epoch.
std::optional<std::int64_t> expiry(std::int64_t w, std::int64_t now_secs);

// The API base of a resource address: an https address ending in "/anthropic" gains "/v1"; another
// path stands as given (trailing "/" removed); a bare origin, anything not https and anything that is
// no address give the default base (MiniMax's API origin + "/anthropic/v1").
std::string api_base(std::string_view resource_url);

// The token set of a reply: "status" must be "success" (else Rejected, status 200, with
// error_description or "MiniMax did not report a successful sign-in" and the "error" code); an access
// token, a refresh token (or the previous set's) and a readable expiry are needed (else BadResponse).
// The API base: the reply's non-blank resource_url, else the previous set's, else the default.
std::expected<PlanTokens, PlanAuthError> tokens_from_reply(TokenPayload payload, const PlanTokens* previous,
                                                          const Clock& clock);

}  // namespace corvane::settings::minimax
