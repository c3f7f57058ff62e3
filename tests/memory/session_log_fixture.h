#pragma once
// A session's event log on disk, written row by row through SQLite on the real schema so that a test
// chooses every seq (gaps included) and can plant a row the reader refuses; read through the real reader.
// Also the payload builders the projection tests share.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/event_payload.h"
#include "events/reader.h"
#include "events/schema.h"
#include "events/sqlite.h"
#include "memory/projector.h"
#include "testkit/temp_dir.h"

namespace memory_test {

namespace ev = corvane::events;
namespace pl = corvane::events::payload;

inline ev::EventPayload prompt(ev::PromptSource source, std::string body) {
  pl::PromptReceived p;
  p.source = std::move(source);
  p.body = std::move(body);
  return ev::EventPayload{std::move(p)};
}
inline ev::EventPayload operator_prompt(std::string body, std::string_view channel = "desktop") {
  return prompt(ev::PromptSource{ev::PromptSource::Operator{channel}}, std::move(body));
}
inline ev::EventPayload agent_prompt(std::string body, ev::AgentRole role = ev::AgentRole::Worker,
                                     std::string_view handle = "impl-2") {
  return prompt(ev::PromptSource{ev::PromptSource::Agent{handle, role}}, std::move(body));
}
inline ev::EventPayload system_prompt(ev::WakeReason reason, std::string body = "wake",
                                      std::optional<corvane::CompactString> accountable = std::nullopt) {
  return prompt(ev::PromptSource{ev::PromptSource::Corvane{reason, std::move(accountable)}}, std::move(body));
}
inline ev::EventPayload tool_use(std::string_view tool, nlohmann::json args = nlohmann::json::object()) {
  return ev::EventPayload{pl::ToolUseAppended{tool, "call-1", std::move(args)}};
}
inline ev::EventPayload tool_result(std::int64_t caused_by, std::string text, bool ok = true) {
  ev::ToolStatus status;
  if (!ok) status.v = ev::ToolStatus::Failed{"boom"};
  return ev::EventPayload{pl::ToolResultAppended{caused_by, std::move(text), status}};
}
inline ev::EventPayload assistant_text(std::string content) {
  return ev::EventPayload{pl::AssistantTextAppended{std::move(content)}};
}
inline ev::EventPayload thinking(std::string content, bool headline = false) {
  return ev::EventPayload{pl::AssistantThinkingAppended{std::move(content), headline}};
}
inline ev::BusMessage bus(std::string body, std::optional<std::int64_t> reply_to = std::nullopt) {
  ev::BusMessage m;
  m.body = std::move(body);
  m.reply_to = reply_to;
  return m;
}

// The record a log row of `payload` reads back as.
inline ev::EventRecord record(std::int64_t seq, ev::EventPayload payload, std::string_view actor = "worker-1",
                              std::int64_t created_at = 1000) {
  ev::EventRecord r;
  r.seq = seq;
  r.kind = payload.kind();
  r.payload = std::move(payload);
  r.actor_id = actor;
  r.created_at = created_at;
  return r;
}

class SessionLog {
 public:
  SessionLog() {
    auto c = ev::sqlite::Connection::open(path_, ev::sqlite::OPEN_READWRITE | ev::sqlite::OPEN_CREATE, 5000);
    EXPECT_TRUE(c.has_value());
    conn_.emplace(std::move(*c));
    auto ok = ev::schema::ensure_schema(*conn_);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
  }

  // Stores `payload` at `seq`, created at 1000 + seq unless given.
  void put(std::int64_t seq, const ev::EventPayload& payload, std::string_view actor = "worker-1",
           std::optional<std::int64_t> created_at = std::nullopt) {
    auto json = payload.to_json();
    ASSERT_TRUE(json.has_value());
    put_text(seq, payload.kind(), *json, actor, created_at.value_or(1000 + seq));
  }
  // A row whose payload is no JSON object: the reader fails on it.
  void put_corrupt(std::int64_t seq) { put_text(seq, "assistant.text.appended", "[1]", "worker-1", 1); }

  ev::EventReader reader() {
    auto r = ev::EventReader::open(path_);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::vector<ev::EventRecord> records() {
    auto all = reader().read_all();
    EXPECT_TRUE(all.has_value());
    return all ? std::move(*all) : std::vector<ev::EventRecord>{};
  }

 private:
  void put_text(std::int64_t seq, std::string_view kind, std::string_view payload, std::string_view actor,
                std::int64_t created_at) {
    auto s = conn_->prepare(
        "INSERT INTO events (seq, kind, payload, idempotency_key, actor_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(s.has_value());
    std::array<std::uint8_t, 16> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>((seq >> (8 * (i % 8))) + i);
    ASSERT_TRUE(s->bind_int64(1, seq).has_value());
    ASSERT_TRUE(s->bind_text_copy(2, kind).has_value());
    ASSERT_TRUE(s->bind_text_copy(3, payload).has_value());
    ASSERT_TRUE(s->bind_blob_copy(4, key).has_value());
    ASSERT_TRUE(s->bind_text_copy(5, actor).has_value());
    ASSERT_TRUE(s->bind_int64(6, created_at).has_value());
    auto ran = s->run_no_rows();
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
  }

  corvane::testkit::TempDir dir_{"corvane-memory-log"};
  std::filesystem::path path_ = dir_ / "events.db";
  std::optional<ev::sqlite::Connection> conn_;
};

}  // namespace memory_test
