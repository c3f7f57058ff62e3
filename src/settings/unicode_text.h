#pragma once
// Small text helpers shared by the readers of outside replies.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::settings::unicode_text {

// Strips Unicode white space (the White_Space property) from both ends of UTF-8 text; bytes that are
// not UTF-8 are never white space.
std::string_view trim(std::string_view text);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// The first `count` characters of `bytes` read as UTF-8, each ill-formed byte read as U+FFFD, so the
// result is always valid UTF-8.
std::string take_chars_lossy(std::string_view bytes, std::size_t count);

}  // namespace corvane::settings::unicode_text
