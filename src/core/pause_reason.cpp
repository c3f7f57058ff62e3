#include "core/pause_reason.h"

namespace corvane::core {

std::string_view PauseReason::display() const {
  struct Text {
    std::string_view operator()(const Operator&) const { return "paused by you"; }
    std::string_view operator()(const Archived&) const { return "archived"; }
    std::string_view operator()(const Budget& b) const {
      return b.global ? "paused at the global budget cap" : "paused at the project budget cap";
    }
    std::string_view operator()(const OutOfCredits&) const {
      return "paused because the model provider account is out of credits";
    }
  };
  return std::visit(Text{}, v);
}

std::string_view PauseReason::remedy() const {
  struct Text {
    std::string_view operator()(const Operator&) const { return "resume it"; }
    std::string_view operator()(const Archived&) const { return "unarchive it"; }
    std::string_view operator()(const Budget& b) const { return b.global ? "raise the global cap" : "raise the project cap"; }
    std::string_view operator()(const OutOfCredits&) const { return "top the account up"; }
  };
  return std::visit(Text{}, v);
}

}  // namespace corvane::core
