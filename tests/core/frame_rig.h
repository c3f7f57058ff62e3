#pragma once
// A session log on disk for the frame tests: events appended through the real event store on a manual
// clock (each append at the time the test names), read back through its own reader.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json/writer.h"
#include "base/uuid.h"
#include "core/session.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "router/chat_request.h"
#include "testkit/temp_dir.h"

namespace corvane_frame_rig {

using namespace corvane;

// 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kT0 = 1'767'225'600'000'000;
inline constexpr std::string_view kSelf = "agent-self";

class LogRig {
 public:
  LogRig() {
    const auto task = ids::new_uuid_v7();
    scope_dir_ = dir_ / ("task-" + task.to_string());
    std::filesystem::create_directories(scope_dir_);
    path_ = scope_dir_ / "events.db";
    auto log = events::EventLog::open(path_, events::EventScope::task(task), clock_);
    EXPECT_TRUE(log.has_value()) << log.error().message();
    writer_.emplace(std::move(*log).into_writer());
    auto r = events::EventReader::open(path_);
    EXPECT_TRUE(r.has_value());
    reader_ = std::make_shared<core::LockedReader>(std::move(*r));
  }

  // Appends at `at` microseconds since the epoch (kT0 + one second per earlier append when not given).
  std::int64_t append(events::EventPayload payload, std::string_view actor = kSelf,
                      std::optional<std::int64_t> at = std::nullopt) {
    const std::int64_t when = at.value_or(kT0 + 1'000'000 * static_cast<std::int64_t>(count_));
    ++count_;
    clock_->set_system(Clock::system_time{} + std::chrono::microseconds(when));
    std::optional<events::AppendResult> out;
    auto op = writer_->append(std::move(payload), std::string(actor));
    asio::co_spawn(io_, [&, op = std::move(op)]() mutable -> asio::awaitable<void> {
      out.emplace(co_await std::move(op));
    }, [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "append threw";
    });
    io_.restart();
    io_.run();
    EXPECT_TRUE(out && out->has_value());
    return out && out->has_value() ? **out : -1;
  }

  // A row stored as given: for payloads the typed vocabulary would not write.
  std::int64_t append_raw(std::string kind, std::string payload_json, std::string_view actor = kSelf) {
    ++count_;
    std::optional<events::AppendResult> out;
    auto op = writer_->append_raw(events::RawEvent{std::move(kind), std::move(payload_json)}, std::string(actor));
    asio::co_spawn(io_, [&, op = std::move(op)]() mutable -> asio::awaitable<void> {
      out.emplace(co_await std::move(op));
    }, [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "append threw";
    });
    io_.restart();
    io_.run();
    EXPECT_TRUE(out && out->has_value());
    return out && out->has_value() ? **out : -1;
  }

  events::EventReader& reader() { return reader_->reader; }
  const events::WriterHandle& writer() const { return *writer_; }
  const std::shared_ptr<core::LockedReader>& locked() const { return reader_; }
  const std::shared_ptr<ManualClock>& clock() const { return clock_; }
  asio::io_context& io() { return io_; }
  // The log's scope folder (its offload store lives under it).
  const std::filesystem::path& scope_dir() const { return scope_dir_; }
  const std::filesystem::path& db_path() const { return path_; }

  // Runs `fn()` on the test thread's io_context to the end.
  template <class T>
  T await(std::function<asio::awaitable<T>()> fn) {
    std::optional<T> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await fn()); }, [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "coroutine threw";
    });
    io_.restart();
    io_.run();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

 private:
  testkit::TempDir dir_{"corvane-core-frame"};
  std::filesystem::path scope_dir_;
  std::filesystem::path path_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  asio::io_context io_;
  std::optional<events::WriterHandle> writer_;
  std::shared_ptr<core::LockedReader> reader_;
  std::size_t count_ = 0;
};

// One line per message: "S: text", "U: text", "A: text [id name {args}]... +rd", "T(id): text".
inline std::vector<std::string> render(const std::vector<router::ChatMessage>& frame) {
  std::vector<std::string> out;
  for (const auto& m : frame) {
    std::string line;
    switch (m.role) {
      case router::ChatRole::System: line = "S: "; break;
      case router::ChatRole::User: line = "U: "; break;
      case router::ChatRole::Assistant: line = "A: "; break;
      case router::ChatRole::Tool: line = "T(" + m.tool_call_id.value_or("?") + "): "; break;
    }
    line += std::get<router::MessageContent::Text>(m.content.v).text;
    for (const auto& c : m.tool_calls) {
      line += " [" + c.id + " " + c.name + " ";
      json::Writer(line).value(c.args);
      line += "]";
    }
    if (m.reasoning_details) line += " +rd";
    out.push_back(std::move(line));
  }
  return out;
}

// Payload makers.
inline events::EventPayload tool_use(std::string tool, std::string call_id, nlohmann::json args = nlohmann::json::object()) {
  return {events::payload::ToolUseAppended{CompactString(tool), CompactString(call_id), std::move(args)}};
}
inline events::EventPayload result(std::int64_t caused_by, std::string text, bool ok = true) {
  events::ToolStatus status;
  if (!ok) status.v = events::ToolStatus::Failed{CompactString("dispatch_error")};
  return {events::payload::ToolResultAppended{caused_by, std::move(text), status}};
}
inline events::EventPayload offloaded(std::int64_t caused_by, std::string head, std::uint64_t size, std::string ref,
                                      bool ok = true) {
  events::ToolStatus status;
  if (!ok) status.v = events::ToolStatus::Failed{CompactString("x")};
  return {events::payload::ToolResultOffloaded{caused_by, events::OffloadRef{std::move(ref), size, "pre"}, status,
                                               std::move(head)}};
}
inline events::EventPayload prompt(std::string body, std::optional<std::int64_t> sent_at = std::nullopt) {
  return {events::payload::PromptReceived{events::PromptSource{events::PromptSource::Operator{CompactString("desktop")}},
                                          std::move(body), {}, sent_at}};
}
inline events::EventPayload text(std::string content) { return {events::payload::AssistantTextAppended{std::move(content)}}; }
inline events::EventPayload thinking(std::string content) {
  return {events::payload::AssistantThinkingAppended{std::move(content), false}};
}
inline events::EventPayload reasoning(nlohmann::json details) {
  return {events::payload::AssistantReasoningDetails{std::move(details)}};
}
inline events::EventPayload compaction(std::string head, std::string handoff) {
  return {events::payload::Compaction{{}, std::move(handoff), std::nullopt, std::move(head)}};
}
inline events::EventPayload bus(std::string body, std::optional<events::SenderRelation> relation = std::nullopt) {
  auto msg = events::BusMessage::to_one(events::Audience{events::Audience::Handle{CompactString("ann-00001")}}, body,
                                        events::Expected{});
  msg.sender_role = events::AgentRole::Leader;
  msg.relation = relation;
  return {events::payload::AgentMessage{std::move(msg)}};
}

}  // namespace corvane_frame_rig
