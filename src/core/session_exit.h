#pragma once
// How a session's run ended.
#include <string>
#include <variant>

namespace corvane::core {

struct SessionExit {
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // Hibernated to its log (persistent sessions only).
  struct Suspended {
    friend bool operator==(const Suspended&, const Suspended&) = default;
  };
  // Parked for a person (persistent sessions only).
  struct AwaitingHuman {
    friend bool operator==(const AwaitingHuman&, const AwaitingHuman&) = default;
  };
  struct Escalated {
    std::string summary;
    friend bool operator==(const Escalated&, const Escalated&) = default;
  };
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Completed, Cancelled, Suspended, AwaitingHuman, Escalated, Failed> v;
  friend bool operator==(const SessionExit&, const SessionExit&) = default;
};

}  // namespace corvane::core
