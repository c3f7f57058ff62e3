#include "core/tool_error.h"

namespace corvane::core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

}  // namespace

std::string ToolError::message() const {
  return std::visit(
      Overload{
          [](const UnknownTool& e) { return "unknown tool: " + e.name; },
          [](const InvalidArguments& e) { return "invalid arguments for " + quoted(e.tool) + ": " + e.detail; },
          [](const PermissionDenied& e) { return "permission denied for " + quoted(e.tool) + ": " + e.detail; },
          [](const ClaimDeferred& e) {
            return "write via " + quoted(e.tool) + " to " + quoted(e.path) + " deferred behind " + quoted(e.holder) +
                   "'s claim";
          },
          [](const Cancelled& e) { return "tool " + quoted(e.tool) + " cancelled before completion"; },
          [](const Escalated& e) { return "escalated: " + e.reason; },
          [](const QuestionsPosed& e) { return std::to_string(e.questions.size()) + " question(s) posed to the user"; },
          [](const DispatchFailed& e) { return "tool " + quoted(e.tool) + " failed to dispatch: " + e.detail; },
      },
      v_);
}

}  // namespace corvane::core
