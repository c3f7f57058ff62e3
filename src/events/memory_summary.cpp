#include "events/memory_summary.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace corvane::events::memory_summary {

std::optional<std::string> extract(std::string_view text) {
  static constexpr std::string_view kOpen = "<memory_summary>";
  static constexpr std::string_view kClose = "</memory_summary>";
  // ASCII lowering keeps every byte where it was, so positions found in the copy hold in the original.
  const std::string lowered = ascii::to_lower(text);
  const auto open = lowered.find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  const auto body = open + kOpen.size();
  const auto close = lowered.find(kClose, body);
  if (close == std::string::npos) return std::nullopt;
  return std::string(utf8::trim_white_space(text.substr(body, close - body)));
}

}  // namespace corvane::events::memory_summary
