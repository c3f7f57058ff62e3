#pragma once
// The two roads from text to a typed value, and the writers beside them.
//
// The reply road reads a text from start to end with from_json<T> (codec.h): one value and then only
// white space, 127 levels of nesting at most, a named key given twice refused ("duplicate field `k`"),
// every failure followed by " at line L column C". Syntax failures are fixed sentences that never quote
// the input, which may hold a token.
//
// The document road parses a whole text into a JSON value first (an object keeps the last of repeated
// keys and orders its members by key bytes) and then reads the typed value out of that value. Its
// failures carry no position, and the engines refuse as a reader of a parsed value does: a unit
// enumeration given an object of no or several members is "invalid value: map, expected map with a single
// key", any other non-string "invalid type: ..., expected string or map", and a positional record with
// elements to spare "invalid length N, expected fewer elements in array".
//
// Writers: to_json<T> (codec.h) is compact with members in declared order; to_pretty_json<T> is the same
// text indented by two spaces; to_value<T> builds an in-memory value, whose objects keep their keys in
// byte order. All three write floats with the one layout of format_double.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/codec.h"
#include "base/try.h"

namespace corvane::json {

// Parses a whole text as one JSON value; a failure has no position.
Result<nlohmann::json> parse_document(std::string_view text);

// Reads one value of the codec's type out of `value` into `out` (value-initialised by the caller).
Status read_from_value(const nlohmann::json& value, const ValueCodec& codec, void* out);

template <class T>
Result<T> from_value(const nlohmann::json& value) {
  T out{};
  TRY(read_from_value(value, codec_of<T>, &out));
  return out;
}

// parse_document, then from_value.
Status read_document(std::string_view text, const ValueCodec& codec, void* out);

template <class T>
Result<T> from_document(std::string_view text) {
  T out{};
  TRY(read_document(text, codec_of<T>, &out));
  return out;
}

// Re-indents compact JSON text (as the Writer makes it) by two spaces per level, a space after each colon,
// empty containers kept as "{}" and "[]", no newline at the end.
std::string pretty(std::string_view compact);

template <class T>
std::string to_pretty_json(const T& value) {
  return pretty(to_json(value));
}

// The in-memory value of what the codec writes.
void write_value(const ValueCodec& codec, const void* in, nlohmann::json& out);

template <class T>
void to_value(const T& value, nlohmann::json& out) {
  write_value(codec_of<T>, &value, out);
}

}  // namespace corvane::json
