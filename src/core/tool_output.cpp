#include "core/tool_output.h"

#include <utility>

namespace corvane::core {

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

}  // namespace corvane::core
