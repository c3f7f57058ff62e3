#pragma once
// What a pre-consolidator submits: the memories it drafts from one claimed batch and the batch rows it
// discards. Decoded from the already-parsed arguments of the submit call, keys visited in byte order,
// every key checked: an unknown, repeated or missing member, a value of the wrong JSON type, or an id that
// is not an integer within 64 bits fails with the decoder's message and no position. A JSON array holding
// the members' values in declaration order stands for either record. The values themselves (category,
// scope, content, confidence, coverage) are judged by the submission checks, not here.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/codec.h"

namespace corvane::memory {

struct PreMemoryDraft {
  std::string category;
  std::string scope;
  std::string content;
  double confidence = 0;  // any JSON number
  std::vector<std::int64_t> covers_short_ids;

  // The decoder's message on failure ("missing field `content`", "invalid type: ...").
  static std::expected<PreMemoryDraft, json::DecodeError> from_json_value(const nlohmann::json& value);
  friend bool operator==(const PreMemoryDraft&, const PreMemoryDraft&) = default;
};

struct PreConsolidatorOutput {
  std::vector<PreMemoryDraft> memories;
  std::vector<std::int64_t> discarded_short_ids;

  static std::expected<PreConsolidatorOutput, json::DecodeError> from_json_value(const nlohmann::json& value);
  friend bool operator==(const PreConsolidatorOutput&, const PreConsolidatorOutput&) = default;
};

}  // namespace corvane::memory

namespace corvane::json {

// Strict readers (unknown keys refused); written in the keyed form, members in declaration order.
template <>
struct Codec<memory::PreMemoryDraft> {
  static Status read(Reader& r, memory::PreMemoryDraft& v);
  static void write(Writer& w, const memory::PreMemoryDraft& v);
};
template <>
struct Codec<memory::PreConsolidatorOutput> {
  static Status read(Reader& r, memory::PreConsolidatorOutput& v);
  static void write(Writer& w, const memory::PreConsolidatorOutput& v);
};

}  // namespace corvane::json
