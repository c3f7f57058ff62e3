#pragma once
// The decoder of the xAI plan's user read, shared by the plan usage read, the billing reader and the
// tools that look at the account: one copy of its rules.
#include <string_view>

#include "base/json/decode_error.h"
#include "settings/plans/plan_usage_forms.h"

namespace corvane::settings::xai_usage {

// One whole RawXaiUser from `body` (object or array form, 128 levels of nesting, only white space after
// the value). Unknown members are skipped in place; a member named twice, a non-text value or any other
// fault is the JSON reader's failure, placed at its line and column.
json::Result<plan_usage_forms::RawXaiUser> parse_user_json(std::string_view body);

}  // namespace corvane::settings::xai_usage
