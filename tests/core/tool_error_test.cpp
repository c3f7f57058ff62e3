#include "core/tool_error.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(ToolError, EveryKindHasItsText) {
  events::UserQuestion q;
  struct Case {
    ToolError error;
    std::string_view text;
  };
  const Case cases[] = {
      {ToolError::UnknownTool{"Frobnicate"}, "unknown tool: Frobnicate"},
      {ToolError::InvalidArguments{"Read", "missing required string `file_path`"},
       "invalid arguments for `Read`: missing required string `file_path`"},
      {ToolError::PermissionDenied{"Bash", "rule says no"}, "permission denied for `Bash`: rule says no"},
      {ToolError::ClaimDeferred{"Edit", "src/a.cpp", "leader-1"},
       "write via `Edit` to `src/a.cpp` deferred behind `leader-1`'s claim"},
      {ToolError::Cancelled{"Agent", "0190a4f2-0000-7000-8000-000000000000"}, "tool `Agent` cancelled before completion"},
      {ToolError::Escalated{"needs a decision"}, "escalated: needs a decision"},
      {ToolError::QuestionsPosed{{q, q, q}}, "3 question(s) posed to the user"},
      {ToolError::DispatchFailed{"Monitor", "no runtime"}, "tool `Monitor` failed to dispatch: no runtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace corvane::core
