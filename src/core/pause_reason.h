#pragma once
// Why a scope may not run work: the operator paused it, its team is archived, a spending cap was reached,
// or the model provider account is out of credits. Refusals are worded from the reason's state text and
// remedy, e.g. "project " + id + " is " + display() + "; " + remedy() + " before routing work".
#include <cstdint>
#include <string_view>
#include <variant>

namespace corvane::core {

struct PauseReason {
  struct Operator {
    friend bool operator==(const Operator&, const Operator&) = default;
  };
  struct Archived {
    friend bool operator==(const Archived&, const Archived&) = default;
  };
  // Amounts in micro-units of US dollars.
  struct Budget {
    bool global = false;  // the global cap (set) or the project's cap (clear)
    std::uint64_t spent = 0;
    std::uint64_t cap = 0;
    friend bool operator==(const Budget&, const Budget&) = default;
  };
  struct OutOfCredits {
    friend bool operator==(const OutOfCredits&, const OutOfCredits&) = default;
  };

  std::variant<Operator, Archived, Budget, OutOfCredits> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }

  // "paused by you", "archived", "paused at the project budget cap", "paused at the global budget cap",
  // "paused because the model provider account is out of credits".
  std::string_view display() const;
  // "resume it", "unarchive it", "raise the project cap", "raise the global cap", "top the account up".
  std::string_view remedy() const;

  friend bool operator==(const PauseReason&, const PauseReason&) = default;
};

}  // namespace corvane::core
