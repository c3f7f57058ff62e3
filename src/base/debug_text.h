#pragma once
// Debug forms of values: strings in double quotes with escapes, so that the form is unambiguous.
#include <string>
#include <string_view>

namespace corvane::debug_text {

// "text" with \" \\ \n \r \t and \xNN for other control characters; other bytes are kept as they are.
std::string quoted(std::string_view s);

}  // namespace corvane::debug_text
