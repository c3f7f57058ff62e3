#pragma once
// Shell-style patterns matched against "/"-separated relative paths, shared by the ignore-file rules,
// Grep's `glob` filter, the file-type table and the Glob tool.
//
// `*` and `?` never match "/"; a `**` that fills a whole component matches any number of components
// (`a/**/b`, `**/x`, `x/**`), elsewhere it is a plain `*`; `[...]` is a byte class (`!` or `^`
// negates, `a-z` ranges, `[:alpha:]` names) that never matches "/". Whether "\" escapes the next
// character or is itself a literal is the caller's choice: ignore files escape, the Glob tool does not.
//
//   glob_pattern::matches("src/**/*.h", "src/a/b/x.h", glob_pattern::Backslash::Literal);  // true
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools::glob_pattern {

enum class Backslash : bool { Escape, Literal };

bool matches(std::string_view pattern, std::string_view text, Backslash backslash);

// `{a,b}` groups (nested allowed) spelled out into their alternatives, in order. Errors name the fault:
// "unclosed alternate group", "unopened alternate group", "unclosed character class", "too many
// alternatives".
std::expected<std::vector<std::string>, std::string> expand(std::string_view pattern, Backslash backslash);

}  // namespace corvane::tools::glob_pattern
