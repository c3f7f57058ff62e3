#include "core/oneshot.h"

#include <limits>

namespace corvane::core {

OneShotError OneShotError::safety_abort(std::string_view pause_detail, std::string_view last_reason) {
  std::string detail(pause_detail);
  detail += " safety-classifier blocks in this one-shot; the last was: ";
  detail += last_reason;
  return SafetyAbort{std::move(detail)};
}

OneShotError OneShotError::empty_tool_calls(std::uint32_t turns) {
  return ProviderFault{"the model ended " + std::to_string(turns) +
                       " turns declaring tool calls but streaming none (finish_reason=tool_calls with an empty "
                       "tool-call set)"};
}

std::string OneShotError::message() const {
  struct Text {
    std::string operator()(const ModelCall& e) const { return e.error.message(); }
    std::string operator()(const NoSubmitCall& e) const {
      return "the model ended its turn without calling `" + e.tool + "`";
    }
    std::string operator()(const ProviderFault& e) const { return "provider fault: " + e.detail; }
    std::string operator()(const SubmissionsRefused& e) const {
      return "`" + e.tool + "` refused " + std::to_string(e.count) +
             " submissions and none were committable; the last: " + e.last;
    }
    std::string operator()(const SafetyAbort& e) const { return "aborted on safety: " + e.detail; }
    std::string operator()(const LeaseLost& e) const { return "lease lost: " + e.reason; }
    std::string operator()(const MissingAuthority& e) const {
      return "`" + e.tool + "` requires an authority a background one-shot does not have: " + e.detail;
    }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
    std::string operator()(const TurnLimit& e) const {
      return "no accepted `" + e.tool + "` call within " + std::to_string(e.turns) + " model turns";
    }
  };
  return std::visit(Text{}, v_);
}

namespace oneshot {

std::optional<OneShotError> count_refusal(std::uint32_t& count, std::string_view tool, std::string_view refusal) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  if (count < kRefusalLimit) return std::nullopt;
  return OneShotError{OneShotError::SubmissionsRefused{std::string(tool), count, std::string(refusal)}};
}

}  // namespace oneshot

}  // namespace corvane::core
