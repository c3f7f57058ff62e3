#pragma once
// The collaborators a session's frame is built with, each optional and shared. Other components implement
// them (long-term memory, the bus's inbox) and the session factory attaches them; core sees only these
// interfaces.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/bus_message.h"

namespace corvane::core {

// The Rules section of the system text. Never fails: a source that cannot assemble its band logs why and
// answers the empty text. Synchronous; called with the session's reader lock held.
class RulesBandSource {
 public:
  virtual ~RulesBandSource() = default;
  virtual std::string rules_band() = 0;
};

// Long-term memory's recall for a compaction boundary: given the query texts (the time and identity band,
// the inbox band), the recalled-memory band, or the empty text. Never fails.
class FrameMemorySource {
 public:
  virtual ~FrameMemorySource() = default;
  virtual asio::awaitable<std::string> boundary_recall(std::vector<std::string> bands) = 0;
};

// One bus message as the inbox shows it.
struct InboxEntry {
  std::int64_t seq = 0;
  std::string sender;  // the sending session's actor id
  events::AgentRole sender_role;
  std::optional<events::SenderRelation> relation;
  std::vector<events::Audience> audience;
  std::int64_t sent_at = 0;  // microseconds since the Unix epoch; below 1: unknown
  std::string body;
  events::Expected expected;
  std::vector<events::ArtifactRef> references;
};

struct PeerThread {
  InboxEntry entry;
  std::optional<std::string> reply;  // none while the thread is unanswered
};

struct InboxSnapshot {
  std::vector<InboxEntry> directives;
  std::vector<PeerThread> peer_threads;
};

// The session's inbox as of a time (microseconds since the Unix epoch). Does not block.
class InboxSource {
 public:
  virtual ~InboxSource() = default;
  virtual std::optional<InboxSnapshot> snapshot(std::int64_t now_micros) = 0;
};

}  // namespace corvane::core
