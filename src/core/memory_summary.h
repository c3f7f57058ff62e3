#pragma once
// The memory summary block, "<memory_summary>" and "</memory_summary>" around the summary a session
// recorded for long-term memory, and the notice a parent receives when one of its subagents ends.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "events/bus_message.h"
#include "events/memory_summary.h"

namespace corvane::core {
struct ChildReport;
}

namespace corvane::core::memory_summary {

// "<memory_summary>\n<text>\n</memory_summary>".
std::string wrap_block(std::string_view text);

// The block's text, trimmed (events/memory_summary.h).
using events::memory_summary::extract;

// "It returned no artifacts." or "Artifacts returned (N):" and one numbered line per artifact.
std::string artifacts_text(std::span<const events::ArtifactRef> artifacts);

// "Your subagent `<handle>` (task <uuid>) <status words><tail>", a line feed, the artifact lines (completed)
// or "It stopped before producing a final answer.", then the memory summary block after a blank line
// when the report carries a summary.
std::string subagent_notice(std::string_view handle, const ChildReport& report);

}  // namespace corvane::core::memory_summary
