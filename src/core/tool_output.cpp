#include "core/tool_output.h"

#include <utility>

namespace corvane::core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string backquoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

}  // namespace

std::string display(const ToolControl& control) {
  return std::visit(
      Overload{
          [](const ToolControl::UnknownTool& c) { return c.name; },
          [](const ToolControl::InvalidArguments& c) {
            return "invalid arguments for " + backquoted(c.tool) + ": " + c.detail;
          },
          [](const ToolControl::PermissionDenied& c) {
            return "permission denied for " + backquoted(c.tool) + ": " + c.detail;
          },
          [](const ToolControl::ClaimDeferred& c) {
            return "write via " + backquoted(c.tool) + " to " + backquoted(c.path) + " deferred behind " +
                   backquoted(c.holder) + "'s claim";
          },
          [](const ToolControl::Cancelled& c) { return c.tool; },
          [](const ToolControl::Escalate& c) { return c.summary; },
          [](const ToolControl::AskUser& c) {
            std::string out;
            for (const auto& q : c.questions) {
              if (!out.empty()) out += '\n';
              out += q.prompt;
            }
            return out;
          },
      },
      control.outcome);
}

ToolOutput ToolOutput::inline_text(std::string text) {
  ToolOutput out;
  out.body.value = ToolBody::Inline{std::move(text)};
  return out;
}

ToolOutput ToolOutput::failed(std::string message) {
  ToolOutput out;
  out.failure_reason = message;
  out.body.value = ToolBody::Inline{std::move(message)};
  return out;
}

ToolOutput ToolOutput::control(ToolControl control) {
  ToolOutput out;
  out.body.value = std::move(control);
  return out;
}

}  // namespace corvane::core
