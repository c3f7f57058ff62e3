#include "memory/projector.h"

#include <array>
#include <unordered_map>

#include "base/clock.h"
#include "base/json/writer.h"
#include "events/memory_summary.h"

namespace corvane::memory {

std::string_view short_row_kind_text(ShortRowKind kind) {
  switch (kind) {
    case ShortRowKind::Prompt: return "prompt";
    case ShortRowKind::Thinking: return "thinking";
    case ShortRowKind::Text: return "text";
    case ShortRowKind::ToolCall: return "tool_call";
    case ShortRowKind::OutboundSend: return "outbound_send";
    case ShortRowKind::AgentMessage: return "agent_message";
  }
  return "text";
}

namespace projector {
namespace {

using events::EventPayload;
namespace payload = events::payload;

constexpr std::string_view kSep = " \u00b7 ";

// Tools whose results say nothing memory does not learn better elsewhere (files, skills, logs); their
// uses are not even tabled.
constexpr std::array<std::string_view, 7> kUntabledTools{"Write", "Skill", "Edit", "Read", "Grep", "Glob", "InspectLog"};

bool is_untabled(std::string_view tool) {
  for (auto t : kUntabledTools) {
    if (t == tool) return true;
  }
  return false;
}

// Routine wake-ups carry no knowledge of their own; the reasons that bring news (a background result, a
// final report, a workflow step, an escalation) are kept.
bool is_routine_wake(events::WakeReason reason) {
  switch (reason) {
    case events::WakeReason::Interrupt:
    case events::WakeReason::Mail:
    case events::WakeReason::ClaimGranted:
    case events::WakeReason::Resume:
    case events::WakeReason::Observation:
    case events::WakeReason::CompactionDue:
    case events::WakeReason::ScheduledWakeup:
    case events::WakeReason::CronDue:
    case events::WakeReason::MonitorEvent: return true;
    case events::WakeReason::BackgroundComplete:
    case events::WakeReason::FinalReport:
    case events::WakeReason::WorkflowDrive:
    case events::WakeReason::EscalationNotice: return false;
  }
  return false;
}

std::string_view status_text(const events::ToolStatus& status) {
  return std::holds_alternative<events::ToolStatus::Ok>(status.v) ? "ok" : "err";
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::uint64_t estimate(std::uint64_t ascii, std::uint64_t non_ascii) { return non_ascii + (ascii + 3) / 4; }

struct Context {
  const CompactString& scope;
  const CompactString& session_id;
  const std::optional<CompactString>& source_event_log;
  std::int64_t now;
};

ProjectedRow row_for(const Context& ctx, ShortRowKind kind, std::string content, const CompactString& actor_role,
                     std::optional<std::string> prompt_source, std::int64_t seq, std::int64_t event_ts) {
  ProjectedRow r;
  r.source_event_seq = seq;
  r.content = std::move(content);
  r.prompt_source = std::move(prompt_source);
  r.scope = ctx.scope;
  r.session_id = ctx.session_id;
  r.actor_role = actor_role;
  r.source_event_log = ctx.source_event_log;
  r.created_at = ctx.now;
  r.event_ts = event_ts;
  r.kind = kind;
  return r;
}

void push_message_row(const Context& ctx, ShortRowKind kind, const events::BusMessage& message,
                      const ProjectionEvent& e, ProjectedBatch& out) {
  out.rows.push_back(row_for(ctx, kind, message.body, e.actor_role, std::nullopt, e.seq, e.event_time));
  if (message.reply_to) {
    out.relations.push_back(ProjectedRelation{RowRef{RowRef::Event{e.seq}}, RowRef{RowRef::Event{*message.reply_to}},
                                              "replies_to", ctx.now});
  }
}

// Byte ranges of `text`, cut at character starts, each within MAX_CHUNK_TOKENS.
std::vector<std::string_view> chunks_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::uint64_t ascii = 0;
  std::uint64_t non_ascii = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_continuation(b)) continue;
    const bool is_ascii = b < 0x80;
    const std::uint64_t with = estimate(ascii + (is_ascii ? 1 : 0), non_ascii + (is_ascii ? 0 : 1));
    if (i > start && with > MAX_CHUNK_TOKENS) {
      out.push_back(text.substr(start, i - start));
      start = i;
      ascii = 0;
      non_ascii = 0;
    }
    (is_ascii ? ascii : non_ascii) += 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

void push_prompt_rows(const Context& ctx, const payload::PromptReceived& p, const ProjectionEvent& e,
                      ProjectedBatch& out) {
  const auto* system = std::get_if<events::PromptSource::Corvane>(&p.source.v);
  if (system && is_routine_wake(system->reason)) return;
  std::string tag = p.source.tag().str();
  const bool from_operator = std::holds_alternative<events::PromptSource::Operator>(p.source.v);
  if (!from_operator || estimate_tokens(p.body) <= MAX_CHUNK_TOKENS) {
    out.rows.push_back(row_for(ctx, ShortRowKind::Prompt, p.body, e.actor_role, std::move(tag), e.seq, e.event_time));
    return;
  }
  const auto parts = chunks_of(p.body);
  const std::size_t first = out.rows.size();
  for (std::size_t n = 0; n < parts.size(); ++n) {
    auto r = row_for(ctx, ShortRowKind::Prompt, std::string(parts[n]), e.actor_role, tag, e.seq, e.event_time);
    r.chunk_ordinal = n;
    out.rows.push_back(std::move(r));
  }
  for (std::size_t n = 1; n < parts.size(); ++n) {
    out.relations.push_back(
        ProjectedRelation{RowRef{RowRef::Row{first + n}}, RowRef{RowRef::Row{first}}, "chunk_of", ctx.now});
  }
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t ascii = 0;
  std::uint64_t non_ascii = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      ++ascii;
    } else if (!is_continuation(b)) {
      ++non_ascii;
    }
  }
  return estimate(ascii, non_ascii);
}

bool is_recorded_tool(std::string_view tool) {
  return tool == "Agent" || tool == "WebSearch" || tool == "WebFetch" || tool.starts_with("mcp_") ||
         tool.find("MCP") != std::string_view::npos;
}

std::string tool_result_line(std::string_view tool, const nlohmann::json& args, std::string_view status,
                             std::string_view detail) {
  std::string compact;
  json::Writer(compact).value(args);
  std::string out;
  out.reserve(tool.size() + status.size() + detail.size() + 40);
  out += tool;
  out += kSep;
  out += "args_len=";
  out += std::to_string(compact.size());
  out += kSep;
  out += "status=";
  out += status;
  out += kSep;
  out += detail;
  return out;
}

ProjectedBatch project(std::span<const ProjectionEvent> events, const CompactString& scope,
                       const CompactString& session_id, const std::optional<CompactString>& source_event_log) {
  return project(events, scope, session_id, source_event_log, Clock::system()->now_micros());
}

ProjectedBatch project(std::span<const ProjectionEvent> events, const CompactString& scope,
                       const CompactString& session_id, const std::optional<CompactString>& source_event_log,
                       std::int64_t now) {
  const Context ctx{scope, session_id, source_event_log, now};

  // Tool uses by seq, so that each result finds its call in one lookup.
  std::unordered_map<std::int64_t, const ProjectionEvent*> uses;
  for (const ProjectionEvent& e : events) {
    const auto* use = std::get_if<payload::ToolUseAppended>(&e.payload.v);
    if (use && !is_untabled(use->tool.view())) uses[e.seq] = &e;
  }
  auto use_of = [&](std::int64_t caused_by) -> const ProjectionEvent* {
    auto it = uses.find(caused_by);
    return it == uses.end() ? nullptr : it->second;
  };
  // A tool-call row speaks for the call: it takes the use's role, seq and time, not the result's.
  auto push_tool_row = [&](const ProjectionEvent& use_event, std::string content, ProjectedBatch& out) {
    out.rows.push_back(row_for(ctx, ShortRowKind::ToolCall, std::move(content), use_event.actor_role, std::nullopt,
                               use_event.seq, use_event.event_time));
  };

  ProjectedBatch out;
  out.rows.reserve(events.size());
  for (const ProjectionEvent& e : events) {
    const auto& v = e.payload.v;
    if (const auto* result = std::get_if<payload::ToolResultAppended>(&v)) {
      const ProjectionEvent* use_event = use_of(result->caused_by);
      if (!use_event) continue;
      const auto& use = std::get<payload::ToolUseAppended>(use_event->payload.v);
      const std::string_view tool = use.tool.view();
      const std::string_view status = status_text(result->status);
      std::optional<std::string> summary;
      if (tool == "Agent") summary = events::memory_summary::extract(result->result_inline);
      if (summary) {
        std::string content = "Agent";
        content += kSep;
        content += "status=";
        content += status;
        content += kSep;
        content += "summary=";
        content += *summary;
        push_tool_row(*use_event, std::move(content), out);
      } else if (is_recorded_tool(tool)) {
        push_tool_row(*use_event, tool_result_line(tool, use.args, status, "result=" + result->result_inline), out);
      }
    } else if (const auto* offloaded = std::get_if<payload::ToolResultOffloaded>(&v)) {
      const ProjectionEvent* use_event = use_of(offloaded->caused_by);
      if (!use_event) continue;
      const auto& use = std::get<payload::ToolUseAppended>(use_event->payload.v);
      if (!is_recorded_tool(use.tool.view())) continue;
      const auto& ref = offloaded->offload;
      std::string detail = "offload=" + ref.offload_ref;
      detail += kSep;
      detail += "size=";
      detail += std::to_string(ref.size_bytes);
      detail += kSep;
      detail += "preview=";
      detail += ref.preview;
      push_tool_row(*use_event, tool_result_line(use.tool.view(), use.args, status_text(offloaded->status), detail),
                    out);
    } else if (const auto* prompt = std::get_if<payload::PromptReceived>(&v)) {
      push_prompt_rows(ctx, *prompt, e, out);
    } else if (const auto* thinking = std::get_if<payload::AssistantThinkingAppended>(&v)) {
      if (!thinking->headline) {
        out.rows.push_back(
            row_for(ctx, ShortRowKind::Thinking, thinking->content, e.actor_role, std::nullopt, e.seq, e.event_time));
      }
    } else if (const auto* text = std::get_if<payload::AssistantTextAppended>(&v)) {
      out.rows.push_back(row_for(ctx, ShortRowKind::Text, text->content, e.actor_role, std::nullopt, e.seq, e.event_time));
    } else if (const auto* message = std::get_if<payload::AgentMessage>(&v)) {
      push_message_row(ctx, ShortRowKind::AgentMessage, message->message, e, out);
    } else if (const auto* sent = std::get_if<payload::OutboundSend>(&v)) {
      push_message_row(ctx, ShortRowKind::OutboundSend, sent->message, e, out);
    }
  }
  return out;
}

}  // namespace projector
}  // namespace corvane::memory
