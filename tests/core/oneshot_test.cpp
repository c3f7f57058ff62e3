// The texts a one-shot run ends with, which the consolidators pass on as an abort reason.
#include "core/oneshot.h"

#include <gtest/gtest.h>

#include "core/run_texts.h"
#include "settings/endpoint_kind.h"

namespace corvane_oneshot_test {

using namespace corvane;
using core::OneShotError;
using router::RouterError;

TEST(OneShotError, EveryVariantsText) {
  struct Case {
    OneShotError error;
    const char* text;
  };
  const Case cases[] = {
      {OneShotError::ModelCall{RouterError::ConfigError{"no key"}}, "configuration error: no key"},
      {OneShotError::ModelCall{RouterError::Network{"connect: refused"}}, "network error: connect: refused"},
      {OneShotError::NoSubmitCall{"submit_draft"}, "the model ended its turn without calling `submit_draft`"},
      {OneShotError::ProviderFault{"bad"}, "provider fault: bad"},
      {OneShotError::empty_tool_calls(3),
       "provider fault: the model ended 3 turns declaring tool calls but streaming none "
       "(finish_reason=tool_calls with an empty tool-call set)"},
      {OneShotError::SubmissionsRefused{"submit", 5, "duplicate"},
       "`submit` refused 5 submissions and none were committable; the last: duplicate"},
      {OneShotError::SafetyAbort{"x"}, "aborted on safety: x"},
      {OneShotError::safety_abort("3 consecutive", "writes outside the scope"),
       "aborted on safety: 3 consecutive safety-classifier blocks in this one-shot; the last was: writes outside the "
       "scope"},
      {OneShotError::LeaseLost{"claim expired"}, "lease lost: claim expired"},
      {OneShotError::MissingAuthority{"AskUserQuestion", "2 question(s) posed"},
       "`AskUserQuestion` requires an authority a background one-shot does not have: 2 question(s) posed"},
      {OneShotError::Cancelled{}, "cancelled"},
      {OneShotError::TurnLimit{"SubmitPreDrafts", 128}, "no accepted `SubmitPreDrafts` call within 128 model turns"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(OneShotError, TheFifthRefusalEndsTheRun) {
  std::uint32_t count = 0;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(core::oneshot::count_refusal(count, "submit", "r" + std::to_string(i)), std::nullopt);
  auto fifth = core::oneshot::count_refusal(count, "submit", "duplicate");
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(*fifth, OneShotError(OneShotError::SubmissionsRefused{"submit", 5, "duplicate"}));
  EXPECT_EQ(count, 5u);
}

TEST(OneShotError, SafetyAbortComposesTheCountersDetail) {
  std::uint32_t consecutive = 0, total = 0;
  std::optional<std::string> detail;
  for (int i = 0; i < 3 && !detail; ++i) detail = core::run::count_safety_block(consecutive, total);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(OneShotError::safety_abort(*detail, "r").message(),
            "aborted on safety: 3 consecutive safety-classifier blocks in this one-shot; the last was: r");
}

}  // namespace corvane_oneshot_test
