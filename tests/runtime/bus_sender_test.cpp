// The bus sender over real logs and a hub: the own-log append first, the answered mark, the fan-out into
// every recipient's log and inbox (with its relation), what never reaches an inbox, routes to the second
// hub, sender_of, the degraded seed, and the operator channel.
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "bus_fixture.h"
#include "events/sqlite.h"
#include "runtime/bus_hub.h"
#include "runtime/bus_sender.h"

namespace bus_sender_test {

using namespace corvane_bus_fixture;
using events::AgentRole;
using events::Audience;
using events::SenderRelation;
using T = events::AgentType;

class BusSenderTest : public BusFixture, public ::testing::Test {
 protected:
  struct Session {
    Log log;
    std::shared_ptr<BusSender> sender;
  };
  Session join(LineageEntry e, std::shared_ptr<BusHub> second = nullptr) {
    auto log = open_log();
    auto sender = BusSender::make(reader(log), hub_, log.writer, std::move(e), std::move(second), clock_);
    return {std::move(log), std::move(sender)};
  }
  events::AppendResult send(const Session& s, events::EventPayload p) {
    auto op = s.sender->send(std::move(p));
    return run(std::move(op));
  }
  // The bus records of a log, as (actor, payload).
  std::vector<events::EventRecord> bus_records(const Log& log) {
    std::vector<events::EventRecord> out;
    for (auto& r : records(log))
      if (bus::bus_message_of(r.payload)) out.push_back(std::move(r));
    return out;
  }

  std::shared_ptr<BusHub> hub_ = BusHub::make(ids::new_uuid_v7());
};

TEST_F(BusSenderTest, AnyOtherPayloadIsOnlyAppended) {
  auto o = join(entry("o", AgentRole::Orchestrator, T::Orchestrator));
  auto w = join(entry("w", AgentRole::Worker, T::Implementer, "o"));
  auto seq = send(o, events::EventPayload{events::payload::RunFinished{}});
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, 1);
  EXPECT_TRUE(records(w.log).empty());
}

TEST_F(BusSenderTest, FortyRecipientsEachGetTheMessageInTheirLogAndInbox) {
  auto o = join(entry("o", AgentRole::Orchestrator, T::Orchestrator));
  std::vector<Session> workers;
  for (int i = 0; i < 40; ++i) {
    auto w = join(entry("w" + std::to_string(i), AgentRole::Worker, T::Implementer, "o"));
    // Something already in each log, so a recipient's seq is its own.
    for (int k = 0; k <= i % 3; ++k) append(w.log.writer, events::EventPayload{events::payload::RunFinished{}}, "x");
    workers.push_back(std::move(w));
  }
  auto m = message({Audience{Audience::All{}}}, "hello all");
  auto seq = send(o, agent_message(m));
  ASSERT_TRUE(seq.has_value());

  // The sender's own record: stamped, no relation.
  auto own = bus_records(o.log);
  ASSERT_EQ(own.size(), 1u);
  const auto& stored = bus::bus_message_of(own[0].payload);
  EXPECT_EQ(stored->sender_role, AgentRole(AgentRole::Orchestrator));
  EXPECT_EQ(stored->sent_at_epoch_micros, clock_->now_micros());
  EXPECT_EQ(stored->relation, std::nullopt);

  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto got = bus_records(workers[i].log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].actor_id, CompactString("o"));
    EXPECT_EQ(got[0].seq, i % 3 + 2);
    EXPECT_EQ(bus::bus_message_of(got[0].payload)->relation, SenderRelation::DirectSupervisor);
    auto inbox = workers[i].sender->read_inbox();
    ASSERT_TRUE(inbox.has_value());
    ASSERT_EQ(inbox->directives.size(), 1u);
    EXPECT_EQ(inbox->directives[0].message.seq, got[0].seq);
    EXPECT_EQ(inbox->directives[0].message.body, "hello all");
  }
  EXPECT_TRUE(bus_records(o.log).size() == 1u);  // the sender is never its own recipient
}

TEST_F(BusSenderTest, AckAndOutboundSendAreCopiedButNeverReachAnInbox) {
  auto l = join(entry("l", AgentRole::Leader, T::Leader, "o"));
  auto w = join(entry("w", AgentRole::Worker, T::Implementer, "l"));
  int operator_calls = 0;
  hub_->operator_channel().set([&](const LineageEntry&, const std::optional<Uuid>&, std::string) { ++operator_calls; });
  ASSERT_TRUE(send(l, events::EventPayload{events::payload::Ack{message({to("w"), Audience{Audience::User{}}}, "ok")}}));
  ASSERT_TRUE(send(l, events::EventPayload{events::payload::OutboundSend{message({to("w")}, "fyi")}}));
  EXPECT_EQ(bus_records(w.log).size(), 2u);
  auto inbox = w.sender->read_inbox();
  ASSERT_TRUE(inbox.has_value());
  EXPECT_TRUE(inbox->directives.empty());
  EXPECT_TRUE(inbox->standing.empty());
  EXPECT_EQ(operator_calls, 0);

  // An agent message to the user reaches the operator channel with its body.
  ASSERT_TRUE(send(l, agent_message(message({Audience{Audience::User{}}}, "for you"))));
  EXPECT_EQ(operator_calls, 1);
}

TEST_F(BusSenderTest, AReplyMarksTheMessageAnsweredAndSenderOfFindsWhoWrote) {
  auto l = join(entry("l", AgentRole::Leader, T::Leader, "o"));
  auto w = join(entry("w", AgentRole::Worker, T::Implementer, "l"));
  ASSERT_TRUE(send(l, agent_message(message({to("w")}, "do this"))));
  auto inbox = w.sender->read_inbox();
  ASSERT_TRUE(inbox.has_value());
  ASSERT_EQ(inbox->directives.size(), 1u);
  const std::int64_t at = inbox->directives[0].message.seq;

  auto reply = message({to("l")}, "done");
  reply.reply_to = at;
  auto own = send(w, events::EventPayload{events::payload::Ack{reply}});
  ASSERT_TRUE(own.has_value());
  inbox = w.sender->read_inbox();
  ASSERT_TRUE(inbox.has_value());
  EXPECT_EQ(inbox->directives[0].answer, std::optional<std::string>("done"));

  EXPECT_EQ(w.sender->sender_of(at).value(), std::optional<AgentHandle>(AgentHandle("l")));
  EXPECT_EQ(w.sender->sender_of(*own).value(), std::nullopt);  // its own record
  EXPECT_EQ(w.sender->sender_of(999).value(), std::nullopt);    // no record there
  // A message in the log that does not address the session.
  auto stray = append(w.log.writer, agent_message(message({to("someone")}, "x")), "l");
  EXPECT_EQ(w.sender->sender_of(stray).value(), std::nullopt);
}

TEST_F(BusSenderTest, TheSecondHubGetsOnlyHandleAndEveryOrchestratorEntries) {
  auto second = BusHub::make(std::nullopt);
  auto o = join(entry("o", AgentRole::Orchestrator, T::Orchestrator), second);
  auto other = open_log();
  auto other_sender = BusSender::make(reader(other), BusHub::make(ids::new_uuid_v7()), other.writer,
                                      entry("o2", AgentRole::Orchestrator, T::Orchestrator), second, clock_);
  auto l = join(entry("l", AgentRole::Leader, T::Leader, "o"));

  auto routes = o.sender->routes(std::vector<Audience>{Audience{Audience::Role{AgentRole::Leader}}});
  EXPECT_EQ(routes.size(), 1u);
  routes = o.sender->routes(std::vector<Audience>{Audience{Audience::Role{AgentRole::Leader}}, to("o2"),
                                                  Audience{Audience::AllOrchestrators{}}});
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].audience, (std::vector<Audience>{to("o2"), Audience{Audience::AllOrchestrators{}}}));

  EXPECT_EQ(o.sender->resolve_audience(std::vector<Audience>{Audience{Audience::All{}}}),
            (std::vector<AgentHandle>{AgentHandle("l")}));
  EXPECT_EQ(o.sender->resolve_audience(std::vector<Audience>{Audience{Audience::AllOrchestrators{}}}),
            (std::vector<AgentHandle>{AgentHandle("o2")}));
  ASSERT_TRUE(send(o, agent_message(message({Audience{Audience::AllOrchestrators{}}}, "peers"))));
  EXPECT_EQ(bus_records(other).size(), 1u);
  EXPECT_TRUE(bus_records(l.log).empty());

  // Dropping a sender unregisters it from both hubs.
  o.sender.reset();
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(hub_->size(), 1u);
}

TEST_F(BusSenderTest, AFailedSeedDegradesTheInboxUntilARetrySucceeds) {
  auto log = open_log();
  auto raw = log.writer.append_raw(events::RawEvent{"bus.ack", "[1]"}, "peer");
  ASSERT_TRUE(run(std::move(raw)).has_value());
  log::Capture capture;
  auto sender = BusSender::make(reader(log), hub_, log.writer, entry("me", AgentRole::Worker), nullptr, clock_);
  EXPECT_EQ(capture.count("corvane_runtime::bus",
                          "inbox seed from the durable log failed at construction; it will be retried on the next inbox "
                          "read — this agent's SendMessage directed channel is degraded until then"),
            1u);
  EXPECT_FALSE(sender->read_inbox().has_value());
  EXPECT_FALSE(sender->read_inbox().has_value());
  EXPECT_TRUE(hub_->size() == 1u);  // registered all the same
}

// Holds the write lock of a log from another connection, so its writer's next append fails once the
// busy timeout runs out.
struct WriteLock {
  events::sqlite::Connection conn;
  explicit WriteLock(const std::filesystem::path& p)
      : conn(std::move(*events::sqlite::Connection::open(p, events::sqlite::OPEN_READWRITE, 5000))) {
    EXPECT_TRUE(conn.exec("BEGIN IMMEDIATE").has_value());
  }
  ~WriteLock() { (void)conn.exec("ROLLBACK"); }
};

TEST_F(BusSenderTest, AnUnwritableRecipientGetsOneErrorAndAnUnwritableSenderSendsNothing) {
  auto l = join(entry("l", AgentRole::Leader, T::Leader, "o"));
  auto a = join(entry("a", AgentRole::Worker, T::Implementer, "l"));
  auto b = join(entry("b", AgentRole::Worker, T::Implementer, "l"));
  {
    log::Capture capture;
    WriteLock lock(b.log.path());
    ASSERT_TRUE(send(l, agent_message(message({to("a"), to("b")}, "hi"))).has_value());
    const auto drops = capture.count("corvane_runtime::bus",
                                     "bus fan-out delivery to a recipient log failed; the message is recorded in the "
                                     "sender's log but did not reach this recipient");
    EXPECT_EQ(drops, 1u);
    for (const auto& r : capture.records()) {
      if (r.target != "corvane_runtime::bus") continue;
      EXPECT_EQ(r.level, log::Level::error);
      ASSERT_NE(r.field("signal"), nullptr);
      EXPECT_EQ(*r.field("signal"), "fan_out_delivery_dropped");
      EXPECT_EQ(*r.field("sender"), "l");
      EXPECT_EQ(*r.field("recipient_log"), b.log.path().string());
    }
  }
  EXPECT_EQ(bus_records(a.log).size(), 1u);
  EXPECT_TRUE(bus_records(b.log).empty());
  EXPECT_TRUE(b.sender->read_inbox()->directives.empty());

  // The sender's own log refuses the append: nothing is fanned out, no answer is marked.
  {
    WriteLock lock(a.log.path());
    auto reply = message({to("l")}, "answer");
    reply.reply_to = bus_records(a.log)[0].seq;
    EXPECT_FALSE(send(a, agent_message(reply)).has_value());
  }
  EXPECT_TRUE(bus_records(l.log).size() == 1u);
  EXPECT_EQ(a.sender->read_inbox()->directives[0].answer, std::nullopt);
}

}  // namespace bus_sender_test
