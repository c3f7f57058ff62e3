#pragma once
// A session's bus inbox: the messages addressed to it that still stand, and the answers it has sent.
// Never stored: every bus message a session sent or received is on its own log, so InboxSource rebuilds
// the inbox from there; afterwards the hubs' fan-out pushes what arrives and the session's own sends mark
// what they answer.
//
//   auto inbox = std::make_shared<Inbox>();
//   InboxSource source{std::move(reader), owner, inbox};
//   if (auto seeded = source.seed(); !seeded) retry_later(seeded.error());
//   auto contents = inbox->read(clock.now_micros());
//
// A message from a supervisor or an ancestor is a directive and is kept until it expires; the other
// messages of one sender stand only while no newer one of that sender lasts at least as long.
// Expired messages are hidden, never removed. Thread-safe: one mutex, held briefly; no log read under it.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/bus_message.h"
#include "events/enums.h"
#include "events/event_log_error.h"
#include "events/reader.h"
#include "runtime/lineage.h"

namespace corvane::runtime {

struct InboxMessage {
  std::vector<events::Audience> audience;
  std::string body;
  std::vector<events::ArtifactRef> references;
  events::Expected expected;
  AgentHandle sender;            // the record's actor id
  CompactString kind;            // the record's kind, "bus.agent_message"
  std::int64_t seq = 0;          // in the owner's log: the message's identity here
  std::int64_t sent_at_epoch_micros = 0;
  events::AgentRole sender_role{};
  std::optional<events::SenderRelation> relation;
  std::optional<std::int64_t> expires_at_epoch_micros;

  static InboxMessage from(const events::BusMessage& message, AgentHandle sender, std::int64_t seq);
  friend bool operator==(const InboxMessage&, const InboxMessage&) = default;
};

// One standing message with the answer the owner sent to it, if any.
struct InboxEntry {
  InboxMessage message;
  std::optional<std::string> answer;
  friend bool operator==(const InboxEntry&, const InboxEntry&) = default;
};

struct InboxContents {
  std::vector<InboxEntry> directives;  // by seq
  std::vector<InboxEntry> standing;    // every sender's, by seq
  friend bool operator==(const InboxContents&, const InboxContents&) = default;
};

class Inbox {
 public:
  // Adds a message unless one with its seq is held: a directive (relation DirectSupervisor or
  // OrganizationalAncestor) is always kept; another message drops the older messages of its sender that
  // it outlasts (no expiry, or an expiry not earlier than theirs), and is itself dropped when a newer one
  // of that sender lasts at least as long.
  void push(InboxMessage message);
  // The answer to the message at `seq`, replacing an earlier one.
  void mark_answered(std::int64_t seq, std::string body);
  // What stands at `now_micros`: messages whose expiry is absent or later than now.
  InboxContents read(std::int64_t now_micros) const;

 private:
  static bool is_directive(const InboxMessage& m);

  mutable std::mutex mu_;
  std::vector<InboxMessage> directives_;
  std::unordered_map<std::string, std::vector<InboxMessage>> by_sender_;
  std::unordered_map<std::int64_t, std::string> answered_;
};

// What rebuilds an inbox: a reader on the owner's log, the owner, and the inbox.
class InboxSource {
 public:
  InboxSource(events::EventReader reader, LineageEntry owner, std::shared_ptr<Inbox> inbox);

  // Replays the owner's bus records in seq order: the owner's own records with reply_to mark that message
  // answered; another actor's bus.agent_message addressed to the owner is pushed once. Fails with the
  // store's error before anything is replayed, leaving the inbox as it was. Blocking. Repeating it adds
  // nothing new (pushes are keyed by seq).
  std::expected<void, events::EventLogError> seed();

 private:
  events::EventReader reader_;
  LineageEntry owner_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace corvane::runtime
