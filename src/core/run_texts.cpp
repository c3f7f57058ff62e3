#include "core/run_texts.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/clock.h"
#include "base/utf8.h"
#include "core/gate_subject.h"
#include "router/router_error.h"

namespace corvane::core {

namespace run {

std::string outcome_text(const SessionExit& exit) {
  struct Text {
    std::string operator()(const SessionExit::Completed&) const {
      return "the run completed without a reported answer";
    }
    std::string operator()(const SessionExit::Cancelled&) const { return "the run was cancelled"; }
    std::string operator()(const SessionExit::Suspended&) const { return "the run hibernated to its log"; }
    std::string operator()(const SessionExit::AwaitingHuman&) const {
      return "the run is frozen awaiting an operator ruling";
    }
    std::string operator()(const SessionExit::Escalated& e) const { return "escalated: " + e.summary; }
    std::string operator()(const SessionExit::Failed&) const { return "the run failed"; }
  };
  return std::visit(Text{}, exit.v);
}

std::string model_call_failed_text(const router::RouterError& error) {
  return "model call failed: " + error.message();
}

std::optional<std::string> trimmed_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  const std::string_view t = utf8::trim_white_space(*note);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> trimmed_note(const GateSubject& subject) {
  const auto* described = std::get_if<GateSubject::Described>(&subject.value);
  if (!described || !described->shell) return std::nullopt;
  return trimmed_note(std::optional<std::string>(described->shell->command));
}

std::optional<std::string> count_safety_block(std::uint32_t& consecutive, std::uint32_t& total) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (consecutive < kMax) ++consecutive;
  if (total < kMax) ++total;
  if (consecutive < kConsecutiveBlockLimit && total < kTotalBlockLimit) return std::nullopt;
  std::string detail = consecutive >= kConsecutiveBlockLimit
                           ? std::to_string(kConsecutiveBlockLimit) + " consecutive"
                           : std::to_string(kTotalBlockLimit) + " total";
  if (consecutive >= kConsecutiveBlockLimit) consecutive = 0;
  if (total >= kTotalBlockLimit) total = 0;
  return detail;
}

}  // namespace run

std::optional<std::string> handoff_text(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find("handoff");
  if (found == args.end() || !found->is_string()) return std::nullopt;
  const std::string_view t = utf8::trim_white_space(found->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace clock {

std::int64_t now_unix_micros_run(const Clock& clock) { return clock.now_micros(); }

}  // namespace clock

}  // namespace corvane::core
