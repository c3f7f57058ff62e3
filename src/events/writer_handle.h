#pragma once
// The cloneable handle of a log's writer thread (started by WriterWorker::spawn, usually through
// EventLog::open). Copies are clones: they share one job queue, one
// writer thread and its join guard. Dropping the last clone closes the queue, lets the writer commit
// every job already queued, and joins the thread (blocking the dropping thread); coroutine code releases
// a log with close_and_wait instead, so that no I/O thread ever blocks on that join.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/watch.h"
#include "events/event_log_error.h"
#include "events/event_scope.h"
#include "events/idempotency_key.h"
#include "events/writer_actor.h"

namespace corvane {
class Clock;
}

namespace corvane::events {

class EventSubscription;
struct EventRecord;

class WriterHandle {
 public:
  // The capacity of every log's job queue.
  static constexpr std::size_t QUEUE_CAPACITY = 256;

  // Hands one event to the writer thread and waits for its seq. The payload is moved into the job as it
  // is: its kind and JSON text are made on the writer thread, never by the appending task. `seed` makes
  // the append repeatable (a repeat is refused with Idempotent, which such callers take as success).
  // While the queue is full the append waits (appends get free slots in the order they began waiting).
  // The handle need not outlive the returned operation. Errors: the writer's (Json for a payload with no
  // JSON form, Unrecognized among them; Sqlite, Idempotent, InvalidInput), WriterChannelClosed (the writer
  // has finished; nothing was queued), WriterReplyClosed (the job was dropped unrun).
  // Cancelled while waiting for a slot: nothing is queued and the result is WriterChannelClosed.
  // Cancelled after the job was queued: it still commits; the result is WriterReplyClosed.
  // With g++ 12, make the operation in a statement of its own and then co_await it
  // (`auto op = h.append(std::move(p), "agent-1"); auto r = co_await std::move(op);`): class temporaries
  // built inside a co_await expression can be copied bitwise into the coroutine frame and later freed
  // from there.
  asio::awaitable<AppendResult> append(EventPayload payload, std::string actor_id,
                                       std::optional<IdempotencySeed> seed = std::nullopt) const;

  // The same for a payload already in its stored form, kind and text taken as given (see RawEvent). It
  // stays public for the tests and benchmarks that need rows the typed vocabulary cannot make (unknown
  // kinds, texts it would not write); no component appends through it.
  asio::awaitable<AppendResult> append_raw(RawEvent event, std::string actor_id,
                                           std::optional<IdempotencySeed> seed = std::nullopt) const;

  // Gives up `handle` and completes once the log's writer thread has finished: at once when it was the
  // last clone, else after the other clones are gone and the writer has drained. Never blocks a thread
  // on the join: the thread has finished its work before the join runs.
  static asio::awaitable<void> close_and_wait(WriterHandle handle);

  // The highest committed seq this writer knows of (what it read at start, then each commit).
  std::int64_t head_seq() const;
  // A new receiver of the head-seq watch: woken by each commit, closed when the writer closes its
  // connection.
  async::WatchReceiver<std::int64_t> head_watch() const;
  // True once the writer thread has finished its work (queue closed and drained, or a job failed hard).
  bool writer_finished() const;

  // The read side, in subscription.h: a stream of this log's committed events from `from` (below 1:
  // from 1), and a one-shot read of one kind over a fresh read-only connection (blocking).
  EventSubscription subscribe(std::int64_t from, bool compaction_skip) const;
  std::expected<std::vector<EventRecord>, EventLogError> read_kind_between(std::int64_t from, std::int64_t to,
                                                                           std::string_view kind) const;

  const std::filesystem::path& path() const;
  const EventScope& scope() const;

  WriterHandle(const WriterHandle&) = default;
  WriterHandle& operator=(const WriterHandle&) = default;
  WriterHandle(WriterHandle&&) noexcept = default;
  WriterHandle& operator=(WriterHandle&&) noexcept = default;
  ~WriterHandle() = default;

  struct Core;
  struct Shared;

 private:
  friend class EventLog;
  friend class WriterWorker;
  // EventLog::open's work: a clone of the running writer of that file, or a new one.
  static std::expected<WriterHandle, EventLogError> open_shared(const std::filesystem::path& path,
                                                                const EventScope& scope,
                                                                std::shared_ptr<const Clock> clock);
  explicit WriterHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  asio::awaitable<AppendResult> queue(std::variant<EventPayload, RawEvent> event, std::string actor_id,
                                      std::optional<IdempotencySeed> seed) const;
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::events
