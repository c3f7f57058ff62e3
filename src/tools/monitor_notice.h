#pragma once
// The closing notice of a Monitor, as its session reads it when the watch ends. The feed that composes it
// empties its pending queue afterwards and delivers it as a self-prompt; a notice that cannot be
// delivered within its deadline is dropped with a trace-level log record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::tools::monitor {

// At most this many undelivered events are carried in the notice; the rest are only counted.
inline constexpr std::size_t kNoticePendingLines = 100;

struct FinalNotice {
  std::string_view monitor_id;   // "mon_<n>"
  std::string_view description;  // the monitor's own description
  std::string_view final_text;   // how the watch ended
  std::uint64_t dropped = 0;     // lines dropped since the last delivered batch
  std::optional<std::string_view> capture_path;  // the transcript file, when one was created
  std::span<const std::string> pending;          // events not delivered yet, oldest first
};

// "[monitor <id> — <description>] <final text>", then " (<n> lines were dropped as events outran
// delivery)" when any were, then " — Full transcript: <path>" or " — No transcript file (no offload
// store wired).", then a line feed and each of the first kNoticePendingLines pending events, then
// "\n(+<r> more undelivered lines — see the transcript file)" for the r left over.
std::string final_notice_text(const FinalNotice& notice);

}  // namespace corvane::tools::monitor
