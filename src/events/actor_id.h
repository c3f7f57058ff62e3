#pragma once
// Actor ids that end in a UUID ("impl-2-0189abcd-...") split back into their prefix and the UUID.
#include <optional>
#include <string_view>
#include <utility>

#include "base/uuid.h"

namespace corvane::events::actor_id {

// The text before the UUID's dash (a view into `text`) and the UUID, when `text` ends in "-" followed by a
// hyphenated UUID in either case; nothing otherwise. The prefix may be empty.
std::optional<std::pair<std::string_view, Uuid>> split_uuid_suffix(std::string_view text);

}  // namespace corvane::events::actor_id
