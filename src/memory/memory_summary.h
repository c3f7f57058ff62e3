#pragma once
// The final pass's summary of what long-term memory already holds for a project: the project's own and the
// "user" scope's active long entries, rules left out.
//
//   fact: 12 rows
//   procedural: 3 rows
//
//   recent_samples:
//   - id=41 category=fact scope=user content=<the whole content>
//
// One line per category in the order the grouped count yields them, a blank line, "recent_samples:", then
// at most RECENT_SAMPLE_COUNT entries, newest event_ts first. With nothing to show the text is exactly
// "\nrecent_samples:\n".
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "memory/memory_error.h"

namespace corvane::memory {

class MemoryStore;

inline constexpr std::size_t RECENT_SAMPLE_COUNT = 5;

namespace final_pass {

// Under the writer lock, without a transaction. A failing read answers that failure and no text.
std::expected<std::string, MemoryError> load_memory_summary(MemoryStore& store, std::string_view project_scope);

}  // namespace final_pass
}  // namespace corvane::memory
