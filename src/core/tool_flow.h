#pragma once
// How one tool call ended for the tool round: go on, or end the turn (an escalation, questions for the
// user, a cancelled run, an operator stop).
#include <string>
#include <variant>

namespace corvane::core {

// Declaration order is the variants' order.
struct ToolFlow {
  // The call's result is recorded; the round goes on.
  struct Continue {
    friend bool operator==(const Continue&, const Continue&) = default;
  };
  // Only from an escalation filed in a turn without an interrupt token.
  struct Escalated {
    std::string summary;
    friend bool operator==(const Escalated&, const Escalated&) = default;
  };
  // Questions were posed to the user; the session parks for the answer.
  struct Asked {
    std::string summary;
    friend bool operator==(const Asked&, const Asked&) = default;
  };
  // The run was cancelled before the call completed.
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // The operator stopped the call before it completed.
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  std::variant<Continue, Escalated, Asked, Cancelled, Stopped> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
  friend bool operator==(const ToolFlow&, const ToolFlow&) = default;
};

}  // namespace corvane::core
