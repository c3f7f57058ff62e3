#include "runtime/launch_errors.h"

#include "base/debug_text.h"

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

std::string SpawnError::debug() const {
  return std::visit(
      Overloaded{
          [](const ChildStore& e) {
            return "ChildStore { context: " + quoted(e.context) + ", source: " + quoted(e.source) + " }";
          },
          [](const Mechanism& e) {
            return "Mechanism { context: " + quoted(e.context) + ", source: " + quoted(e.source) + " }";
          },
          [](const UnboundRole& e) { return "UnboundRole { role: " + quoted(e.role) + " }"; },
          [](const DepthLimit& e) { return "DepthLimit { depth: " + std::to_string(e.depth) + " }"; },
      },
      value);
}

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
