#pragma once
// How a session left its engine, as the code that supervised the engine reports it to the registry, and
// how a run ended. The registry's retirement decides from these whether the session is frozen in place,
// recorded dormant or dropped.
#include <string>
#include <variant>

#include "core/session_exit.h"

namespace corvane::runtime {

// How a run ended. Suspended is the run hibernated to its log, AwaitingHuman the run frozen awaiting an
// operator ruling; core::run::outcome_text gives the words shown for each.
using RunEnd = core::SessionExit;

struct SessionExit {
  // The run returned: kept (frozen in place when it ended AwaitingHuman, otherwise dormant).
  struct Ended {
    RunEnd end;
  };
  // The engine failed, or a resumed session could not be assembled again: recorded dormant; the loss of a
  // project's standing Orchestrator faults the project.
  struct Failed {
    std::string message;
  };
  // A newly stood-up session could not be assembled: dropped; faults the project like Failed.
  struct Aborted {
    std::string message;
  };
  // A standup was given up: dropped, no fault.
  struct Withdrawn {
    std::string message;
  };
  std::variant<Ended, Failed, Aborted, Withdrawn> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
  // Ended with this kind of RunEnd.
  template <class K>
  bool ended() const {
    const auto* e = std::get_if<Ended>(&v);
    return e && std::holds_alternative<K>(e->end.v);
  }
};

}  // namespace corvane::runtime
