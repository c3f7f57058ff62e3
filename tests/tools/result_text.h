#pragma once
// One line for a tool call's result, for tests that compare results as text: "ok: <text>",
// "failed: <text>" (the failure text must equal the body) or "error: <ToolError message>".
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/tool_set.h"

namespace corvane::tools::result_texts {

inline std::string result_text(const core::ToolResult& r) {
  if (!r) return "error: " + r.error().message();
  const std::string& text = std::get<core::ToolBody::Inline>(r->body.value).text;
  if (r->is_failure()) {
    EXPECT_EQ(r->failure_reason, text);
  }
  return (r->is_failure() ? "failed: " : "ok: ") + text;
}

}  // namespace corvane::tools::result_texts
