#include "core/frame.h"

#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/try.h"
#include "core/frame_builder.h"
#include "core/frame_size.h"
#include "core/frame_sources.h"
#include "events/design_document.h"
#include "events/handle_pool.h"
#include "events/reader.h"

namespace corvane::core::frame {

router::ChatMessage text_message(router::ChatRole role, std::string text) {
  router::ChatMessage m;
  m.role = role;
  m.content.v = router::MessageContent::Text{std::move(text)};
  return m;
}

std::string_view cut_on_boundary(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  // A character is at most four bytes: step back over at most three continuation bytes.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return s.substr(0, n);
}

namespace {

constexpr std::string_view kLogTarget = "corvane_core::frame";
constexpr std::int64_t kLastSeq = std::numeric_limits<std::int64_t>::max();

using router::ChatMessage;
using router::ChatRole;



std::string inline_result_text(std::string text, std::int64_t caused_by) {
  if (text.size() <= kInlineResultMax) return text;
  std::string out(cut_on_boundary(text, kInlineResultMax));
  out += "\n[truncated at 50 KiB; inspect the tool result caused by seq ";
  out += std::to_string(caused_by);
  out += " for the full legacy value]";
  return out;
}

std::string offloaded_result_text(const events::payload::ToolResultOffloaded& r) {
  const std::string_view head = cut_on_boundary(r.result_inline_head, kInlineResultMax);
  const std::string shown = std::to_string(head.size());
  std::string out(head);
  out += "\n\n[showing first ";
  out += shown;
  out += " of ";
  out += std::to_string(r.offload.size_bytes);
  out += " bytes \u2014 call Retrieve with offload_ref \"";
  out += r.offload.offload_ref;
  out += "\" from offset ";
  out += shown;
  out += " for the rest]";
  return out;
}

std::string bus_note(const events::EventRecord& row, const events::BusMessage& msg) {
  std::string out = "[seq ";
  out += std::to_string(row.seq);
  out += " \u00b7 automatic message from ";
  out += events::handle_pool::handle_for(row.actor_id.view());
  out += " (";
  out += row.actor_id.view();
  out += ", ";
  out += msg.sender_role.as_str();
  if (msg.relation) {
    out += ", ";
    out += frame_builder::relation_text(*msg.relation);
  }
  out += ") to ";
  out += events::Audience::describe_list(msg.audience);
  out += " \u2014 relayed by the corvane, not from the user]\n";
  out += msg.body;
  return out;
}

struct CallInfo {
  std::string call_id;
  std::int64_t created_at = 0;
};

// The assistant turn being gathered: its text, its calls (with the seq of each call's row) and the
// provider's reasoning details.
struct Draft {
  std::string text;
  std::vector<router::ToolCall> calls;
  std::vector<std::int64_t> call_seqs;
  std::vector<bool> answered;
  std::size_t answered_count = 0;
  std::optional<nlohmann::json> reasoning_details;
};

class Fold {
 public:
  // Takes the rows' texts and values over where it can: the caller gives the rows away.
  Fold(std::span<events::EventRecord> rows, std::string_view own_actor) : rows_(rows), own_actor_(own_actor) {
    for (const auto& row : rows_) {
      if (const auto* c = std::get_if<events::payload::ContextInjected>(&row.payload.v)) {
        injected_[c->caused_by].push_back(&c->text);
      }
    }
  }

  std::vector<ChatMessage> run(std::string_view system_text) {
    frame_.push_back(text_message(ChatRole::System, std::string(system_text)));
    if (!rows_.empty()) {
      if (const auto* c = std::get_if<events::payload::Compaction>(&rows_.front().payload.v)) {
        if (!c->frame_head.empty()) frame_.push_back(text_message(ChatRole::User, c->frame_head));
        if (!c->frame_handoff_text.empty()) {
          frame_.push_back(text_message(
              ChatRole::User, "This was your handoff to yourself:\n\n" + c->frame_handoff_text + "\n\nContinue."));
        }
      }
    }
    for (auto& row : rows_) fold(row);
    flush();
    if (!orphaned_.empty()) {
      std::string ids;
      for (const auto& id : orphaned_) {
        if (!ids.empty()) ids += ',';
        ids += id;
      }
      log::warn(kLogTarget, "tool results recorded after their call's turn was closed were left out of the frame",
                {{"call_ids", ids}, {"actor", own_actor_}});
    }
    return std::move(frame_);
  }

 private:
  void fold(events::EventRecord& row) {
    using namespace events::payload;
    std::visit(
        [&](auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, Compaction>) {
            flush();
          } else if constexpr (std::is_same_v<P, ToolUseAppended>) {
            calls_[row.seq] = CallInfo{p.call_id.str(), row.created_at};
            auto& d = open_turn();
            d.calls.push_back(router::ToolCall{p.call_id.str(), p.tool.str(), std::move(p.args)});
            d.call_seqs.push_back(row.seq);
            d.answered.push_back(false);
          } else if constexpr (std::is_same_v<P, ToolResultAppended>) {
            result(row, p.caused_by, [&] { return inline_result_text(std::move(p.result_inline), p.caused_by); });
          } else if constexpr (std::is_same_v<P, ToolResultOffloaded>) {
            result(row, p.caused_by, [&] { return offloaded_result_text(p); });
          } else if constexpr (std::is_same_v<P, PromptReceived>) {
            flush();
            frame_.push_back(text_message(
                ChatRole::User, time_header(p.source, p.sent_at_epoch_micros.value_or(row.created_at), p.body)));
          } else if constexpr (std::is_same_v<P, AssistantThinkingAppended>) {
            if (!collected_.empty()) flush();
          } else if constexpr (std::is_same_v<P, AssistantTextAppended>) {
            if (!collected_.empty()) flush();
            open_turn().text += p.content;
          } else if constexpr (std::is_same_v<P, AssistantReasoningDetails>) {
            open_turn().reasoning_details = std::move(p.details);
          } else if constexpr (std::is_same_v<P, AssistantInterrupted>) {
            flush();
            frame_.push_back(text_message(
                ChatRole::User, stamp_time(row.created_at, "[Your turn was interrupted (" + p.reason +
                                                               "). If a response was in progress above, it may be "
                                                               "incomplete.]")));
          } else if constexpr (std::is_same_v<P, AgentMessage>) {
            if (row.actor_id.view() != own_actor_) note(bus_note(row, p.message));
          } else if constexpr (std::is_same_v<P, FileFreed>) {
            note("The file `" + p.path + "` you were waiting to edit is now yours \u2014 go ahead and make your edit.");
          } else if constexpr (std::is_same_v<P, MemoryRecalled>) {
            for (const auto& line : p.lines) note(line);
          } else if constexpr (std::is_same_v<P, DesignNodeRemoved> || std::is_same_v<P, DesignNodeRatified> ||
                               std::is_same_v<P, DesignRiskAcknowledged> || std::is_same_v<P, DesignNodeEdited> ||
                               std::is_same_v<P, DesignNoteAttached> || std::is_same_v<P, DesignNoteEdited> ||
                               std::is_same_v<P, DesignNoteRemoved>) {
            if (row.actor_id.view() != "operator") return;
            auto text = events::design::narrate_operator_edit(row.payload);
            if (text) note(stamp_time(row.created_at, "[design canvas] " + *text));
          }
        },
        row.payload.v);
  }

  Draft& open_turn() {
    if (!open_) open_.emplace();
    return *open_;
  }

  // A result pairs with its call only while the call's turn is still open; one that comes later has
  // nothing left to pair with and is counted as orphaned.
  template <class MakeText>
  void result(const events::EventRecord& row, std::int64_t caused_by, MakeText make_text) {
    auto call = calls_.find(caused_by);
    if (call == calls_.end()) return;  // the call lies before the window
    std::size_t index = 0;
    bool in_open_turn = false;
    if (open_) {
      for (std::size_t i = open_->call_seqs.size(); i-- > 0;) {
        if (open_->call_seqs[i] == caused_by) {
          index = i;
          in_open_turn = true;
          break;
        }
      }
    }
    if (!in_open_turn) {
      orphaned_.push_back(call->second.call_id);
      return;
    }
    std::string text = make_text();
    if (auto extra = injected_.find(caused_by); extra != injected_.end()) {
      text += "\n\n[injected context]\n";
      for (std::size_t i = 0; i < extra->second.size(); ++i) {
        if (i > 0) text += "\n\n";
        text += *extra->second[i];
      }
    }
    ChatMessage m = text_message(ChatRole::Tool, stamp_elapsed(row.created_at, call->second.created_at, text));
    m.tool_call_id = call->second.call_id;
    collected_.push_back(std::move(m));
    if (!open_->answered[index]) {
      open_->answered[index] = true;
      ++open_->answered_count;
    }
  }

  // User notes wait behind a turn whose calls are not all answered, so that no note ever falls between
  // an assistant message and the results of its calls.
  void note(std::string text) {
    if (open_ && !open_->calls.empty() && open_->answered_count < open_->calls.size()) {
      deferred_.push_back(text_message(ChatRole::User, std::move(text)));
      return;
    }
    flush();
    frame_.push_back(text_message(ChatRole::User, std::move(text)));
  }

  void flush() {
    std::optional<Draft> turn = std::move(open_);
    open_.reset();
    if (turn && (!turn->text.empty() || !turn->calls.empty())) {
      std::vector<std::string> unanswered;
      for (std::size_t i = 0; i < turn->calls.size(); ++i) {
        if (!turn->answered[i]) unanswered.push_back(turn->calls[i].id);
      }
      ChatMessage assistant = text_message(ChatRole::Assistant, std::move(turn->text));
      assistant.tool_calls = std::move(turn->calls);
      assistant.reasoning_details = std::move(turn->reasoning_details);
      frame_.push_back(std::move(assistant));
      for (auto& m : collected_) frame_.push_back(std::move(m));
      for (auto& id : unanswered) {
        ChatMessage placeholder = text_message(ChatRole::Tool, std::string(kNoResultPlaceholder));
        placeholder.tool_call_id = std::move(id);
        frame_.push_back(std::move(placeholder));
      }
    }
    // Results collect only into an open turn that holds their call, so none can be left here unplaced.
    collected_.clear();
    for (auto& m : deferred_) frame_.push_back(std::move(m));
    deferred_.clear();
  }

  std::span<events::EventRecord> rows_;
  std::string_view own_actor_;
  std::unordered_map<std::int64_t, std::vector<const std::string*>> injected_;
  std::unordered_map<std::int64_t, CallInfo> calls_;
  std::optional<Draft> open_;
  std::vector<ChatMessage> collected_;
  std::vector<ChatMessage> deferred_;
  std::vector<std::string> orphaned_;
  std::vector<ChatMessage> frame_;
};

}  // namespace

std::vector<ChatMessage> fold_rows(std::vector<events::EventRecord> rows, std::string_view system_text,
                                   std::string_view own_actor) {
  return Fold(rows, own_actor).run(system_text);
}

std::expected<std::vector<ChatMessage>, FrameError> project_log(events::EventReader& reader,
                                                                std::string_view system_text,
                                                                std::string_view own_actor) {
  const auto from = TRY(latest_compaction_seq(reader)).value_or(0);
  auto rows = TRY_MAP(reader.read_between(from, kLastSeq), FrameError::from_read);
  return fold_rows(std::move(rows), system_text, own_actor);
}

std::expected<std::uint32_t, FrameError> assemble(events::EventReader& reader, std::string_view role_prompt,
                                                  RulesBandSource* rules, std::string_view own_actor,
                                                  const PhaseInstructions& phases) {
  const std::string rules_text = rules != nullptr ? rules->rules_band() : std::string();
  const std::string phase = TRY(current_phase_instruction(reader, phases));
  const std::string system = join_system_text(role_prompt, rules_text, phase);
  const auto messages = TRY(project_log(reader, system, own_actor));
  return estimate_tokens(messages);
}

std::string join_system_text(std::string_view role_prompt, std::string_view rules_text,
                             std::string_view phase_instruction) {
  std::string out(role_prompt);
  for (std::string_view part : {rules_text, phase_instruction}) {
    if (part.empty()) continue;
    out += "\n\n";
    out += part;
  }
  return out;
}

std::expected<std::string, FrameError> current_phase_instruction(events::EventReader& reader,
                                                                 const PhaseInstructions& phases) {
  if (phases.empty()) return std::string();
  const auto row = TRY_MAP(reader.latest_of_kind("workflow.phase.entered"), FrameError::from_read);
  if (!row) return std::string();
  const auto* entered = std::get_if<events::payload::WorkflowPhaseEntered>(&row->payload.v);
  if (entered == nullptr) return std::string();
  const auto found = phases.find(entered->kind.view());
  return found == phases.end() ? std::string() : found->second;
}

std::expected<std::vector<events::TodoItem>, FrameError> decode_todo_written(events::EventReader& reader) {
  auto row = TRY_MAP(reader.latest_of_kind("todo.written"), FrameError::from_read);
  if (!row) return std::vector<events::TodoItem>{};
  auto* todo = std::get_if<events::payload::TodoWritten>(&row->payload.v);
  if (todo == nullptr) return std::unexpected(FrameError::todo_kind_mismatch(row->seq));
  return std::move(todo->items);
}

std::expected<std::optional<std::int64_t>, FrameError> latest_compaction_seq(events::EventReader& reader) {
  const auto row = TRY_MAP(reader.latest_of_kind("compaction"), FrameError::from_read);
  if (!row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(row->seq);
}

std::expected<TodoState, FrameError> latest_todo_state(events::EventReader& reader) {
  const auto row = TRY_MAP(reader.latest_of_kind("todo.written"), FrameError::from_read);
  if (!row) return TodoState{};
  const auto* todo = std::get_if<events::payload::TodoWritten>(&row->payload.v);
  if (todo == nullptr) return std::unexpected(FrameError::todo_kind_mismatch(row->seq));
  return TodoState{row->created_at, todo->items.empty()};
}

std::string time_header(const events::PromptSource& source, std::int64_t micros, std::string_view body) {
  std::string out = "From: ";
  out += source.label();
  out += "\nTime: ";
  out += time_fmt::rfc3339_from_micros(micros);
  out += '\n';
  out += body;
  return out;
}

std::string stamp_time(std::int64_t micros, std::string_view text) {
  std::string out = "Time: ";
  out += time_fmt::rfc3339_from_micros(micros);
  out += '\n';
  out += text;
  return out;
}

std::string stamp_elapsed(std::int64_t micros, std::optional<std::int64_t> start, std::string_view text) {
  if (!start) return stamp_time(micros, text);
  std::string out = "Time: ";
  out += time_fmt::rfc3339_from_micros(micros);
  out += " (elapsed ";
  // Saturating: a start far in the future or past must not overflow the difference.
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(micros, *start, &diff)) diff = micros < *start ? 0 : std::numeric_limits<std::int64_t>::max();
  out += elapsed_text(diff);
  out += ")\n";
  out += text;
  return out;
}

std::string elapsed_text(std::int64_t micros) {
  const std::uint64_t us = micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
  if (us <= 999'999) return std::to_string(us / 1'000) + "ms";
  if (us <= 59'999'999) return std::to_string(us / 1'000'000) + "." + std::to_string(us % 1'000'000 / 100'000) + "s";
  const std::uint64_t secs = us / 1'000'000;
  const std::uint64_t rem = secs % 60;
  return std::to_string(secs / 60) + "m" + (rem < 10 ? "0" : "") + std::to_string(rem) + "s";
}

std::vector<std::string> unanswered_call_ids(std::span<const router::ToolCall> calls,
                                             std::span<const ChatMessage> messages) {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    bool answered = false;
    for (const auto& m : messages) {
      if (m.tool_call_id && *m.tool_call_id == call.id) {
        answered = true;
        break;
      }
    }
    if (!answered) out.push_back(call.id);
  }
  return out;
}

}  // namespace corvane::core::frame
