#include "events/writer_handle.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "base/async/channel.h"
#include "base/async/oneshot.h"
#include "base/async/watch.h"
#include "base/try.h"
#include "events/writer_state.h"
#include "events/writer_worker.h"

namespace corvane::events {

namespace {

// Holds no sender of its own: an append in flight must not keep the queue open once the last handle is
// gone, or that handle's drop (which waits for the queue to close) could wait on this very coroutine.
asio::awaitable<AppendResult> append_job(asio::awaitable<std::expected<void, async::AsyncError>> send,
                                         async::OneshotReceiver<AppendResult> reply) {
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(EventLogError::writer_channel_closed());
  auto result = co_await reply.receive();
  if (!result) co_return std::unexpected(EventLogError::writer_reply_closed());
  co_return std::move(*result);
}

asio::awaitable<AppendResult> channel_closed() {
  co_return std::unexpected(EventLogError::writer_channel_closed());
}

}  // namespace

asio::awaitable<AppendResult> WriterHandle::queue(std::variant<EventPayload, RawEvent> event, std::string actor_id,
                                                   std::optional<IdempotencySeed> seed) const {
  // A copy inherited through fork(): its writer thread lives only in the parent.
  if (core_->fork_generation != writer_worker::fork_generation()) return channel_closed();
  auto [tx, rx] = async::oneshot<AppendResult>();
  auto job = std::make_unique<WriterJob>(WriterJob{
      std::move(seed), std::move(event), std::move(actor_id),
      [tx = std::move(tx)](AppendResult r) mutable { (void)tx.send(std::move(r)); }});
  return append_job(core_->sender->send(std::move(job)), std::move(rx));
}

asio::awaitable<AppendResult> WriterHandle::append(EventPayload payload, std::string actor_id,
                                                   std::optional<IdempotencySeed> seed) const {
  return queue(std::move(payload), std::move(actor_id), std::move(seed));
}

asio::awaitable<AppendResult> WriterHandle::append_raw(RawEvent event, std::string actor_id,
                                                       std::optional<IdempotencySeed> seed) const {
  return queue(std::move(event), std::move(actor_id), std::move(seed));
}

asio::awaitable<void> WriterHandle::close_and_wait(WriterHandle handle) {
  std::shared_ptr<JoinGuard> guard = handle.core_->guard;
  async::WatchReceiver<bool> liveness = handle.core_->shared->liveness;
  // Holding our own share of the guard, this cannot join here even when it was the last clone.
  handle.core_.reset();
  // Nothing is ever sent on the liveness watch: the wait ends when it closes.
  for (;;) {
    auto wait = liveness.changed();
    auto changed = co_await std::move(wait);
    if (!changed) break;
  }
  // The writer has finished its work; only the thread's return is left to join.
  guard.reset();
}

std::int64_t WriterHandle::head_seq() const { return head_watch().get().value; }

async::WatchReceiver<std::int64_t> WriterHandle::head_watch() const { return core_->shared->head; }

bool WriterHandle::writer_finished() const {
  std::lock_guard lock(core_->shared->mu);
  return core_->shared->finished;
}

const std::filesystem::path& WriterHandle::path() const { return core_->shared->path; }
const EventScope& WriterHandle::scope() const { return core_->shared->scope; }

// The process's running writers by file. A second writer on the same file would keep its own head
// sequence and race the first for every commit; a clone of the first serves the caller just as well.
namespace {

struct WriterRegistry {
  struct Entry {
    bool opening = true;
    std::weak_ptr<WriterHandle::Core> core;
    std::weak_ptr<WriterHandle::Shared> shared;  // outlives the core until the writer thread ends
  };

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Entry> entries;

  // Never destroyed: writers may outlive static destruction. A forked child gets a new one (the old one's
  // mutex and condition variable may be mid-use by threads the child does not have).
  static WriterRegistry*& current() {
    static WriterRegistry* r = new WriterRegistry();
    return r;
  }
  static WriterRegistry& instance() {
    writer_worker::install_fork_handlers();
    return *current();
  }
};

std::string registry_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path.lexically_normal().string();
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

}  // namespace

namespace writer_registry {

void fork_prepare() { WriterRegistry::current()->mu.lock(); }
void fork_parent() { WriterRegistry::current()->mu.unlock(); }
void fork_child() {
  // The old registry is left as it is: its entries name threads that do not exist here.
  WriterRegistry::current() = new WriterRegistry();
}

}  // namespace writer_registry

std::expected<WriterHandle, EventLogError> WriterHandle::open_shared(const std::filesystem::path& path,
                                                                     const EventScope& scope,
                                                                     std::shared_ptr<const Clock> clock) {
  TRY(EventScope::verify_log_path(path, scope));

  auto& reg = WriterRegistry::instance();
  const std::string key = registry_key(path);
  std::unique_lock lock(reg.mu);
  for (;;) {
    auto it = reg.entries.find(key);
    if (it == reg.entries.end()) break;
    WriterRegistry::Entry& e = it->second;
    if (e.opening) {
      reg.cv.wait(lock);
      continue;
    }
    if (auto core = e.core.lock()) return WriterHandle(std::move(core));
    // The last handle is gone but the writer may still be committing its queue.
    if (auto shared = e.shared.lock()) {
      lock.unlock();
      // Its connection is closed by the time it reports finished; a new writer may then start.
      shared->wait_finished();
      shared.reset();
      lock.lock();
      it = reg.entries.find(key);
      if (it == reg.entries.end() || it->second.opening || !it->second.core.expired()) continue;
    }
    reg.entries.erase(it);
  }
  // Forget writers that have ended, so the map does not grow with every log ever opened.
  std::erase_if(reg.entries, [](const auto& kv) { return !kv.second.opening && kv.second.core.expired() &&
                                          kv.second.shared.expired(); });
  reg.entries[key] = WriterRegistry::Entry{};
  lock.unlock();

  auto handle = WriterWorker::spawn(path, scope, WriterHandle::QUEUE_CAPACITY, std::move(clock));

  lock.lock();
  if (handle) {
    auto& e = reg.entries[key];
    e.opening = false;
    e.core = handle->core_;
    e.shared = handle->core_->shared;
  } else {
    reg.entries.erase(key);
  }
  lock.unlock();
  reg.cv.notify_all();
  return handle;
}

}  // namespace corvane::events
