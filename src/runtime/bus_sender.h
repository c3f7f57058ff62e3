#pragma once
// BusSender: a session's one way onto the message bus. What the session sends is recorded in its own log
// first and then copied by the hubs into its recipients' logs and inboxes; what others send it arrives
// in its log the same way (or, while it is dormant, through the registry). So everything the session
// sent or received on the bus is on its own log, which is what its inbox is rebuilt from.
//
//   auto sender = BusSender::make(std::move(reader), hub, writer, entry, nullptr, clock);   // blocking
//   auto op = sender->send(events::EventPayload{events::payload::AgentMessage{message}});
//   auto seq = co_await std::move(op);          // the seq in the sender's own log
//
// Dropping the sender unregisters the session from its hubs.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "events/event_log_error.h"
#include "events/reader.h"
#include "events/writer_handle.h"
#include "runtime/bus_hub.h"
#include "runtime/inbox.h"
#include "runtime/lineage.h"

namespace corvane {
class Clock;
}

namespace corvane::runtime {

class BusSender : public std::enable_shared_from_this<BusSender> {
 public:
  // Seeds a fresh inbox from the session's log through `reader` (a failure is logged at WARN and retried
  // by every read_inbox until one succeeds), then registers the session on `primary` and, when given, on
  // `second` (the hub orchestrator-role sessions also reach). Blocking (the seed reads the log).
  static std::shared_ptr<BusSender> make(events::EventReader reader, std::shared_ptr<BusHub> primary,
                                         events::WriterHandle writer, LineageEntry lineage,
                                         std::shared_ptr<BusHub> second, std::shared_ptr<Clock> clock);

  const LineageEntry& identity() const { return lineage_; }
  // What stands in the inbox now; while the seed has not succeeded, it is retried first and its error
  // returned on failure. Blocking while a seed runs.
  std::expected<InboxContents, events::EventLogError> read_inbox();
  // Who sent the bus.agent_message recorded at `seq` of the session's own log: its actor, when that is
  // another session and the audience addresses this one; none otherwise. Opens a fresh reader: blocking.
  std::expected<std::optional<AgentHandle>, events::EventLogError> sender_of(std::int64_t seq) const;
  // The registered sessions the audience reaches from this session, hub after hub.
  std::vector<AgentHandle> resolve_audience(std::span<const events::Audience> audience) const;

  // Stamps a bus payload now (sender role, sent-at time, no relation), then returns the send: the append
  // to the session's own log (its failure ends the send before anything is fanned out), the answered
  // mark of reply_to, the fan-out on every route, and for bus.agent_message the registry's delivery and
  // the operator channel. Any other payload is only appended. Completes with the seq in the own log.
  asio::awaitable<events::AppendResult> send(events::EventPayload payload);

  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

  BusSender(const BusSender&) = delete;
  BusSender& operator=(const BusSender&) = delete;

  struct Route {
    std::shared_ptr<BusHub> hub;
    std::vector<events::Audience> audience;
  };
  // The primary hub with the whole audience; the second hub, when there is one, with the entries that
  // name a handle or every orchestrator, when there is such an entry.
  std::vector<Route> routes(std::span<const events::Audience> audience) const;

 private:
  BusSender() = default;
  static asio::awaitable<events::AppendResult> run_send(std::shared_ptr<BusSender> self, events::EventPayload payload);

  std::shared_ptr<BusHub> second_;
  std::unique_ptr<BusHub::HubRegistration> second_registration_;
  std::mutex pending_mu_;
  std::optional<InboxSource> pending_;
  std::optional<events::WriterHandle> writer_;
  std::shared_ptr<BusHub> primary_;
  std::unique_ptr<BusHub::HubRegistration> primary_registration_;
  std::shared_ptr<Inbox> inbox_;
  LineageEntry lineage_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace corvane::runtime
