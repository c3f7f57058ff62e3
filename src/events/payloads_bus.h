#pragma once
// Payloads of the agent bus and of the observers that watch agents' tasks. The three message variants
// carry one whole BusMessage directly under their tag; which of the three a message is stored as is the
// bus's choice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "events/bus_message.h"
#include "events/enums.h"

namespace corvane::events::payload {

struct AgentMessage {
  BusMessage message;
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

struct OutboundSend {
  BusMessage message;
  friend bool operator==(const OutboundSend&, const OutboundSend&) = default;
};

struct Ack {
  BusMessage message;
  friend bool operator==(const Ack&, const Ack&) = default;
};

// Each verdict is a nudge whose id is the seq of its own event in the observer's log.
struct ObserverVerdict {
  CompactString task;
  CompactString target;
  ObserverVerdictKind kind{};
  std::string reason;  // kept for audit; never delivered to the target
  // The nudge id of an earlier verdict this one corrects; left out of the JSON when absent.
  std::optional<std::int64_t> correction_of;

  static const json::RecordDesc& json_record();
  friend bool operator==(const ObserverVerdict&, const ObserverVerdict&) = default;
};

struct ObserverNudgeDelivered {
  CompactString target;
  std::vector<std::int64_t> origin_seqs;  // the nudge ids delivered together

  static const json::RecordDesc& json_record();
  friend bool operator==(const ObserverNudgeDelivered&, const ObserverNudgeDelivered&) = default;
};

}  // namespace corvane::events::payload
