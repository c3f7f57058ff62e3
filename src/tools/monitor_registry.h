#pragma once
// What the Monitor's watches share with TaskStop and the session-end sweep:
//   - MonitorRegistry: the process's running monitors ("mon_<n>", numbered process-wide from 0; at most
//     kMaxMonitorsPerSession running per session), each with its `stop` and `finished` tokens, and the
//     set-once slot of the delivery capability;
//   - MonitorFeed: one watch's queue of events (the newest kMaxPendingEvents kept) and its batches, each
//     delivered as one self-prompt that wakes the session;
//   - LineSplitter: a byte stream cut into event lines, an over-long line cut at kMaxLineBytes;
//   - SelfPromptSink: the delivery capability, implemented by the coordinator registry.
//
//   auto reg = registry->register_monitor(session, "build watch", capture);   // or the refusal text
//   MonitorFeed feed(reg->id, session, "build watch", capture);
//   splitter.feed(chunk, lines); for (auto& l : lines) feed.push_event(std::move(l));
//   switch (feed.deliver_batch(*registry)) { ... }                            // on the watch's tick
//
// The registry's mutex is never held across a wait, and tokens are cancelled under it only where a whole
// session's monitors are swept.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/cancellation.h"
#include "base/clock.h"
#include "base/compact_string.h"
#include "events/agent_role.h"

namespace corvane::tools {

inline constexpr std::size_t kMaxMonitorsPerSession = 16;
// Events a feed keeps queued; older ones are evicted and counted.
inline constexpr std::size_t kMaxPendingEvents = 2000;
// Events one batch carries.
inline constexpr std::size_t kBatchEvents = 100;
// A line reaching this many bytes is cut here and the rest of it dropped.
inline constexpr std::size_t kMaxLineBytes = 4096;
// How long and how often a closing notice is offered to a session that refuses it for the moment.
inline constexpr std::chrono::seconds kNoticeDeadline{1800};
inline constexpr std::chrono::seconds kNoticeRetry{30};

// Why a self-prompt was not delivered: without a message the target will never accept one (no standing
// session under that handle); with one, a passing condition (shutting down, frozen awaiting a ruling).
struct SelfPromptRefusal {
  std::optional<std::string> message;
  friend bool operator==(const SelfPromptRefusal&, const SelfPromptRefusal&) = default;
};
using SelfPromptResult = std::expected<void, SelfPromptRefusal>;

class SelfPromptSink {
 public:
  virtual ~SelfPromptSink() = default;
  // Hands `text` to the session known by the handle `session` as a self-prompt that wakes it. Any thread.
  virtual SelfPromptResult deliver(std::string_view session, events::WakeReason reason, std::string text) = 0;
};

struct MonitorEntry {
  std::string description;
  std::optional<std::filesystem::path> capture_path;
  Clock::steady_time started;
  CompactString session;
  async::CancellationToken stop;      // cancelled by TaskStop and the session sweep
  async::CancellationToken finished;  // cancelled by the watch when it has ended
};

struct MonitorRegistration {
  std::string id;  // "mon_<n>"
  async::CancellationToken stop;
  async::CancellationToken finished;
};

class MonitorRegistry {
 public:
  // `runtime`: where watches are spawned. `clock` times the entries.
  explicit MonitorRegistry(asio::any_io_executor runtime, std::shared_ptr<Clock> clock = Clock::system());
  MonitorRegistry(const MonitorRegistry&) = delete;
  MonitorRegistry& operator=(const MonitorRegistry&) = delete;

  const asio::any_io_executor& runtime() const { return runtime_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Fills the sink slot; only the first wiring counts.
  void wire_sink(std::weak_ptr<SelfPromptSink> sink);
  // The sink, for one delivery; null while none is wired or once it is gone.
  std::shared_ptr<SelfPromptSink> sink() const;

  // A new entry under the next id, with fresh tokens; the refusal text "this session already has 16
  // monitors; stop one with TaskStop first" when `session` runs kMaxMonitorsPerSession (no id is taken).
  std::expected<MonitorRegistration, std::string> register_monitor(std::string_view session,
                                                                    std::string description,
                                                                    std::optional<std::filesystem::path> capture_path);
  // Removes the entry, if there is one.
  void unregister(std::string_view id);
  // Every monitor of `session`: its `stop` cancelled, its entry removed; their `finished` tokens.
  std::vector<async::CancellationToken> stop_session(std::string_view session);
  // TaskStop's lookup: removes and returns the entry under `id` when it belongs to `session`; an entry
  // of another session counts as absent and is left alone.
  std::optional<MonitorEntry> take_for_stop(std::string_view id, std::string_view session);

 private:
  const asio::any_io_executor runtime_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex sink_mu_;
  std::weak_ptr<SelfPromptSink> sink_;
  bool sink_wired_ = false;
  std::mutex mu_;
  std::unordered_map<std::string, MonitorEntry> monitors_;
  std::atomic<std::uint64_t> next_id_{0};
};

// One watch's event queue, owned by its watch loop.
struct MonitorFeed {
  enum class BatchOutcome { Delivered, Kept, TargetGone };

  MonitorFeed(std::string id, CompactString session, std::string description,
              std::optional<std::filesystem::path> capture_path);

  // Queues an event; past kMaxPendingEvents the oldest goes, counted in both counters.
  void push_event(std::string event);
  // At most one batch of the oldest kBatchEvents queued events, delivered through the registry's sink:
  //   "[monitor <id> — <description>]", "\n… <n> earlier lines dropped (…) …" when events were evicted
  //   since the last delivered batch, "\n<event>" each, "\n(+<r> more queued for the next batch)".
  // Delivered (also for an empty queue): the batch leaves the queue. Kept: nothing is wired, the sink is
  // gone, or it refused with a message; the events wait. TargetGone: refused without a message.
  BatchOutcome deliver_batch(const MonitorRegistry& registry);
  // The watch's closing notice (monitor::final_notice_text with `final_text`, the drop count and the first
  // pending events), delivered as one self-prompt; the pending queue is emptied once the text is built.
  // No sink wired or the sink gone: given up silently; delivered, or refused without a message: done;
  // refused with a message: tried again every kNoticeRetry on the registry's clock until kNoticeDeadline
  // after the text was built, then dropped with a trace record. Never fails; a cancellation of the
  // awaiting coroutine abandons it. The feed must outlive the await.
  asio::awaitable<void> deliver_final_notice(std::shared_ptr<const MonitorRegistry> registry, std::string final_text);

  std::string description;
  std::deque<std::string> pending;
  std::optional<std::filesystem::path> capture_path;
  std::string id;
  CompactString session;
  std::uint64_t dropped_since_batch = 0;
  std::uint64_t dropped_total = 0;
};

// Cuts a byte stream into lines at line feeds. A line of up to kMaxLineBytes - 1 bytes passes whole;
// one that reaches kMaxLineBytes yields those bytes with " … [line truncated]", and the rest of it, up to
// the next line feed, is dropped.
class LineSplitter {
 public:
  // Consumes `chunk`; each line it completes is appended to `out` as text (line_to_text).
  void feed(std::string_view chunk, std::vector<std::string>& out);
  // The bytes of the line being assembled (the watch flushes them when the stream ends).
  const std::string& buffer() const { return buffer_; }
  std::string take_buffer() { return std::exchange(buffer_, std::string()); }
  bool skipping() const { return skipping_; }

 private:
  std::string buffer_;
  bool skipping_ = false;
};

namespace monitor {

// One trailing carriage return removed, then the bytes decoded as UTF-8 (U+FFFD for invalid sequences).
std::string line_to_text(std::string_view bytes);

}  // namespace monitor

}  // namespace corvane::tools
