#include "events/writer_actor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "events/event_scope.h"
#include "events/sqlite.h"
#include "events/writer_worker.h"
#include "testkit/temp_dir.h"

namespace writer_actor_test {

using namespace corvane::events;
using namespace std::chrono_literals;

class Actor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(db_.parent_path());
    auto prepared = writer_worker::prepare(db_, EventScope::global(), *clock_);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    actor_ = std::make_unique<WriterActor>(
        std::move(prepared->conn), [this](std::int64_t seq) { published_.push_back(seq); }, clock_);
  }

  AppendResult append(std::string kind = "test.kind", std::optional<IdempotencySeed> seed = std::nullopt,
                      std::string actor = "tester", std::string json = R"({"n":1})") {
    return writer_actor::insert_raw_event(*actor_, RawEvent{std::move(kind), std::move(json)}, actor, seed);
  }

  AppendResult append_typed(const EventPayload& payload, std::optional<IdempotencySeed> seed = std::nullopt) {
    return writer_actor::insert_event(*actor_, payload, "tester", seed);
  }

  std::string stored(std::int64_t seq, std::string_view column) {
    auto s = actor_->connection().prepare("SELECT " + std::string(column) + " FROM events WHERE seq = " +
                                          std::to_string(seq));
    EXPECT_EQ(s->step().value(), sqlite::Step::Row);
    return std::string(s->column_text(0));
  }

  std::int64_t count_rows() {
    auto s = actor_->connection().prepare("SELECT count(*) FROM events");
    EXPECT_EQ(s->step().value(), sqlite::Step::Row);
    return s->column_int64(0).value();
  }

  corvane::testkit::TempDir dir_;
  std::filesystem::path db_ = dir_ / "global" / "events.db";
  std::shared_ptr<corvane::ManualClock> clock_ = std::make_shared<corvane::ManualClock>();
  std::vector<std::int64_t> published_;
  std::unique_ptr<WriterActor> actor_;
};

IdempotencySeed seed_of(std::string ns, std::string disc) {
  return IdempotencySeed{corvane::Uuid{}, std::move(ns), std::move(disc), "purpose"};
}

TEST_F(Actor, AppendsStoreTheRowAndPublishEachSeq) {
  clock_->set_system(std::chrono::system_clock::time_point(1'700'000'000s));
  ASSERT_EQ(append("run.started", std::nullopt, "agent-7", R"({"a":"é"})").value(), 1);
  ASSERT_EQ(append().value(), 2);
  EXPECT_EQ(published_, (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(actor_->connection().in_transaction());

  auto s = actor_->connection().prepare(
      "SELECT kind, payload, actor_id, created_at, length(idempotency_key) FROM events WHERE seq = 1");
  ASSERT_EQ(s->step().value(), sqlite::Step::Row);
  EXPECT_EQ(s->column_text(0), "run.started");
  EXPECT_EQ(s->column_text(1), R"({"a":"é"})");
  EXPECT_EQ(s->column_text(2), "agent-7");
  EXPECT_EQ(s->column_int64(3).value(), 1'700'000'000'000'000) << "created_at is in microseconds";
  EXPECT_EQ(s->column_int64(4).value(), 16);
}

TEST_F(Actor, DuplicateSeedIsIdempotentAndUsesUpNoSeq) {
  ASSERT_EQ(append("k", seed_of("ns", "d")).value(), 1);
  auto dup = append("k", seed_of("ns", "d"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), EventLogError::Kind::Idempotent);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(published_, std::vector<std::int64_t>{1});
  EXPECT_FALSE(actor_->connection().in_transaction());
  // Same letters, split elsewhere: a different key.
  EXPECT_EQ(append("k", seed_of("nsd", "")).value(), 2);
}

TEST_F(Actor, ClockBefore1970IsRefusedWithTheExactReason) {
  ASSERT_EQ(append().value(), 1);
  clock_->set_system(std::chrono::system_clock::time_point(-1us));
  auto r = append();
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), EventLogError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message(),
            "invalid input: system clock is before UNIX epoch; refusing to write event (would render as "
            "1970-01-01 and be indistinguishable from a corrupted timestamp)");
  EXPECT_EQ(count_rows(), 1);
  EXPECT_FALSE(actor_->connection().in_transaction());

  clock_->set_system(std::chrono::system_clock::time_point(1'800'000'000s));
  EXPECT_EQ(append().value(), 2);
  EXPECT_EQ(published_, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Actor, InvalidUtf8NeverReachesATextColumn) {
  const std::string bad = "ok\xC3(";  // truncated two-byte sequence
  struct Case {
    std::string kind, actor, json, message;
  } cases[] = {
      {bad, "a", "{}", "invalid input: event kind is not valid UTF-8"},
      {"k", bad, "{}", "invalid input: actor id is not valid UTF-8"},
      {"k", "a", "\"" + bad + "\"", "invalid input: event payload is not valid UTF-8"},
      {"k", "a", "\"\xED\xA0\x80\"", "invalid input: event payload is not valid UTF-8"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto r = append(c.kind, std::nullopt, c.actor, c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(count_rows(), 0);
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(append().value(), 1);
}

// The stored kind is the payload's own and the text its writer's, made here on the writer's side; a
// payload with no JSON form is refused with the writer's text and takes no seq.
TEST_F(Actor, TypedPayloadIsEncodedByTheWriterWithItsOwnKind) {
  const EventPayload title{payload::SessionTitleSet{corvane::CompactString("s-1"), "Über \"x\"\n"}};
  ASSERT_EQ(append_typed(title).value(), 1);
  EXPECT_EQ(stored(1, "kind"), "session.title.set");
  EXPECT_EQ(stored(1, "payload"), R"({"SessionTitleSet":{"session":"s-1","title":"Über \"x\"\n"}})");

  auto refused = append_typed(EventPayload{payload::Unrecognized{R"({"Future":{}})"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EventLogError::Kind::Json);
  EXPECT_EQ(refused.error().message(), "json: the enum variant EventPayload::Unrecognized cannot be serialized");
  EXPECT_FALSE(actor_->connection().in_transaction());

  // A long payload grows the reused buffer; the short one after it is stored whole and alone.
  const EventPayload long_one{payload::FileFreed{std::string(200'000, 'p')}};
  ASSERT_EQ(append_typed(long_one).value(), 2);
  const EventPayload short_one{payload::FileFreed{"a"}};
  ASSERT_EQ(append_typed(short_one).value(), 3);
  EXPECT_EQ(stored(3, "payload"), R"({"FileFreed":{"path":"a"}})");
  EXPECT_EQ(stored(2, "payload").size(), 200'000u + std::string_view(R"({"FileFreed":{"path":""}})").size());

  // Text a payload carries is checked like raw text: its bytes are copied into the JSON as they are.
  auto bad = append_typed(EventPayload{payload::FileFreed{"ok\xC3("}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid input: event payload is not valid UTF-8");
  EXPECT_EQ(count_rows(), 3);
  EXPECT_EQ(published_, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(Actor, SeqIsNeverReusedAfterARowIsDeleted) {
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(append().value(), i);
  ASSERT_TRUE(actor_->connection().exec("DELETE FROM events WHERE seq = 5").has_value());
  EXPECT_EQ(append().value(), 6);
}

TEST_F(Actor, DroppedReplyStillCommits) {
  WriterJob job{std::nullopt, EventPayload{payload::FileFreed{"a"}}, "a", nullptr};
  job.run(*actor_);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(published_, std::vector<std::int64_t>{1});
}

}  // namespace writer_actor_test
