#pragma once
// The model frame of a session: derived afresh, for every model call, from the session's own log since
// its newest `compaction` event, and never stored.
//
//   std::string system = frame::join_system_text(role_prompt, rules_text, TRY(frame::current_phase_instruction(
//       reader, phases)));
//   std::vector<router::ChatMessage> messages = TRY(frame::project_log(reader, system, own_actor));
//
// The projection folds the window's rows into messages: the system message first, then the compaction's
// frame head and handoff, prompts, one assistant message per turn with its calls, each call directly
// followed by the tool messages that answer it (a call without a recorded result gets a placeholder),
// and the notes the system relays (bus messages, recalled memory, operator design edits, freed files).
// Results longer than 51,200 bytes are cut on a character boundary; offloaded results show their head
// and how to page the rest.
//
// A result recorded after its call's turn was already closed (a park while the session was asked a
// question can put the answer after a later prompt) pairs with nothing: it is left out with one WARN
// naming its call ids (target "corvane_core::frame"), and the call keeps its placeholder, so the
// session stays runnable.
//
// Every function taking an EventReader reads it synchronously: the caller holds the session's reader
// lock for the whole build and runs it on the blocking pool.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame_error.h"
#include "events/carried_records.h"
#include "router/chat_request.h"

namespace corvane::events {
class EventReader;
struct EventRecord;
struct PromptSource;
}  // namespace corvane::events

namespace corvane::core {

class RulesBandSource;

// A session's phase instructions: phase kind -> instruction text. Empty outside a workflow.
using PhaseInstructions = std::map<std::string, std::string, std::less<>>;

namespace frame {

// Inline results and offloaded heads are cut to this many bytes.
inline constexpr std::size_t kInlineResultMax = 51200;
// A message of `role` whose content is `text`.
router::ChatMessage text_message(router::ChatRole role, std::string text);
// The longest prefix of `s` of at most `max` bytes that does not end inside a UTF-8 character.
std::string_view cut_on_boundary(std::string_view s, std::size_t max);
// The text that stands in for a call whose result never reached the log.
inline constexpr std::string_view kNoResultPlaceholder = "[no result recorded \u2014 call interrupted before completion]";

// The frame of the window that begins at the newest `compaction` row (the whole log when there is none).
std::expected<std::vector<router::ChatMessage>, FrameError> project_log(events::EventReader& reader,
                                                                        std::string_view system_text,
                                                                        std::string_view own_actor);

// The fold itself over rows already read, ascending by seq, the window's compaction row (if any) first.
// Pure: reads nothing and keeps nothing; the rows' texts and values move into the frame.
std::vector<router::ChatMessage> fold_rows(std::vector<events::EventRecord> rows, std::string_view system_text,
                                           std::string_view own_actor);

// The role prompt, then each non-empty one of `rules_text` and `phase_instruction` after a blank line.
std::string join_system_text(std::string_view role_prompt, std::string_view rules_text,
                             std::string_view phase_instruction);

// The instruction of the phase the newest `workflow.phase.entered` row names; empty when `phases` is
// empty (nothing is read), there is no such row, it does not decode, or its kind is not in `phases`.
std::expected<std::string, FrameError> current_phase_instruction(events::EventReader& reader,
                                                                 const PhaseInstructions& phases);

// The items of the newest `todo.written` row; empty when there is none.
std::expected<std::vector<events::TodoItem>, FrameError> decode_todo_written(events::EventReader& reader);

// The token estimate of the frame a model call would carry now: the Rules band (when there is a source),
// the phase instruction, the joined system text and the projected log, measured and discarded. Fails
// only with the phase read's or the projection's error.
std::expected<std::uint32_t, FrameError> assemble(events::EventReader& reader, std::string_view role_prompt,
                                                  RulesBandSource* rules, std::string_view own_actor,
                                                  const PhaseInstructions& phases);

// The seq of the newest `compaction` row, or none.
std::expected<std::optional<std::int64_t>, FrameError> latest_compaction_seq(events::EventReader& reader);

struct TodoState {
  std::int64_t created_at = 0;  // microseconds; 0 when no list was ever written
  bool empty = true;
  friend bool operator==(const TodoState&, const TodoState&) = default;
};
// When the newest to-do list was written and whether it is empty.
std::expected<TodoState, FrameError> latest_todo_state(events::EventReader& reader);

// "From: <label>\nTime: <RFC 3339>\n<body>".
std::string time_header(const events::PromptSource& source, std::int64_t micros, std::string_view body);
// "Time: <RFC 3339>\n<text>".
std::string stamp_time(std::int64_t micros, std::string_view text);
// "Time: <RFC 3339> (elapsed <elapsed>)\n<text>" with a start, else stamp_time.
std::string stamp_elapsed(std::int64_t micros, std::optional<std::int64_t> start, std::string_view text);
// "850ms", "12.3s", "3m05s"; a negative difference counts as 0.
std::string elapsed_text(std::int64_t micros);

// The ids of `calls`, in order, that no message in `messages` answers (by its tool_call_id).
std::vector<std::string> unanswered_call_ids(std::span<const router::ToolCall> calls,
                                             std::span<const router::ChatMessage> messages);

}  // namespace frame
}  // namespace corvane::core
