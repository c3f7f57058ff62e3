#include "settings/plans/xai_usage.h"

#include "base/json/codec.h"

namespace corvane::settings::xai_usage {

json::Result<plan_usage_forms::RawXaiUser> parse_user_json(std::string_view body) {
  return json::from_json<plan_usage_forms::RawXaiUser>(body);
}

}  // namespace corvane::settings::xai_usage
