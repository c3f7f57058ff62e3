// The inbox: which messages stand (directives, one sender's superseding, expiry), answered marks, and the
// seed from the owner's own log.
#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "runtime/inbox.h"

namespace inbox_test {

using namespace corvane_bus_fixture;
using events::AgentRole;
using events::SenderRelation;

struct Msg {
  const char* sender;
  std::int64_t seq;
  std::optional<std::int64_t> expires;
  std::optional<SenderRelation> relation;
};

InboxMessage make(const Msg& m) {
  InboxMessage out = InboxMessage::from(message({to("me")}, "m" + std::to_string(m.seq)), AgentHandle(m.sender), m.seq);
  out.expires_at_epoch_micros = m.expires;
  out.relation = m.relation;
  return out;
}

std::vector<std::int64_t> seqs(const std::vector<InboxEntry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.message.seq);
  return out;
}

TEST(Inbox, PushEdges) {
  const auto sup = SenderRelation::DirectSupervisor;
  const auto anc = SenderRelation::OrganizationalAncestor;
  const auto peer = SenderRelation::Peer;
  const struct {
    const char* name;
    std::vector<Msg> pushes;
    std::vector<std::int64_t> directives;
    std::vector<std::int64_t> standing;
  } cases[] = {
      {"a supervisor's messages are all kept", {{"l", 1, {}, sup}, {"l", 2, {}, sup}}, {1, 2}, {}},
      {"an ancestor's too, one per seq", {{"o", 3, {}, anc}, {"o", 3, {}, anc}, {"o", 1, {}, anc}}, {1, 3}, {}},
      {"a peer's later message without expiry supersedes", {{"p", 1, {}, peer}, {"p", 2, {}, peer}}, {}, {2}},
      {"no relation counts as a standing message", {{"p", 1, {}, {}}, {"p", 2, {}, {}}}, {}, {2}},
      {"a later message with an expiry keeps an earlier one without",
       {{"p", 1, {}, peer}, {"p", 2, 500, peer}}, {}, {1, 2}},
      {"a later expiry not earlier supersedes", {{"p", 1, 500, peer}, {"p", 2, 500, peer}}, {}, {2}},
      {"a later but shorter expiry does not", {{"p", 1, 900, peer}, {"p", 2, 500, peer}}, {}, {1, 2}},
      {"an older arrival behind a newer, longer message is dropped", {{"p", 5, {}, peer}, {"p", 3, 500, peer}}, {}, {5}},
      {"an older arrival with no expiry behind a newer expiring one stays",
       {{"p", 5, 500, peer}, {"p", 3, {}, peer}}, {}, {3, 5}},
      {"senders do not supersede each other", {{"p", 1, {}, peer}, {"q", 2, {}, peer}}, {}, {1, 2}},
      {"a repeated seq is dropped", {{"p", 4, {}, peer}, {"p", 4, {}, peer}}, {}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox inbox;
    for (const Msg& m : c.pushes) inbox.push(make(m));
    auto read = inbox.read(0);
    EXPECT_EQ(seqs(read.directives), c.directives);
    EXPECT_EQ(seqs(read.standing), c.standing);
  }
}

TEST(Inbox, ExpiryHidesAndAnswersFollowTheirMessage) {
  Inbox inbox;
  inbox.push(make({"p", 1, 100, SenderRelation::Peer}));
  inbox.push(make({"l", 2, 100, SenderRelation::DirectSupervisor}));
  inbox.push(make({"q", 3, {}, SenderRelation::Peer}));
  EXPECT_EQ(seqs(inbox.read(99).standing), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(seqs(inbox.read(99).directives), (std::vector<std::int64_t>{2}));
  // An expiry equal to the reading time is over; the message is hidden, not removed.
  EXPECT_EQ(seqs(inbox.read(100).standing), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(inbox.read(100).directives.empty());
  EXPECT_EQ(seqs(inbox.read(50).standing), (std::vector<std::int64_t>{1, 3}));

  inbox.mark_answered(3, "first");
  inbox.mark_answered(3, "second");
  auto read = inbox.read(0);
  ASSERT_EQ(read.standing.size(), 2u);
  EXPECT_EQ(read.standing[1].answer, std::optional<std::string>("second"));
  EXPECT_EQ(read.standing[0].answer, std::nullopt);
  // Superseding a message drops its answer with it.
  inbox.push(make({"q", 9, {}, SenderRelation::Peer}));
  inbox.mark_answered(9, "nine");
  inbox.push(make({"q", 3, {}, SenderRelation::Peer}));  // seq 3 is gone; a re-push behind 9 is dropped
  read = inbox.read(0);
  EXPECT_EQ(seqs(read.standing), (std::vector<std::int64_t>{1, 9}));
}

class InboxSeed : public BusFixture, public ::testing::Test {};

TEST_F(InboxSeed, ReplaysTheOwnersLogAndIsIdempotent) {
  const auto owner = entry("me", AgentRole::Worker, events::AgentType::Implementer, "lead");
  auto log = open_log();
  using events::Audience;
  // 1: to the owner by role and handle (pushed once); 2: only to the user; 3: to someone else;
  // 4: an outbound send of another actor (never an inbox message); 5: the owner's own ack of 1;
  // 6: to the owner's type from the same sender (supersedes 1).
  append(log.writer, agent_message(message({Audience{Audience::Role{AgentRole::Worker}}, to("me")}, "one")), "peer");
  append(log.writer, agent_message(message({Audience{Audience::User{}}}, "two")), "peer");
  append(log.writer, agent_message(message({to("other")}, "three")), "peer");
  append(log.writer, events::EventPayload{events::payload::OutboundSend{message({to("me")}, "four")}}, "peer");
  auto ack = message({to("peer")}, "got it");
  ack.reply_to = 1;
  append(log.writer, events::EventPayload{events::payload::Ack{ack}}, "me");
  append(log.writer, events::EventPayload{events::payload::RunFinished{}}, "me");
  append(log.writer, agent_message(message({Audience{Audience::Type{events::AgentType::Implementer}}}, "six")), "boss");

  auto inbox = std::make_shared<Inbox>();
  InboxSource source(reader(log), owner, inbox);
  ASSERT_TRUE(source.seed().has_value());
  auto first = inbox->read(0);
  ASSERT_EQ(seqs(first.standing), (std::vector<std::int64_t>{1, 7}));
  EXPECT_EQ(first.standing[0].answer, std::optional<std::string>("got it"));
  EXPECT_EQ(first.standing[0].message.sender, AgentHandle("peer"));
  EXPECT_EQ(first.standing[1].message.body, "six");
  ASSERT_TRUE(source.seed().has_value());
  EXPECT_EQ(inbox->read(0), first);
}

TEST_F(InboxSeed, AFailedReadLeavesTheInboxAsItWas) {
  auto log = open_log();
  append(log.writer, agent_message(message({to("me")}, "one")), "peer");
  // A row whose payload is not a JSON object fails the read of its kind.
  auto raw = log.writer.append_raw(events::RawEvent{"bus.ack", "[1]"}, "peer");
  ASSERT_TRUE(run(std::move(raw)).has_value());
  auto inbox = std::make_shared<Inbox>();
  inbox->push(make({"x", 99, {}, SenderRelation::Peer}));
  const auto before = inbox->read(0);
  InboxSource source(reader(log), entry("me", AgentRole::Worker), inbox);
  auto seeded = source.seed();
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error().kind(), events::EventLogError::Kind::Corruption);
  EXPECT_EQ(inbox->read(0), before);
}

}  // namespace inbox_test
