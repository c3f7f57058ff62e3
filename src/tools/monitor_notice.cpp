#include "tools/monitor_notice.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::tools::monitor {

std::string final_notice_text(const FinalNotice& notice) {
  std::string out =
      fmt::format("[monitor {} \u2014 {}] {}", notice.monitor_id, notice.description, notice.final_text);
  if (notice.dropped > 0) out += fmt::format(" ({} lines were dropped as events outran delivery)", notice.dropped);
  out += " \u2014 ";
  if (notice.capture_path) {
    out += "Full transcript: ";
    out += *notice.capture_path;
  } else {
    out += "No transcript file (no offload store wired).";
  }
  const std::size_t shown = std::min(notice.pending.size(), kNoticePendingLines);
  for (std::size_t i = 0; i < shown; ++i) {
    out += '\n';
    out += notice.pending[i];
  }
  if (notice.pending.size() > shown) {
    out += fmt::format("\n(+{} more undelivered lines \u2014 see the transcript file)", notice.pending.size() - shown);
  }
  return out;
}

}  // namespace corvane::tools::monitor
