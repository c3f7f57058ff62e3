#pragma once
// Following a log as it grows: every committed event from a start seq onward, in ascending order, read
// in windows of at most 32 seqs through a read-only connection of the subscription's own; once caught up
// it sleeps on the writer's head-seq watch (no polling) until the next commit, and it ends, without an
// error, once it has delivered everything a finished writer committed.
//
//   auto sub = handle.subscribe(1, /*compaction_skip=*/true);
//   for (;;) {
//     auto next = co_await sub.next();
//     if (!next) break;                 // cancelled while waiting: nothing was consumed
//     if (!*next) break;                // end of stream
//     if (!**next) { ... (*next)->error() ... }   // the error item, always the last one
//     use((*next)->value());
//   }
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async/error.h"
#include "base/async/watch.h"
#include "events/event_log_error.h"
#include "events/reader.h"

namespace corvane::events {

class WriterHandle;

// A log with this many started subscriptions in the process gets a warning (each holds a connection
// and a file descriptor).
inline constexpr std::uint64_t SUBSCRIBER_WARN_THRESHOLD = 100;
// The most seqs one window read covers.
inline constexpr std::int64_t SUBSCRIBE_BATCH = 32;
// The most consecutive windows one trip to the blocking pool reads for a stream behind the head.
inline constexpr std::size_t SUBSCRIBE_AHEAD = 16;

// Subscriptions of this process that have started (received a first request) and have neither ended nor
// been discarded, across all logs.
std::uint64_t active_subscribers();

// One item of a stream: a record, or the error that ends it.
using SubscriptionItem = std::expected<EventRecord, EventLogError>;

// The position logic of a subscription, free of I/O: which window of seqs to read next, and what each
// row of a window yields. The stream drives it; it is public so that its schedule can be checked
// against a real log without a runtime.
class SubscriptionCursor {
 public:
  struct Window {
    std::int64_t from;
    std::int64_t to;
    friend bool operator==(const Window&, const Window&) = default;
  };

  // `start` below 1 starts at 1. With `compaction_skip` clear, a missing seq ends the stream with
  // CompactionGap; with it set, missing seqs are passed over.
  SubscriptionCursor(std::int64_t start, bool compaction_skip);

  // `head` was just read from the watch. The window to read, or none: wait for a head above cursor().
  std::optional<Window> after_refresh(std::int64_t head);
  // Where the caller puts the outcomes of the window just planned (emptied by each plan).
  std::vector<RowOutcome>& rows() { return rows_; }
  // The next item of the current window: a record (the cursor moves to it), or the error that ends the
  // stream (a row's own error, or a gap). None when the window is used up.
  std::optional<SubscriptionItem> take();
  // After take() gave none: `head` is the watch's current value. The next window, or none (wait).
  std::optional<Window> after_window(std::int64_t head);

  // The seq of the last record taken; start - 1 before the first.
  std::int64_t cursor() const { return cursor_; }
  // The last seq the stream is done with: at least cursor(), and, when skipping, the end of a used-up
  // window whose last seqs were missing. A head above it means there is more to read.
  std::int64_t read_through() const { return read_through_; }
  bool ended() const { return ended_; }

 private:
  std::optional<Window> plan();

  bool skip_;
  bool ended_ = false;
  std::int64_t cursor_;
  std::int64_t read_through_;
  std::int64_t head_ = 0;
  std::int64_t next_from_ = 0;
  std::int64_t window_end_ = 0;
  std::vector<RowOutcome> rows_;
  std::size_t pos_ = 0;
};

// What next() gives: an item; end of stream (none); or `cancelled` when the caller's cancellation
// fired while it waited for a commit (nothing was consumed, and the subscription can be asked again).
using SubscriptionNext = std::expected<std::optional<SubscriptionItem>, async::AsyncError>;

class EventSubscription {
 public:
  // Copies the path and takes its own head receiver. Opens nothing and counts nothing until the first
  // next(); cannot fail.
  EventSubscription(std::filesystem::path log_path, async::WatchReceiver<std::int64_t> head, std::int64_t from,
                    bool compaction_skip);
  // Discarding closes the connection, releases the receiver and, if started, uncounts the subscriber. A
  // next() of it that is suspended keeps what it needs until its frame ends (it completes, or is
  // destroyed with its task).
  ~EventSubscription();
  EventSubscription(EventSubscription&&) noexcept;
  EventSubscription& operator=(EventSubscription&&) noexcept;
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // The next item. Reads run on the blocking pool of the caller's io_context (never on its I/O thread),
  // and the caller resumes on its own executor. A stream behind the head reads up to SUBSCRIBE_AHEAD
  // windows per trip there; each window is still delivered whole before the next, with a turn for the
  // executor's other tasks between them. One next() at a time.
  asio::awaitable<SubscriptionNext> next();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::events
