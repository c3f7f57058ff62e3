#include "base/async/waiters.h"

#include <algorithm>
#include <atomic>

namespace corvane::async::detail {

class ParkedRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), serial_(next_serial_.fetch_add(1) + 1) {}

  std::uint64_t serial() const { return serial_; }

  void enrol(std::weak_ptr<CoreBase> core) {
    std::lock_guard lk(mu_);
    // Cores come and go; drop the dead ones whenever the list has doubled since the last sweep.
    if (cores_.size() >= sweep_at_) {
      std::erase_if(cores_, [](const auto& w) { return w.expired(); });
      sweep_at_ = std::max<std::size_t>(64, cores_.size() * 2);
    }
    cores_.push_back(std::move(core));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<CoreBase>> cores;
    {
      std::lock_guard lk(mu_);
      cores.swap(cores_);
    }
    for (auto& w : cores)
      if (auto c = w.lock()) c->abandon(serial_);
  }

  static inline std::atomic<std::uint64_t> next_serial_{0};
  const std::uint64_t serial_;
  std::mutex mu_;
  std::vector<std::weak_ptr<CoreBase>> cores_;
  std::size_t sweep_at_ = 64;
};

asio::execution_context::id ParkedRegistry::id;

ParkedRegistry& registry_of(const asio::any_io_executor& ex) {
  return asio::use_service<ParkedRegistry>(asio::query(ex, asio::execution::context));
}

std::uint64_t registry_serial(const ParkedRegistry& r) { return r.serial(); }

WaiterList::~WaiterList() {
  while (head_) {
    WaiterBase* w = head_;
    head_ = w->next;
    delete w;
  }
}

void WaiterList::push_back(std::unique_ptr<WaiterBase> w) {
  WaiterBase* p = w.release();
  p->prev = tail_;
  p->next = nullptr;
  if (tail_)
    tail_->next = p;
  else
    head_ = p;
  tail_ = p;
  ++size_;
}

void WaiterList::unlink(WaiterBase* w) {
  if (w->prev)
    w->prev->next = w->next;
  else
    head_ = w->next;
  if (w->next)
    w->next->prev = w->prev;
  else
    tail_ = w->prev;
  w->prev = w->next = nullptr;
  --size_;
}

std::unique_ptr<WaiterBase> WaiterList::pop_front() {
  if (!head_) return nullptr;
  WaiterBase* w = head_;
  unlink(w);
  return std::unique_ptr<WaiterBase>(w);
}

std::unique_ptr<WaiterBase> WaiterList::remove(std::uint64_t id) {
  for (WaiterBase* w = head_; w; w = w->next) {
    if (w->id == id) {
      unlink(w);
      return std::unique_ptr<WaiterBase>(w);
    }
  }
  return nullptr;
}

void WaiterList::take_all(std::vector<std::unique_ptr<WaiterBase>>& out) {
  while (auto w = pop_front()) out.push_back(std::move(w));
}

void WaiterList::take_registry(std::uint64_t registry, std::vector<std::unique_ptr<WaiterBase>>& out) {
  for (WaiterBase* w = head_; w;) {
    WaiterBase* next = w->next;
    if (w->registry == registry) {
      unlink(w);
      out.emplace_back(w);
    }
    w = next;
  }
}

void CoreBase::cancel(std::uint64_t id) {
  std::unique_ptr<WaiterBase> w;
  {
    std::lock_guard lk(mu);
    w = waiters.remove(id);
  }
  if (w) w->fail(asio::error::operation_aborted);
}

void CoreBase::take_registry_locked(std::uint64_t, std::vector<std::unique_ptr<WaiterBase>>&) {}

void CoreBase::abandon(std::uint64_t registry) {
  Done gone;
  {
    std::lock_guard lk(mu);
    waiters.take_registry(registry, gone);
    take_registry_locked(registry, gone);
    std::erase(enrolled_, registry);
  }
  // Destroying the handlers here, outside the lock, releases their coroutine frames through the
  // context's own queue, which the context is about to drain.
}

ParkedRegistry* CoreBase::park_locked(WaiterList& list, std::unique_ptr<WaiterBase> w, ParkedRegistry* reg) {
  w->id = next_id_++;
  if (w->slot.is_connected()) w->slot.emplace<CancelFn>(weak_from_this(), w->id);
  list.push_back(std::move(w));
  std::uint64_t serial = reg->serial();
  if (std::find(enrolled_.begin(), enrolled_.end(), serial) != enrolled_.end()) return nullptr;
  enrolled_.push_back(serial);
  return reg;
}

void CoreBase::enrol(ParkedRegistry* reg) {
  if (reg) reg->enrol(weak_from_this());
}

namespace {

enum class KitErrc { closed = 1, sender_dropped, timed_out };

class KitCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.async"; }
  std::string message(int c) const override {
    switch (static_cast<KitErrc>(c)) {
      case KitErrc::closed: return "closed";
      case KitErrc::sender_dropped: return "sender dropped";
      case KitErrc::timed_out: return "timed out";
    }
    return "unknown";
  }
};

const KitCategory& kit_category() {
  static const KitCategory c;
  return c;
}

}  // namespace

std::error_code closed_code() { return {static_cast<int>(KitErrc::closed), kit_category()}; }
std::error_code sender_dropped_code() { return {static_cast<int>(KitErrc::sender_dropped), kit_category()}; }
std::error_code timed_out_code() { return {static_cast<int>(KitErrc::timed_out), kit_category()}; }

AsyncError to_error(std::error_code ec) {
  using K = AsyncError::Kind;
  if (ec == closed_code()) return {K::closed};
  if (ec == sender_dropped_code()) return {K::sender_dropped};
  if (ec == timed_out_code()) return {K::timed_out};
  return {K::cancelled};
}

}  // namespace corvane::async::detail
