#include "core/tool_output.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(ToolOutput, FailedOutputCarriesItsMessageAsBodyAndReason) {
  const auto out = ToolOutput::failed("no such file");
  ASSERT_TRUE(out.is_failure());
  EXPECT_EQ(*out.failure_reason, "no such file");
  EXPECT_EQ(std::get<ToolBody::Inline>(out.body.value).text, "no such file");
  EXPECT_FALSE(ToolOutput::inline_text("ok").is_failure());
}

}  // namespace
}  // namespace corvane::core
