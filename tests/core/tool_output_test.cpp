#include "core/tool_output.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(ToolControlDisplay, FixedTextsQuoteToolNamesAndPaths) {
  struct Case {
    ToolControl control;
    std::string_view text;
  };
  const Case cases[] = {
      {{ToolControl::InvalidArguments{"Read", "missing `path`"}}, "invalid arguments for `Read`: missing `path`"},
      {{ToolControl::PermissionDenied{"Bash", "denied by rule"}}, "permission denied for `Bash`: denied by rule"},
      {{ToolControl::ClaimDeferred{"Edit", "src/a.cpp", "leader-1"}},
       "write via `Edit` to `src/a.cpp` deferred behind `leader-1`'s claim"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.control), c.text);
}

TEST(ToolOutput, FailedOutputCarriesItsMessageAsBodyAndReason) {
  const auto out = ToolOutput::failed("no such file");
  ASSERT_TRUE(out.is_failure());
  EXPECT_EQ(*out.failure_reason, "no such file");
  EXPECT_EQ(std::get<ToolBody::Inline>(out.body.value).text, "no such file");
  EXPECT_FALSE(ToolOutput::inline_text("ok").is_failure());
}

}  // namespace
}  // namespace corvane::core
