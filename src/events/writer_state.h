#pragma once
// What a log's writer thread and all clones of its handle share. Private to the writer's units.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/channel.h"
#include "base/async/watch.h"
#include "events/event_scope.h"
#include "events/writer_actor.h"
#include "events/writer_handle.h"
#include "events/writer_worker.h"

namespace corvane::events {

using WriterJobPtr = std::unique_ptr<WriterJob>;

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

// The process's registry of running writers (writer_handle.cpp), as fork() must see it: prepare locks
// it, the parent unlocks it, the child replaces it with an empty one.
namespace writer_registry {
void fork_prepare();
void fork_parent();
void fork_child();
}  // namespace writer_registry

// What all clones share. The sender goes first, so the queue is closed before the join guard can join.
struct WriterHandle::Core {
  std::optional<async::Sender<WriterJobPtr>> sender;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<JoinGuard> guard;
  // writer_worker::fork_generation() when the writer started: a forked child's copy appends nothing.
  std::uint64_t fork_generation = 0;

  ~Core() {
    sender.reset();
    shared.reset();
    guard.reset();
  }
};

}  // namespace corvane::events
