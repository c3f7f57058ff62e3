#pragma once
// What a delivery to a session gives back: Delivered on success, a DeliveryError naming why the input
// was not handed over, and the reduced outcome the wake-up and cron schedulers act on. Also the input
// builders the registry and its callers use for the inputs they make themselves.
//
// Agent-facing operations fail with a DeliveryError; a target the caller may not address is answered
// with NoSuchSession, so an agent never learns whether a session outside its reach exists.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/cancellation.h"
#include "base/error_chain.h"
#include "core/ingress.h"
#include "core/route_error.h"
#include "events/enums.h"
#include "events/human_escalation.h"
#include "events/prompt_source.h"
#include "runtime/pause_scope.h"

namespace corvane {
class Clock;
}

namespace corvane::runtime {

// The success of a delivery: the target, a sender onto its ingress (further inputs on the same ingress
// need no new admission) and its teardown token.
struct Delivered {
  AgentHandle handle;
  core::IngressSender sender;
  async::CancellationToken teardown;
};

struct DeliveryError {
  struct NoSuchSession {
    AgentHandle handle;
  };
  struct Closed {
    AgentHandle handle;
  };
  struct Frozen {
    AgentHandle handle;
  };
  struct WakeFailed {
    AgentHandle handle;
    core::RouteError source;  // why the resume refused
  };
  struct Refused {
    std::string text;  // a finished sentence, shown as it is
  };
  std::variant<NoSuchSession, Closed, Frozen, WakeFailed, Refused> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }

  // "no standing session answers to handle <h>", "session <h> is shutting down; its ingress is closed",
  // "session <h> is frozen awaiting an operator ruling; resolve the escalation to continue",
  // "dormant session <h> could not be woken to receive the input", or the refusal's text.
  std::string message() const;
  // WakeFailed's source; none for the others.
  std::optional<error_chain::ErrorRef> cause() const;
  // `NoSuchSession("h")`, `WakeFailed { handle: "h", source: "..." }`, ...: texts quoted with escapes.
  std::string debug() const;
};

// The name the bus's directory gives the same error.
using StandingSessionError = DeliveryError;

using DeliveryResult = std::expected<Delivered, DeliveryError>;

// What a scheduler learns of a scheduled delivery.
struct ScheduledDeliveryOutcome {
  struct Delivered {
    friend bool operator==(const Delivered&, const Delivered&) = default;
  };
  struct NoSuchSession {
    AgentHandle handle;
    friend bool operator==(const NoSuchSession&, const NoSuchSession&) = default;
  };
  struct Failed {
    AgentHandle handle;
    std::string message;  // the rendered DeliveryError
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Delivered, NoSuchSession, Failed> v;
  friend bool operator==(const ScheduledDeliveryOutcome&, const ScheduledDeliveryOutcome&) = default;
};

// ---- Input builders; each stamps received_at from `clock`.
core::IngressInput turn_input(const Clock& clock, events::PromptSource source, std::string text);
core::IngressInput turn_input_with_attachments(const Clock& clock, events::PromptSource source, std::string text,
                                               std::vector<std::string> attachments);
core::IngressInput steer_input(const Clock& clock, events::PromptSource source, std::string text);
core::IngressInput rule_input(const Clock& clock, events::PromptSource source, std::string rationale,
                              events::AdjudicationDecision verdict, std::uint64_t escalation_seq,
                              events::RulerProvenance ruler);
// As above, with the sending half of a fresh reply channel in the input; the caller awaits the other half.
std::pair<core::IngressInput, core::ReplyReceiver> turn_input_with_reply(const Clock& clock,
                                                                        events::PromptSource source, std::string text);
std::pair<core::IngressInput, core::ReplyReceiver> rule_input_with_reply(const Clock& clock,
                                                                        events::PromptSource source,
                                                                        std::string rationale,
                                                                        events::AdjudicationDecision verdict,
                                                                        std::uint64_t escalation_seq,
                                                                        events::RulerProvenance ruler);

}  // namespace corvane::runtime
