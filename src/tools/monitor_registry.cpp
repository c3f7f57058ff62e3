#include "tools/monitor_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace corvane::tools {

namespace {

constexpr std::string_view kTruncatedMark = " \xE2\x80\xA6 [line truncated]";

}  // namespace

// --- registry -----------------------------------------------------------------------------------------------

MonitorRegistry::MonitorRegistry(asio::any_io_executor runtime, std::shared_ptr<Clock> clock)
    : runtime_(std::move(runtime)), clock_(clock ? std::move(clock) : Clock::system()) {}

void MonitorRegistry::wire_sink(std::weak_ptr<SelfPromptSink> sink) {
  std::lock_guard lk(sink_mu_);
  if (sink_wired_) return;
  sink_ = std::move(sink);
  sink_wired_ = true;
}

std::shared_ptr<SelfPromptSink> MonitorRegistry::sink() const {
  std::lock_guard lk(sink_mu_);
  return sink_.lock();
}

std::expected<MonitorRegistration, std::string> MonitorRegistry::register_monitor(
    std::string_view session, std::string description, std::optional<std::filesystem::path> capture_path) {
  std::lock_guard lk(mu_);
  std::size_t running = 0;
  for (const auto& [id, entry] : monitors_)
    if (entry.session == session) ++running;
  if (running >= kMaxMonitorsPerSession)
    return std::unexpected(fmt::format("this session already has {} monitors; stop one with TaskStop first",
                                       kMaxMonitorsPerSession));
  MonitorRegistration reg;
  reg.id = "mon_" + std::to_string(next_id_.fetch_add(1));
  monitors_.emplace(reg.id, MonitorEntry{std::move(description), std::move(capture_path), clock_->now_steady(),
                                         CompactString(session), reg.stop, reg.finished});
  return reg;
}

void MonitorRegistry::unregister(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto it = monitors_.find(std::string(id)); it != monitors_.end()) monitors_.erase(it);
}

std::vector<async::CancellationToken> MonitorRegistry::stop_session(std::string_view session) {
  std::vector<async::CancellationToken> finished;
  std::lock_guard lk(mu_);
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (it->second.session != session) {
      ++it;
      continue;
    }
    it->second.stop.cancel();
    finished.push_back(it->second.finished);
    it = monitors_.erase(it);
  }
  return finished;
}

std::optional<MonitorEntry> MonitorRegistry::take_for_stop(std::string_view id, std::string_view session) {
  std::lock_guard lk(mu_);
  auto it = monitors_.find(std::string(id));
  if (it == monitors_.end() || it->second.session != session) return std::nullopt;
  MonitorEntry entry = std::move(it->second);
  monitors_.erase(it);
  return entry;
}

// --- feed ---------------------------------------------------------------------------------------------------

MonitorFeed::MonitorFeed(std::string id_, CompactString session_, std::string description_,
                         std::optional<std::filesystem::path> capture_path_)
    : description(std::move(description_)),
      capture_path(std::move(capture_path_)),
      id(std::move(id_)),
      session(std::move(session_)) {}

void MonitorFeed::push_event(std::string event) {
  pending.push_back(std::move(event));
  while (pending.size() > kMaxPendingEvents) {
    pending.pop_front();
    ++dropped_since_batch;
    ++dropped_total;
  }
}

MonitorFeed::BatchOutcome MonitorFeed::deliver_batch(const MonitorRegistry& registry) {
  if (pending.empty()) return BatchOutcome::Delivered;
  const std::shared_ptr<SelfPromptSink> sink = registry.sink();
  if (!sink) return BatchOutcome::Kept;

  const std::size_t n = std::min(pending.size(), kBatchEvents);
  std::string text = fmt::format("[monitor {} \xE2\x80\x94 {}]", id, description);
  if (dropped_since_batch > 0)
    text += fmt::format(
        "\n\xE2\x80\xA6 {} earlier lines dropped (events outran delivery \xE2\x80\x94 full transcript in the capture "
        "file) \xE2\x80\xA6",
        dropped_since_batch);
  for (std::size_t i = 0; i < n; ++i) {
    text += '\n';
    text += pending[i];
  }
  if (const std::size_t rest = pending.size() - n; rest > 0)
    text += fmt::format("\n(+{} more queued for the next batch)", rest);

  const SelfPromptResult delivered = sink->deliver(session.view(), events::WakeReason::MonitorEvent, std::move(text));
  if (delivered) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    dropped_since_batch = 0;
    return BatchOutcome::Delivered;
  }
  return delivered.error().message ? BatchOutcome::Kept : BatchOutcome::TargetGone;
}

// --- lines --------------------------------------------------------------------------------------------------

void LineSplitter::feed(std::string_view chunk, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    const std::size_t nl = chunk.find('\n', i);
    if (skipping_) {
      // The discarded tail of an over-long line ends at its line feed.
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      i = nl + 1;
      continue;
    }
    const std::size_t end = nl == std::string_view::npos ? chunk.size() : nl;
    const std::size_t room = kMaxLineBytes - buffer_.size();
    if (end - i >= room) {
      buffer_.append(chunk.substr(i, room));
      out.push_back(monitor::line_to_text(buffer_) + std::string(kTruncatedMark));
      buffer_.clear();
      skipping_ = true;
      i += room;
      continue;
    }
    buffer_.append(chunk.substr(i, end - i));
    if (nl == std::string_view::npos) return;
    out.push_back(monitor::line_to_text(buffer_));
    buffer_.clear();
    i = nl + 1;
  }
}

namespace monitor {

std::string line_to_text(std::string_view bytes) {
  if (bytes.ends_with('\r')) bytes.remove_suffix(1);
  return utf8::lossy(bytes);
}

}  // namespace monitor

}  // namespace corvane::tools
