#include "events/actor_id.h"

namespace corvane::events::actor_id {

std::optional<std::pair<std::string_view, Uuid>> split_uuid_suffix(std::string_view text) {
  constexpr std::size_t kUuidText = 36;
  if (text.size() <= kUuidText) return std::nullopt;
  const std::size_t dash = text.size() - kUuidText - 1;
  if (text[dash] != '-') return std::nullopt;
  // A 36-byte text can only be the hyphenated form, so no other form slips through here.
  auto id = Uuid::parse(text.substr(dash + 1));
  if (!id) return std::nullopt;
  return std::pair{text.substr(0, dash), *id};
}

}  // namespace corvane::events::actor_id
