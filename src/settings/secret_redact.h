#pragma once
// Masks secrets in texts before they reach an error value, a log record or a message for the user:
// Authorization header credentials, "sk-" keys, bearer tokens and assignments to api keys, tokens,
// secrets and passwords, each replaced by "[REDACTED]".
#include <string>
#include <string_view>

namespace corvane::settings::secret_redact {

// Applies the four patterns in order, each to the result of the one before, replacing every
// non-overlapping match from the start. A text without a match comes back equal to the input. Bytes
// that are not UTF-8 never match and are kept as they are. Thread-safe; linear in the text's length.
std::string redact(std::string_view text);

}  // namespace corvane::settings::secret_redact
