#include "runtime/launch_errors.h"

#include <array>

#include "base/debug_text.h"
#include "settings/document/model_role.h"

namespace corvane::runtime {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using debug_text::quoted;

}  // namespace

SpawnError SpawnError::unbound(settings::ModelRole role) {
  return {UnboundRole{std::string(spawn_error::model_role_label(role))}};
}

std::string SpawnError::message() const {
  return std::visit(
      Overloaded{
          [](const ChildStore& e) { return "creating the child task store: " + e.context; },
          [](const Mechanism& e) { return "spawn mechanism failed: " + e.context; },
          [](const UnboundRole& e) { return e.role + " has no model bound — bind it in Settings"; },
          [](const DepthLimit& e) {
            return "delegation depth limit reached (" + std::to_string(e.depth) + " of " +
                   std::to_string(spawn_error::MAX_DELEGATION_DEPTH) +
                   "): this agent may not spawn further subagents — do the remaining work directly and report "
                   "back";
          },
      },
      value);
}

std::optional<error_chain::ErrorRef> SpawnError::cause() const {
  if (const auto* e = std::get_if<ChildStore>(&value)) return error_chain::ErrorRef(e->source);
  if (const auto* e = std::get_if<Mechanism>(&value); e && e->source) return error_chain::ErrorRef(*e->source);
  return std::nullopt;
}

std::string SpawnError::debug() const {
  return std::visit(
      Overloaded{
          [](const ChildStore& e) {
            return "ChildStore { context: " + quoted(e.context) + ", source: " + quoted(e.source.text) + " }";
          },
          [](const Mechanism& e) {
            const std::string source = e.source ? "Some(" + quoted(e.source->text) + ")" : std::string("None");
            return "Mechanism { context: " + quoted(e.context) + ", source: " + source + " }";
          },
          [](const UnboundRole& e) { return "UnboundRole { role: " + quoted(e.role) + " }"; },
          [](const DepthLimit& e) { return "DepthLimit { depth: " + std::to_string(e.depth) + " }"; },
      },
      value);
}

namespace spawn_error {

std::string_view model_role_label(settings::ModelRole role) {
  // In settings::ModelRole order.
  static constexpr std::array<std::string_view, settings::kModelRoleCount> kLabels = {
      "oru",          "orchestrator",     "leader",         "planner",        "designer",        "implementer",
      "researcher",   "design reviewer",  "plan reviewer",  "auditor",        "inspector",       "party pooper",
      "detective",    "documenter",       "UI designer",    "bug hunter",     "all-rounder",     "verifier",
      "plan verifier", "design verifier", "explorer",       "cheap coder",    "audit runner",    "adjudicator",
      "workflow reviewer", "custom agents", "observer",     "consolidator",   "safety classifier"};
  const auto index = static_cast<std::size_t>(role);
  return index < kLabels.size() ? kLabels[index] : std::string_view("unknown role");
}

}  // namespace spawn_error

std::string LeaderLaunchError::debug() const {
  return std::visit(Overloaded{
                        [](const Mechanism& e) { return "Mechanism(" + quoted(e.text) + ")"; },
                        [](const ScopePaused& e) { return "ScopePaused(" + quoted(e.text) + ")"; },
                        [](const ResumeTargetGone& e) { return "ResumeTargetGone(" + quoted(e.session_id) + ")"; },
                    },
                    value);
}

std::string LeaderLaunchError::message() const {
  return std::visit(Overloaded{
                        [](const Mechanism& e) { return "could not launch the Leader: " + e.text; },
                        [](const ScopePaused& e) { return "the standup was fenced by a pause: " + e.text; },
                        [](const ResumeTargetGone& e) {
                          return "the Leader selected for resume no longer exists: " + e.session_id;
                        },
                    },
                    value);
}

}  // namespace corvane::runtime
