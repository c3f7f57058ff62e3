#include "tools/monitor_notice.h"

#include <algorithm>

#include <fmt/format.h>

#include <vector>

#include "base/async/sleep.h"
#include "base/log/log.h"
#include "tools/monitor_registry.h"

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

namespace corvane::tools {

asio::awaitable<void> MonitorFeed::deliver_final_notice(std::shared_ptr<const MonitorRegistry> registry,
                                                        std::string final_text) {
  std::vector<std::string> undelivered(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  pending.clear();
  const std::string path = capture_path ? capture_path->string() : std::string();
  monitor::FinalNotice notice;
  notice.monitor_id = id;
  notice.description = description;
  notice.final_text = final_text;
  notice.dropped = dropped_since_batch;
  if (capture_path) notice.capture_path = path;
  notice.pending = undelivered;
  const std::string text = monitor::final_notice_text(notice);
  undelivered.clear();

  const std::shared_ptr<Clock> clock = registry->clock();
  const Clock::steady_time deadline = clock->now_steady() + kNoticeDeadline;
  for (;;) {
    const std::shared_ptr<SelfPromptSink> sink = registry->sink();
    if (!sink) co_return;
    const SelfPromptResult delivered = sink->deliver(session.view(), events::WakeReason::MonitorEvent, text);
    if (delivered || !delivered.error().message) co_return;
    if (clock->now_steady() >= deadline) {
      log::trace("corvane_tools::monitor", "dropping a monitor's final notice: session unavailable for 30m",
                 {{"monitor", id}, {"session", session.view()}});
      co_return;
    }
    auto pause = async::sleep_for(clock, kNoticeRetry);
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace corvane::tools
