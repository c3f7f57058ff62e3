#include "events/subscription.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "base/async/runtime.h"
#include "base/async/yield.h"
#include "base/log/log.h"
#include "events/writer_handle.h"

namespace corvane::events {

namespace {

constexpr std::string_view kTarget = "corvane_events::subscribe";
constexpr std::int64_t kMaxSeq = std::numeric_limits<std::int64_t>::max();

std::atomic<std::uint64_t> g_active_subscribers{0};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > kMaxSeq - b ? kMaxSeq : a + b; }

void count_subscriber() {
  std::uint64_t now = g_active_subscribers.fetch_add(1) + 1;
  if (now == SUBSCRIBER_WARN_THRESHOLD && log::enabled(log::Level::warn, kTarget)) {
    log::warn(kTarget,
              "active subscriber count crossed warn threshold; each subscriber holds an RO SQLite connection + 1 "
              "file descriptor \u2014 investigate caller fan-out before further growth approaches OS ulimit",
              {{"active", now}, {"threshold", SUBSCRIBER_WARN_THRESHOLD}});
  }
}

}  // namespace

std::uint64_t active_subscribers() { return g_active_subscribers.load(); }

// ---- SubscriptionCursor ----

SubscriptionCursor::SubscriptionCursor(std::int64_t start, bool compaction_skip)
    : skip_(compaction_skip), cursor_(std::max<std::int64_t>(start, 1) - 1), read_through_(cursor_) {
  rows_.reserve(SUBSCRIBE_BATCH);
}

std::optional<SubscriptionCursor::Window> SubscriptionCursor::plan() {
  window_end_ = std::min(head_, saturating_add(next_from_, SUBSCRIBE_BATCH - 1));
  rows_.clear();
  pos_ = 0;
  return Window{next_from_, window_end_};
}

std::optional<SubscriptionCursor::Window> SubscriptionCursor::after_refresh(std::int64_t head) {
  if (ended_) return std::nullopt;
  head_ = head;
  if (head_ <= read_through_) return std::nullopt;
  next_from_ = read_through_ + 1;
  return plan();
}

std::optional<SubscriptionItem> SubscriptionCursor::take() {
  if (ended_) return std::nullopt;
  if (pos_ < rows_.size()) {
    RowOutcome& row = rows_[pos_++];
    if (!row) {
      ended_ = true;
      return std::unexpected(std::move(row).error());
    }
    if (!skip_ && row->seq > cursor_ + 1) {
      ended_ = true;
      return std::unexpected(EventLogError::CompactionGap{cursor_ + 1, row->seq - 1});
    }
    cursor_ = row->seq;
    return std::move(*row);
  }
  // A window that ends short of its last seq has lost rows at its end.
  if (!skip_ && cursor_ < window_end_) {
    ended_ = true;
    return std::unexpected(EventLogError::CompactionGap{cursor_ + 1, window_end_});
  }
  // Skipping, the missing end is passed over for good: reading it again would find it missing again.
  read_through_ = std::max(read_through_, window_end_);
  return std::nullopt;
}

std::optional<SubscriptionCursor::Window> SubscriptionCursor::after_window(std::int64_t head) {
  if (ended_) return std::nullopt;
  rows_.clear();
  pos_ = 0;
  next_from_ = saturating_add(window_end_, 1);
  head_ = std::max(head_, head);
  if (next_from_ > head_) return std::nullopt;
  return plan();
}

// ---- EventSubscription ----

struct EventSubscription::State {
  enum class Phase { created, refresh, read, deliver, wait, done };

  std::filesystem::path path;
  std::optional<async::WatchReceiver<std::int64_t>> head;
  SubscriptionCursor cursor;
  Phase phase = Phase::created;
  SubscriptionCursor::Window window{0, 0};
  std::optional<EventReader> reader;
  // Windows read in the last trip to the blocking pool and not yet handed to the cursor, oldest first.
  struct Read {
    SubscriptionCursor::Window window{0, 0};
    std::vector<RowOutcome> rows;
    std::optional<EventLogError> failed;  // the statement failed: the stream ends here
  };
  std::deque<Read> ahead;
  bool counted = false;

  State(std::filesystem::path p, async::WatchReceiver<std::int64_t> rx, std::int64_t from, bool skip)
      : path(std::move(p)), head(std::move(rx)), cursor(from, skip) {}
  ~State() { finish(); }

  // Ending, whatever the cause: the rows, the connection, the count and the receiver go.
  void finish() {
    phase = Phase::done;
    cursor.rows().clear();
    cursor.rows().shrink_to_fit();
    ahead.clear();
    reader.reset();
    head.reset();
    if (counted) {
      counted = false;
      g_active_subscribers.fetch_sub(1);
    }
  }

  // The watch's current value, without marking it seen.
  std::int64_t peek_head() const {
    auto copy = *head;
    return copy.get().value;
  }
};

namespace {

using State = EventSubscription::State;
using Window = SubscriptionCursor::Window;

// The blocking jobs are built here, in plain functions, not inside the coroutine: g++ 12 mishandles a
// job lambda made in a coroutine from its by-value parameters. Each job holds the state it works on, so
// nothing it touches can go while it runs.
asio::awaitable<std::expected<EventReader, EventLogError>> open_reader_blocking(std::shared_ptr<State> st) {
  return async::run_blocking([st = std::move(st)] { return EventReader::open(st->path); });
}

// `first`, then the windows of SUBSCRIBE_BATCH seqs that follow it up to `head`, as the cursor will plan
// them while the head stays there. Only the last one can end early (at the head); if the head has moved
// on by the time the cursor reaches it, the cursor plans a longer window and this one is dropped unused.
std::vector<Window> windows_from(Window first, std::int64_t head) {
  std::vector<Window> plan{first};
  plan.reserve(SUBSCRIBE_AHEAD);
  while (plan.size() < SUBSCRIBE_AHEAD && plan.back().to < head) {
    const std::int64_t from = saturating_add(plan.back().to, 1);
    plan.push_back(Window{from, std::min(head, saturating_add(from, SUBSCRIBE_BATCH - 1))});
  }
  return plan;
}

// Reads the planned windows into st->ahead, stopping after one whose statement fails. The stream's frame
// waits for this job, so nothing else touches the state meanwhile.
asio::awaitable<void> read_windows_blocking(std::shared_ptr<State> st, std::vector<Window> plan) {
  return async::run_blocking([st = std::move(st), plan = std::move(plan)] {
    for (const Window& w : plan) {
      State::Read& r = st->ahead.emplace_back();
      r.window = w;
      r.rows.reserve(static_cast<std::size_t>(w.to - w.from + 1));
      auto done = st->reader->read_between_outcomes(w.from, w.to, r.rows);
      if (!done) {
        r.failed.emplace(std::move(done).error());
        return;
      }
    }
  });
}

SubscriptionNext item(SubscriptionItem i) { return std::optional<SubscriptionItem>(std::move(i)); }
SubscriptionNext end_of_stream() { return std::optional<SubscriptionItem>(); }

// The stream's work for one request. Holds the state by ownership, so the subscription may be discarded
// while this frame is suspended.
asio::awaitable<SubscriptionNext> next_item(std::shared_ptr<State> st) {
  if (st->phase == State::Phase::done) co_return end_of_stream();
  if (st->phase == State::Phase::created) {
    st->counted = true;
    count_subscriber();
    auto open = open_reader_blocking(st);
    auto reader = co_await std::move(open);
    if (!reader) {
      st->finish();
      co_return item(std::unexpected(std::move(reader).error()));
    }
    st->reader.emplace(std::move(*reader));
    st->phase = State::Phase::refresh;
  }
  for (;;) {
    switch (st->phase) {
      case State::Phase::refresh: {
        auto window = st->cursor.after_refresh(st->head->get().value);
        if (window) {
          st->window = *window;
          st->phase = State::Phase::read;
        } else {
          st->phase = State::Phase::wait;
        }
        break;
      }
      case State::Phase::read: {
        // A subscriber catching up on a long log lets the executor's other tasks run between windows:
        // through the trip to the blocking pool and back, or, for a window read in an earlier trip, a
        // turn of its own. One trip per window would cost more than the reads themselves.
        if (!st->ahead.empty() && st->ahead.front().window == st->window) {
          auto turn = async::yield_turn();
          co_await std::move(turn);
        } else {
          st->ahead.clear();
          auto read = read_windows_blocking(st, windows_from(st->window, st->peek_head()));
          co_await std::move(read);
        }
        State::Read& got = st->ahead.front();
        if (got.failed) {
          EventLogError error = std::move(*got.failed);
          st->finish();
          co_return item(std::unexpected(std::move(error)));
        }
        std::swap(st->cursor.rows(), got.rows);
        st->ahead.pop_front();
        st->phase = State::Phase::deliver;
        break;
      }
      case State::Phase::deliver: {
        if (auto next = st->cursor.take()) {
          if (!*next) st->finish();
          co_return item(std::move(*next));
        }
        auto window = st->cursor.after_window(st->peek_head());
        if (window) {
          st->window = *window;
          st->phase = State::Phase::read;
        } else {
          st->phase = State::Phase::wait;
        }
        break;
      }
      case State::Phase::wait: {
        // The current value is looked at before sleeping, and every later commit wakes the wait, so no
        // commit is missed.
        if (st->head->get().value > st->cursor.read_through()) {
          st->phase = State::Phase::refresh;
          break;
        }
        auto wait = st->head->changed();
        auto changed = co_await std::move(wait);
        if (!changed) {
          if (changed.error().kind == async::AsyncError::Kind::cancelled) co_return std::unexpected(changed.error());
          // The writer is gone and nothing newer than what was read remains.
          st->finish();
          co_return end_of_stream();
        }
        break;
      }
      case State::Phase::created:
      case State::Phase::done:
        co_return end_of_stream();
    }
  }
}

}  // namespace

EventSubscription::EventSubscription(std::filesystem::path log_path, async::WatchReceiver<std::int64_t> head,
                                     std::int64_t from, bool compaction_skip)
    : state_(std::make_shared<State>(std::move(log_path), std::move(head), from, compaction_skip)) {}

// The state ends (connection closed, subscriber uncounted) when its last owner goes: this object, or a
// next() frame of it that is being destroyed.
EventSubscription::~EventSubscription() = default;

EventSubscription::EventSubscription(EventSubscription&&) noexcept = default;
EventSubscription& EventSubscription::operator=(EventSubscription&&) noexcept = default;

asio::awaitable<SubscriptionNext> EventSubscription::next() { return next_item(state_); }

EventSubscription WriterHandle::subscribe(std::int64_t from, bool compaction_skip) const {
  return EventSubscription(path(), head_watch(), from, compaction_skip);
}

EventReader::Records WriterHandle::read_kind_between(std::int64_t from, std::int64_t to, std::string_view kind) const {
  auto reader = EventReader::open(path());
  if (!reader) return std::unexpected(std::move(reader).error());
  return reader->read_kind_between(from, to, kind);
}

}  // namespace corvane::events
