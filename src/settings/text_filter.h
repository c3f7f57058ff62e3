#pragma once
// Character filters for text taken from outside: machine names going into HTTP header values, and
// provider error texts going into messages. Both build a new text and never fail.
#include <string>
#include <string_view>

namespace corvane::settings::text_filter {

// Only U+0020..U+007E, in order; every other character (controls, DEL, anything non-ASCII) is dropped,
// never replaced.
std::string printable_ascii(std::string_view text);

// Every character except the controls U+0000..U+001F and U+007F..U+009F; line breaks and tabs go too and
// leave no space behind. Other characters, ASCII or not, are kept as they are.
std::string strip_controls(std::string_view text);

}  // namespace corvane::settings::text_filter
