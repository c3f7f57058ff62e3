#pragma once
// The event projector: a run of one session's logged events becomes the rows of the short tier and the
// links between them. Pure: it reads its arguments and the clock, writes nothing and cannot fail; the
// session drain, the compaction catch-up and the embedding tail store or embed what it returns.
//
//   auto batch = projector::project(events, "project:p1", session_id, log_name);
//   // batch.rows in event order (a long operator prompt gives several), batch.relations after them
//
// What is remembered: prompts (but not the system's routine wake-ups), thinking that is not a headline,
// assistant text, bus messages, and the results of the few tools whose results carry knowledge (Agent,
// web tools, MCP tools). A tool result is only projected together with its tool use: a result whose use
// lies outside the run gives nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/compact_string.h"
#include "events/event_payload.h"

namespace corvane::events {
struct EventRecord;
}

namespace corvane::memory {

// One logged event prepared for projection. Owns everything it holds.
struct ProjectionEvent {
  events::EventPayload payload;
  CompactString actor_id;
  CompactString actor_role;  // who produced the event (ActorRole::of_record)
  std::int64_t seq = 0;
  std::int64_t event_time = 0;  // microseconds since the Unix epoch

  // A deep copy of the record's payload and actor id, its role label, seq and creation time. The same
  // conversion serves every reader of logs for projection.
  static ProjectionEvent from_record(const events::EventRecord& record);
};

// What a short row remembers; stored as its text in entries.kind.
enum class ShortRowKind : std::uint8_t { Prompt, Thinking, Text, ToolCall, OutboundSend, AgentMessage };
// "prompt", "thinking", "text", "tool_call", "outbound_send", "agent_message".
std::string_view short_row_kind_text(ShortRowKind kind);

// One short-tier row to insert.
struct ProjectedRow {
  std::optional<std::int64_t> source_event_seq;  // always set by the projector
  std::string content;
  std::optional<std::string> prompt_source;  // the PromptSource tag, on prompt rows only
  CompactString scope;
  CompactString session_id;
  CompactString actor_role;
  std::optional<CompactString> source_event_log;
  std::uint64_t chunk_ordinal = 0;  // n-th chunk of a chunked prompt, else 0
  std::int64_t created_at = 0;
  std::int64_t event_ts = 0;
  ShortRowKind kind = ShortRowKind::Text;
  friend bool operator==(const ProjectedRow&, const ProjectedRow&) = default;
};
// The row type of the short-row writer.
using ProjectedShortRow = ProjectedRow;

// One end of a relation: the row made from the event with this seq (the batch's last such row), or the
// row at this index of the batch.
struct RowRef {
  struct Event {
    std::int64_t seq = 0;
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct Row {
    std::size_t index = 0;
    friend bool operator==(const Row&, const Row&) = default;
  };
  std::variant<Event, Row> v;
  friend bool operator==(const RowRef&, const RowRef&) = default;
};

struct ProjectedRelation {
  RowRef from;
  RowRef to;
  std::string relation;  // "chunk_of" or "replies_to"
  std::int64_t created_at = 0;
  friend bool operator==(const ProjectedRelation&, const ProjectedRelation&) = default;
};

struct ProjectedBatch {
  std::vector<ProjectedRow> rows;
  std::vector<ProjectedRelation> relations;
};

namespace projector {

// Most tokens one prompt row may hold; an operator prompt above it is cut into chunks.
inline constexpr std::uint64_t MAX_CHUNK_TOKENS = 30'000;

// The events in log order. Rows get created_at = the system clock read once (0 before the epoch).
ProjectedBatch project(std::span<const ProjectionEvent> events, const CompactString& scope,
                       const CompactString& session_id, const std::optional<CompactString>& source_event_log);
// The same with the time given.
ProjectedBatch project(std::span<const ProjectionEvent> events, const CompactString& scope,
                       const CompactString& session_id, const std::optional<CompactString>& source_event_log,
                       std::int64_t now);

// Characters at or above U+0080 count one each, ASCII characters a quarter each, rounded up. `text` is
// UTF-8.
std::uint64_t estimate_tokens(std::string_view text);

// Agent, WebSearch and WebFetch, any name starting "mcp_" and any name containing "MCP" (case-sensitive):
// the tools whose results are remembered.
bool is_recorded_tool(std::string_view tool);

// "<tool> · args_len=<bytes of the arguments' compact JSON> · status=<status> · <detail>".
std::string tool_result_line(std::string_view tool, const nlohmann::json& args, std::string_view status,
                             std::string_view detail);

}  // namespace projector
}  // namespace corvane::memory
