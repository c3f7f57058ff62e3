#pragma once
// Masks secrets in texts before they reach an error value, a log record or a message for the user:
// the stored secret values the process has handled (remember()), then Authorization header credentials,
// "sk-" keys, bearer tokens and assignments to api keys, tokens, secrets and passwords, each replaced by
// "[REDACTED]". The patterns miss a key of an unknown shape or one a server quotes back in an encoded
// form; the remembered values catch those.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::settings::secret_redact {

// First masks every remembered value, then applies the four patterns in order, each to the result of
// the one before, replacing every non-overlapping match from the start. A text without a match comes
// back equal to the input. Bytes that are not UTF-8 never match a pattern and are kept as they are (a
// remembered value matches byte for byte wherever it is). Thread-safe; linear in the text's length for a
// given set of remembered values.
std::string redact(std::string_view text);

// Remembers a stored secret value (an API key, a plan's access or refresh token) for every later
// redact(), in each form it takes inside other texts: as it is, JSON-escaped (with and without "\/"),
// JSON-unescaped when it holds escapes, percent-encoded (upper- and lower-case hex, and with "+" for a
// space) and percent-decoded when it holds escapes. A value shorter than MIN_REMEMBERED bytes is
// ignored: it would mask ordinary words. The forms are held in wiped memory; the most recent
// MAX_REMEMBERED values are kept. Thread-safe.
inline constexpr std::size_t MIN_REMEMBERED = 8;
inline constexpr std::size_t MAX_REMEMBERED = 64;
void remember(std::string_view value);

// Forgets every remembered value (wiping them). For tests.
void forget_all();

}  // namespace corvane::settings::secret_redact
