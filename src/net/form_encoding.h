#pragma once
// application/x-www-form-urlencoded, as HTML forms write it: the query of an authorization address and
// the body of a form POST. Pairs are joined by "&", each written as key "=" value; in both, ASCII letters,
// digits and "*", "-", ".", "_" stand as they are, a space becomes "+", every other byte "%XX" with
// upper-case hexadecimal digits (so "a b:c/d" is "a+b%3Ac%2Fd").
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::net {

using FormPair = std::pair<std::string_view, std::string_view>;

// One key or value.
std::string form_escape(std::string_view text);
// The whole encoded text, pairs in the given order.
std::string form_urlencoded(std::span<const FormPair> pairs);

// The pairs of a form-encoded text (a query), read as browsers read it: pieces split at "&" (empty ones
// skipped), each at its first "=" (none: an empty value), "+" as a space, "%XX" decoded (a "%" without
// two hexadecimal digits after it stays as it is), then invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

}  // namespace corvane::net
