#pragma once
// UTF-8 validation for text headed for SQLite TEXT columns, which store whatever bytes they are given.
#include <string_view>

namespace corvane::events {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequences.
bool is_valid_utf8(std::string_view bytes);

}  // namespace corvane::events
