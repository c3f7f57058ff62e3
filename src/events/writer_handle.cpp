#include "events/writer_handle.h"

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/async/channel.h"
#include "base/async/oneshot.h"
#include "base/async/watch.h"
#include "base/clock.h"
#include "base/try.h"
#include "events/writer_worker.h"

namespace corvane::events {

namespace {

using JobPtr = std::unique_ptr<WriterJob>;

// The writer thread's view of the job channel.
class ChannelJobSource final : public JobSource {
 public:
  explicit ChannelJobSource(async::Receiver<JobPtr> rx) : rx_(std::move(rx)) {}
  JobPtr receive() override {
    if (!rx_) return nullptr;
    auto job = rx_->receive();
    return job ? std::move(*job) : nullptr;
  }
  // Dropping the receiver refuses further sends and drops what is still queued.
  void close() override { rx_.reset(); }

 private:
  std::optional<async::Receiver<JobPtr>> rx_;
};

}  // namespace

// State shared by every clone and the writer thread.
struct WriterHandle::Shared {
  std::filesystem::path path;
  EventScope scope;
  // The writer holds the senders: the head watch closes with the connection, the liveness watch (which
  // never changes value) as the thread finishes.
  async::WatchReceiver<std::int64_t> head;
  async::WatchReceiver<bool> liveness;

  // The same end as the liveness watch, for threads that may block.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  Shared(std::filesystem::path p, EventScope s, async::WatchReceiver<std::int64_t> h,
         async::WatchReceiver<bool> l)
      : path(std::move(p)), scope(s), head(std::move(h)), liveness(std::move(l)) {}

  void finish() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  }

  void wait_finished() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return finished; });
  }
};

// What all clones share. The sender goes first, so the queue is closed before the join guard can join.
struct WriterHandle::Core {
  std::optional<async::Sender<JobPtr>> sender;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<JoinGuard> guard;

  ~Core() {
    sender.reset();
    shared.reset();
    guard.reset();
  }
};

std::expected<WriterHandle, EventLogError> WriterHandle::spawn(const std::filesystem::path& path,
                                                               const EventScope& scope, std::size_t capacity,
                                                               std::shared_ptr<const Clock> clock) {
  if (!clock) clock = Clock::system();
  writer_worker::Prepared prepared = TRY(writer_worker::prepare(path, scope, *clock));

  auto [tx, rx] = async::channel<JobPtr>(capacity == 0 ? 1 : capacity);
  auto [head_tx, head_rx] = async::watch<std::int64_t>(prepared.head_seq);
  auto [live_tx, live_rx] = async::watch<bool>(true);
  auto shared = std::make_shared<Shared>(path, scope, std::move(head_rx), std::move(live_rx));

  WriterActor actor(
      std::move(prepared.conn),
      [head_tx = std::move(head_tx)](std::int64_t seq) mutable { head_tx.send(seq); },
      std::move(clock));

  auto guard = JoinGuard::start(
      writer_worker::THREAD_NAME, [actor = std::move(actor), source = ChannelJobSource(std::move(rx)),
                                   live_tx = std::move(live_tx), shared]() mutable {
        // Runs on the normal end and when a job throws: the connection is closed (and the head watch
        // with it), queued jobs are dropped (their callers see a closed reply), and waiters learn that
        // the writer is gone.
        struct Teardown {
          WriterActor& actor;
          ChannelJobSource& source;
          async::WatchSender<bool>& live;
          Shared& shared;
          ~Teardown() {
            actor.close();
            source.close();
            live.close();
            shared.finish();
          }
        } teardown{actor, source, live_tx, *shared};
        writer_worker::run_jobs(actor, source);
      });
  // On failure the lambda (and with it the connection) is already destroyed.
  if (!guard) return std::unexpected(std::move(guard).error());

  auto core = std::make_shared<Core>();
  core->sender.emplace(std::move(tx));
  core->shared = std::move(shared);
  core->guard = std::shared_ptr<JoinGuard>(std::move(*guard));
  return WriterHandle(std::move(core));
}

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

}  // namespace

asio::awaitable<AppendResult> WriterHandle::append_raw(RawEvent event, std::string actor_id,
                                                       std::optional<IdempotencySeed> seed) const {
  auto [tx, rx] = async::oneshot<AppendResult>();
  auto job = std::make_unique<WriterJob>(WriterJob{
      std::move(seed), std::move(event), std::move(actor_id),
      [tx = std::move(tx)](AppendResult r) mutable { (void)tx.send(std::move(r)); }});
  return append_job(core_->sender->send(std::move(job)), std::move(rx));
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

  static WriterRegistry& instance() {
    static auto* r = new WriterRegistry();  // never destroyed: writers may outlive static destruction
    return *r;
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

  auto handle = spawn(path, scope, WriterHandle::QUEUE_CAPACITY, std::move(clock));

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
