#pragma once
// The memory summary block: the digest a session keeps for long-term memory travels inside logged texts (a
// subagent's report, an Agent tool result) between "<memory_summary>" and "</memory_summary>". The agent
// core writes and reads it; the memory projector reads it back out of logged tool results, so it lives
// beside the events that carry it.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::events::memory_summary {

// The text between the first "<memory_summary>" and the first "</memory_summary>" after it (tags matched
// ignoring ASCII case), in its own case, trimmed of white space; none when either tag is missing.
std::optional<std::string> extract(std::string_view text);

}  // namespace corvane::events::memory_summary
