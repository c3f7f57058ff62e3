#pragma once
// The frame head a compaction stores: Markdown bands that restate what the window being dropped knew
// (the time and the agent's identity, its inbox, recalled memory, its to-do list, the large results it
// offloaded and its last tool calls), built once at the boundary and shown at the top of every later
// frame.
//
// Every band builder is a pure function of its inputs. Numbers are plain decimal, times RFC 3339 in UTC
// with whole seconds, JSON compact with object keys in ascending byte order.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frame_error.h"
#include "events/carried_records.h"
#include "events/enums.h"

namespace corvane::events {
struct EventRecord;
}

namespace corvane::core {

struct InboxEntry;
struct InboxSnapshot;
struct Session;

namespace frame_builder {

struct RecentToolCall {
  std::string tool;
  nlohmann::json args;
  friend bool operator==(const RecentToolCall&, const RecentToolCall&) = default;
};

struct OffloadedResource {
  std::string tool;     // empty when the call lies before the window
  std::string offload_ref;
  nlohmann::json args;  // null when the call lies before the window
  std::uint64_t size_bytes = 0;
  friend bool operator==(const OffloadedResource&, const OffloadedResource&) = default;
};

// "direct-supervisor", "organizational-ancestor", "dispatcher", "direct-report", "descendant", "delegate",
// "peer".
std::string_view relation_text(events::SenderRelation relation);

// "## Current todo list\n" and one line per item: "- [ ] ", "- [~] " (showing the active form) or "- [x] ",
// the text and a line feed.
std::string todo_band(std::span<const events::TodoItem> items);

// Up to five calls, oldest first, from the newest tool calls of the window; Compact calls are skipped.
std::vector<RecentToolCall> collect_recent_tool_calls(std::span<const events::EventRecord> rows);
// One resource per successful offloaded result, in the order of the result rows.
std::vector<OffloadedResource> collect_offloaded_results(std::span<const events::EventRecord> rows);

// "## Time\n<RFC 3339>" when `now` is at least 1, "## Identity\n<identity>" when it is not empty, joined by a
// blank line; empty when neither.
std::string time_band(std::string_view identity, std::int64_t now);
std::optional<std::string> inbox_band(const InboxSnapshot& inbox);
std::string inbox_entry(const InboxEntry& entry);
std::optional<std::string> recent_tool_calls_band(std::span<const RecentToolCall> calls);
std::optional<std::string> resources_band(std::span<const OffloadedResource> resources);

// The whole head for the window `rows` of `session`: reads the clock, the inbox, the newest to-do list
// (under the reader lock; its failure is the only failure, and then memory is not asked) and awaits the
// memory source's recall. The bands present, in order, joined by blank lines; empty when none is.
asio::awaitable<std::expected<std::string, FrameError>> compose_frame_head(
    Session& session, std::shared_ptr<const std::vector<events::EventRecord>> rows);

}  // namespace frame_builder
}  // namespace corvane::core
