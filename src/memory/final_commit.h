#pragma once
// The final pass's submission: one FinalCommit per pending draft, decoded from the SubmitFinalCommits
// arguments. This is the one decoder of the record: the submit tool runs it to answer a malformed call at
// once, and the final pass runs it again on the captured arguments before anything is written.
//
//   auto submission = final_commit::decode(args);        // args: the tool call's parsed arguments
//   if (!submission) reject("... " + submission.error().message());
//
// Decoding checks shape only (which actions exist, which drafts and ids are legal is the final pass's
// check). Both records come as an object or as a positional array of their fields in declaration order:
//   - an unknown key is refused at once ("unknown field `k`, expected ..." listing every key), a key
//     given twice is refused ("duplicate field `k`"), and after the last member a missing `draft_id`,
//     then a missing `action`, is refused ("missing field `k`");
//   - `draft_id`, `action`: strings, kept as given (any action decodes);
//   - `edited_content`, `edited_scope`, `merged_with`: null, or a string that is blank once trimmed of
//     Unicode white space, is none; any other string is kept untrimmed;
//   - the id lists hold JSON integers within the signed 64-bit range (12.0 and 2^63 are refused); null is
//     refused for every list;
//   - positional: fewer than two elements "invalid length n, expected struct FinalCommit with 8
//     elements" (trailing optional fields may be cut off), more than eight "invalid length n, expected
//     fewer elements in array"; FinalPassOutput takes exactly its one element.
// The first failure ends decoding; nothing is partly decoded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/codec.h"

namespace corvane::memory {

struct FinalCommit {
  std::string draft_id;
  std::string action;  // "keep", "merge", "discard" are meaningful; checked after decoding
  std::optional<std::string> edited_content;  // absent, or holding a non-white-space character
  std::optional<std::string> edited_scope;
  std::optional<std::string> merged_with;
  std::vector<std::int64_t> supersede_long_ids;
  std::vector<std::string> related_to_drafts;
  std::vector<std::int64_t> related_to_long_ids;

  friend bool operator==(const FinalCommit&, const FinalCommit&) = default;
};

struct FinalPassOutput {
  std::vector<FinalCommit> commits;  // in submission order

  friend bool operator==(const FinalPassOutput&, const FinalPassOutput&) = default;
};

namespace final_commit {

// From the parsed arguments (their objects' members in key byte order, so a repeated key has already
// been settled by the parse). Failures carry no position.
json::Result<FinalPassOutput> decode(const nlohmann::json& arguments);
// From the arguments' text: members in the order written, a repeated key refused, failures placed
// " at line L column C".
json::Result<FinalPassOutput> decode_text(std::string_view text);

}  // namespace final_commit

namespace json_value {

// The reader before a value: null gives none; a string gives none when it is blank once trimmed of
// Unicode white space, else the string as given; anything else is an invalid-type failure.
json::Result<std::optional<std::string>> opt_text_blank_none(json::Reader& r);
// The same for a held value; the failure carries no position.
json::Result<std::optional<std::string>> opt_text_blank_none(const nlohmann::json& value);

}  // namespace json_value

}  // namespace corvane::memory

namespace corvane::json {

template <>
struct Codec<memory::FinalCommit> {
  static Status read(Reader& r, memory::FinalCommit& v);
  static void write(Writer& w, const memory::FinalCommit& v);
};

template <>
struct Codec<memory::FinalPassOutput> {
  static Status read(Reader& r, memory::FinalPassOutput& v);
  static void write(Writer& w, const memory::FinalPassOutput& v);
};

}  // namespace corvane::json
