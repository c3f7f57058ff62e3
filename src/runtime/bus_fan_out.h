#pragma once
// The copy of one bus event, already in its sender's log, into each recipient's log and inbox. The only
// road by which a bus event reaches a recipient's log while the recipient is live. A failed copy is
// logged (ERROR, target corvane_runtime::bus, signal "fan_out_delivery_dropped") and dropped: it never
// undoes the send, holds up the other recipients or is retried.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "events/enums.h"
#include "events/event_payload.h"
#include "events/writer_handle.h"
#include "runtime/lineage.h"

namespace corvane::runtime::bus {

// At most this many recipient appends of one send are waiting on their writers at a time.
inline constexpr std::size_t FAN_OUT_IN_FLIGHT = 32;

struct FanOutJob {
  events::EventPayload payload;  // one of the three bus variants
  AgentHandle sender;            // the actor of every copy
  bool to_inbox = false;         // set exactly for bus.agent_message
};

struct FanOutTarget {
  AgentHandle recipient;
  events::WriterHandle writer;    // released when the target is done
  std::shared_ptr<Inbox> inbox;   // none: the copy goes to the log only
  std::optional<events::SenderRelation> relation;  // stamped into this recipient's copy
};

// Appends a copy to every target's log (at most FAN_OUT_IN_FLIGHT at once, collected as they finish)
// and, for an agent message, pushes it into the target's inbox with the seq it got there. Completes when
// every target is done; never fails.
asio::awaitable<void> fan_out(FanOutJob job, std::vector<FanOutTarget> targets);

// The BusMessage of a bus payload; null for every other payload.
events::BusMessage* bus_message_of(events::EventPayload& payload);
const events::BusMessage* bus_message_of(const events::EventPayload& payload);

}  // namespace corvane::runtime::bus
