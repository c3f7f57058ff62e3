#include "core/frame_builder.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/json/writer.h"
#include "core/frame.h"
#include "core/frame_sources.h"
#include "core/session.h"
#include "events/handle_pool.h"
#include "events/reader.h"

namespace corvane::core::frame_builder {

namespace {

void join_into(std::string& out, std::string_view part) {
  if (!out.empty()) out += "\n\n";
  out += part;
}

// What compose_frame_head needs of the session, copied so that the coroutine holds nothing by reference.
struct HeadInputs {
  std::shared_ptr<LockedReader> reader;
  std::string own_actor;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<InboxSource> inbox;
  std::shared_ptr<FrameMemorySource> memory;
};

asio::awaitable<std::expected<std::string, FrameError>> compose(
    HeadInputs in, std::shared_ptr<const std::vector<events::EventRecord>> rows) {
  const std::int64_t now = in.clock ? in.clock->now_micros() : 0;
  std::optional<InboxSnapshot> inbox;
  if (in.inbox) inbox = in.inbox->snapshot(now);

  std::expected<std::vector<events::TodoItem>, FrameError> todo = std::vector<events::TodoItem>{};
  if (in.reader) {
    std::lock_guard lock(in.reader->mutex);
    todo = frame::decode_todo_written(in.reader->reader);
  }
  if (!todo) co_return std::unexpected(std::move(todo).error());

  const auto resources = collect_offloaded_results(*rows);
  const auto recent = collect_recent_tool_calls(*rows);
  const std::string time_identity = time_band(in.own_actor, now);
  const std::optional<std::string> inbox_text = inbox ? inbox_band(*inbox) : std::nullopt;

  std::string recalled;
  if (in.memory) {
    std::vector<std::string> query;
    if (!time_identity.empty()) query.push_back(time_identity);
    if (inbox_text) query.push_back(*inbox_text);
    if (!query.empty()) {
      auto recall = in.memory->boundary_recall(std::move(query));
      recalled = co_await std::move(recall);
    }
  }

  std::string head;
  if (!time_identity.empty()) join_into(head, time_identity);
  if (inbox_text) join_into(head, *inbox_text);
  if (!recalled.empty()) join_into(head, recalled);
  if (!todo->empty()) join_into(head, todo_band(*todo));
  if (auto band = resources_band(resources)) join_into(head, *band);
  if (auto band = recent_tool_calls_band(recent)) join_into(head, *band);
  co_return head;
}

}  // namespace

std::string_view relation_text(events::SenderRelation relation) {
  using R = events::SenderRelation;
  switch (relation) {
    case R::DirectSupervisor: return "direct-supervisor";
    case R::OrganizationalAncestor: return "organizational-ancestor";
    case R::Dispatcher: return "dispatcher";
    case R::DirectReport: return "direct-report";
    case R::Descendant: return "descendant";
    case R::Delegate: return "delegate";
    case R::Peer: return "peer";
  }
  return "peer";
}

std::string todo_band(std::span<const events::TodoItem> items) {
  std::string out = "## Current todo list\n";
  for (const auto& item : items) {
    switch (item.status) {
      case events::TodoStatus::Pending: out += "- [ ] "; break;
      case events::TodoStatus::InProgress: out += "- [~] "; break;
      case events::TodoStatus::Completed: out += "- [x] "; break;
    }
    out += item.status == events::TodoStatus::InProgress ? item.active_form : item.content;
    out += '\n';
  }
  return out;
}

std::vector<RecentToolCall> collect_recent_tool_calls(std::span<const events::EventRecord> rows) {
  std::vector<RecentToolCall> out;
  for (auto it = rows.rbegin(); it != rows.rend() && out.size() < 5; ++it) {
    const auto* call = std::get_if<events::payload::ToolUseAppended>(&it->payload.v);
    if (call == nullptr || call->tool == "Compact") continue;
    out.push_back(RecentToolCall{call->tool.str(), call->args});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<OffloadedResource> collect_offloaded_results(std::span<const events::EventRecord> rows) {
  std::unordered_map<std::int64_t, const events::payload::ToolUseAppended*> calls;
  std::vector<OffloadedResource> out;
  for (const auto& row : rows) {
    if (const auto* call = std::get_if<events::payload::ToolUseAppended>(&row.payload.v)) {
      calls[row.seq] = call;
    } else if (const auto* r = std::get_if<events::payload::ToolResultOffloaded>(&row.payload.v)) {
      if (!std::holds_alternative<events::ToolStatus::Ok>(r->status.v)) continue;
      OffloadedResource res;
      res.offload_ref = r->offload.offload_ref;
      res.size_bytes = r->offload.size_bytes;
      if (auto found = calls.find(r->caused_by); found != calls.end()) {
        res.tool = found->second->tool.str();
        res.args = found->second->args;
      }
      out.push_back(std::move(res));
    }
  }
  return out;
}

std::string time_band(std::string_view identity, std::int64_t now) {
  std::string out;
  if (now >= 1) out = "## Time\n" + time_fmt::rfc3339_from_micros(now);
  if (!identity.empty()) join_into(out, "## Identity\n" + std::string(identity));
  return out;
}

std::string inbox_entry(const InboxEntry& entry) {
  std::string out = "- [seq ";
  out += std::to_string(entry.seq);
  out += "] ";
  out += events::handle_pool::handle_for(entry.sender);
  out += " (";
  out += entry.sender;
  out += ", ";
  out += entry.sender_role.as_str();
  if (entry.relation) {
    out += ", ";
    out += relation_text(*entry.relation);
  }
  out += ") to ";
  out += events::Audience::describe_list(entry.audience);
  if (entry.sent_at >= 1) {
    out += " \u00b7 ";
    out += time_fmt::rfc3339_from_micros(entry.sent_at);
  }
  out += "\n  ";
  out += entry.body;
  if (entry.expected.kind != events::ExpectedKind::None) {
    out += "\n  ";
    out += entry.expected.kind == events::ExpectedKind::Ack ? "expects: an acknowledgement" : "expects: an answer";
    if (entry.expected.detail) {
      out += " \u2014 ";
      out += *entry.expected.detail;
    }
  }
  for (const auto& ref : entry.references) {
    out += "\n  \u2192 ";
    if (const auto* path = std::get_if<events::ArtifactRef::Path>(&ref.v)) {
      out += "file: ";
      out += path->path.view();
    } else {
      const auto& offload = std::get<events::ArtifactRef::Offload>(ref.v).offload;
      out += "offloaded content (";
      out += std::to_string(offload.size_bytes);
      out += " bytes) \u2014 preview: ";
      out += offload.preview;
    }
  }
  return out;
}

std::optional<std::string> inbox_band(const InboxSnapshot& inbox) {
  if (inbox.directives.empty() && inbox.peer_threads.empty()) return std::nullopt;
  std::string out = "## Inbox";
  if (!inbox.directives.empty()) {
    out += "\n\n### Governing directives";
    for (const auto& entry : inbox.directives) {
      out += '\n';
      out += inbox_entry(entry);
    }
  }
  if (!inbox.peer_threads.empty()) {
    out += "\n\n### Peer threads";
    for (const auto& thread : inbox.peer_threads) {
      out += '\n';
      out += inbox_entry(thread.entry);
      if (thread.reply) {
        out += "\n  reply: ";
        out += *thread.reply;
      } else {
        out += "\n  unanswered";
      }
    }
  }
  return out;
}

std::optional<std::string> recent_tool_calls_band(std::span<const RecentToolCall> calls) {
  if (calls.empty()) return std::nullopt;
  std::string out =
      "## Recent tool calls\nYour last tool calls before this compaction \u2014 names and full arguments; results "
      "omitted (recover them from the log):";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    out += '\n';
    out += std::to_string(i + 1);
    out += ". ";
    out += calls[i].tool;
    out += ' ';
    json::Writer(out).value(calls[i].args);
  }
  return out;
}

std::optional<std::string> resources_band(std::span<const OffloadedResource> resources) {
  if (resources.empty()) return std::nullopt;
  std::string out =
      "## Resources\nLarge tool results offloaded from the context window just compacted. The full content is "
      "still stored; re-read it with Retrieve(offload_ref) instead of re-running the call:";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const auto& r = resources[i];
    out += '\n';
    out += std::to_string(i + 1);
    out += ". ";
    if (!r.tool.empty()) {
      out += r.tool;
      out += ' ';
      json::Writer(out).value(r.args);
      out += " \u2014 ";
    }
    out += std::to_string(r.size_bytes);
    out += " bytes \u2014 offload_ref ";
    out += r.offload_ref;
  }
  return out;
}

asio::awaitable<std::expected<std::string, FrameError>> compose_frame_head(
    Session& session, std::shared_ptr<const std::vector<events::EventRecord>> rows) {
  HeadInputs in{session.reader, session.own_actor, session.clock, session.inbox_source, session.memory_source};
  return compose(std::move(in), std::move(rows));
}

}  // namespace corvane::core::frame_builder
