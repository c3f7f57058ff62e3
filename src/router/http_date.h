#pragma once
// HTTP dates as a recipient must accept them: the preferred IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT") and the two obsolete forms, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6
// 08:49:37 1994"). Strict about the layout (single spaces, two-digit fields, GMT), lenient about nothing
// else: a text that is none of the three is no date.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::router::http_date {

// Unix seconds of the date, or none. The RFC 850 form's two-digit year is the latest year with those
// digits that is not more than 50 years after `now` (so "94" read in 2026 is 1994, "30" is 2030).
std::optional<std::int64_t> parse(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace corvane::router::http_date
