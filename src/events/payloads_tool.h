#pragma once
// Payloads of what an agent does to the world: the tool calls it makes, their results (inline, or in the
// offload store with only a head kept inline), the files it changes, and the notice that a file it waited
// for is free.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/compact_string.h"
#include "base/hash.h"
#include "base/json/codec.h"
#include "events/carried_records.h"
#include "events/enums.h"
#include "events/outcomes.h"

namespace corvane::events::payload {

// `args` is any JSON value, written with object members in ascending key order. Arguments nested deeper
// than the event reader allows are refused when the payload is written (see EventPayload::write_json),
// so that no row is stored that could never be read again.
struct ToolUseAppended {
  CompactString tool;
  CompactString call_id;
  nlohmann::json args;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ToolUseAppended&, const ToolUseAppended&) = default;
};

struct ToolResultAppended {
  std::int64_t caused_by = 0;  // seq of the ToolUseAppended this result answers
  std::string result_inline;
  ToolStatus status;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ToolResultAppended&, const ToolResultAppended&) = default;
};

struct ToolResultOffloaded {
  std::int64_t caused_by = 0;  // seq of the ToolUseAppended this result answers
  OffloadRef offload;
  ToolStatus status;
  std::string result_inline_head;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ToolResultOffloaded&, const ToolResultOffloaded&) = default;
};

// Both digests are always carried, whatever the kind of change.
struct FileChanged {
  CompactString path;  // as the tool reported it
  hash::Digest32 prev_hash{};
  hash::Digest32 next_hash{};
  FileChangeKind kind{};

  static const json::RecordDesc& json_record();
  friend bool operator==(const FileChanged&, const FileChanged&) = default;
};

struct FileFreed {
  std::string path;

  static const json::RecordDesc& json_record();
  friend bool operator==(const FileFreed&, const FileFreed&) = default;
};

}  // namespace corvane::events::payload
