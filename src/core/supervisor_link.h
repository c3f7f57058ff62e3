#pragma once
// The optional link of a session to the agent that supervises it: delivers a completed turn's answer to
// the agent that drove it, and wakes the supervisor when an escalation is filed or ruled. Implemented by
// the session factory; every operation is a plain call that neither waits nor fails.
#include <cstdint>
#include <string_view>

#include "events/human_escalation.h"

namespace corvane::core {

struct TurnReply;

class SupervisorLink {
 public:
  virtual ~SupervisorLink() = default;
  // The turn `handle` drove completed with `answer`.
  virtual void deliver_answer(std::string_view handle, std::string_view answer) = 0;
  virtual void escalation_filed(std::int64_t seq, std::string_view summary) = 0;
  virtual void ruling_outcome(const events::RulerProvenance& ruler, const TurnReply& reply) = 0;
};

}  // namespace corvane::core
