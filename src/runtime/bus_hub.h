#pragma once
// BusHub: the bus of one registry scope (a project, or the global scope). Sessions that may talk on the
// bus register here with their place, their log's writer and their inbox; a send's fan-out copies the
// message into the logs and inboxes of the registered sessions its audience reaches, and the registry
// behind the hub (linked once, held weakly) serves the sessions it holds dormant and signals the live.
//
//   auto hub = BusHub::make(project);
//   auto reg = hub->register_session(entry, writer, inbox);     // dropping `reg` unregisters
//   auto handles = hub->resolve(message.audience, entry.handle.view());
//
// Threads: the table sits behind a read-write lock (write to register, read to resolve and fan out); no
// call into the registry and no append happens under it.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "events/bus_message.h"
#include "events/writer_handle.h"
#include "runtime/bus_fan_out.h"
#include "runtime/lineage.h"
#include "runtime/write_once.h"

namespace corvane::events {
struct EventPayload;
}

namespace corvane::runtime {

// What a hub needs of the registry that owns its scope.
class BusRegistryLink {
 public:
  virtual ~BusRegistryLink() = default;
  // False once the registry is gone.
  virtual bool alive() const = 0;
  // The entry of the live or dormant session with this handle.
  virtual std::optional<LineageEntry> lineage_of(std::string_view handle) const = 0;
  // Puts a bus event into the logs of the addressed dormant sessions visible to `scope` and wakes them,
  // and signals the addressed live ones. Never fails.
  virtual asio::awaitable<void> deliver_bus_event(std::optional<Uuid> scope, std::vector<events::Audience> audience,
                                                  LineageEntry sender, events::EventPayload event) = 0;
};

// Hands a message addressed to the operator over: the sender, the hub's scope, the body.
using OperatorChannel = std::function<void(const LineageEntry& sender, const std::optional<Uuid>& scope, std::string body)>;

class BusHub : public std::enable_shared_from_this<BusHub> {
 public:
  // Removes its session from the hub when dropped (unless a later registration replaced it).
  class HubRegistration {
   public:
    HubRegistration(std::weak_ptr<BusHub> hub, AgentHandle handle, std::uint64_t number)
        : hub_(std::move(hub)), handle_(std::move(handle)), number_(number) {}
    ~HubRegistration();
    HubRegistration(const HubRegistration&) = delete;
    HubRegistration& operator=(const HubRegistration&) = delete;
    std::uint64_t number() const { return number_; }

   private:
    std::weak_ptr<BusHub> hub_;
    AgentHandle handle_;
    std::uint64_t number_;
  };

  // `scope`: the project, or none for the global scope.
  explicit BusHub(std::optional<Uuid> scope) : scope_(scope) {}
  static std::shared_ptr<BusHub> make(std::optional<Uuid> scope) { return std::make_shared<BusHub>(scope); }
  BusHub(const BusHub&) = delete;
  BusHub& operator=(const BusHub&) = delete;

  // Adds (or replaces) the session's record with the next registration number. The hub must be held by
  // a shared_ptr.
  std::unique_ptr<HubRegistration> register_session(LineageEntry lineage, events::WriterHandle writer,
                                                    std::shared_ptr<Inbox> inbox);

  // The registered sessions that some selector lets `sender` address, each once, in table order; empty
  // when the sender is not registered here.
  std::vector<AgentHandle> resolve(std::span<const events::Audience> audience, std::string_view sender) const;
  // Every registered session's entry, by handle.
  std::vector<LineageEntry> roster() const;
  // A copy of the table (writers cloned, inboxes shared).
  bus_hub::Table registrations() const;
  std::size_t size() const;

  // The recipients of `audience` from `sender` among the registered sessions, each with a clone of its
  // writer, its inbox and the sender's relation to it; empty when the sender is not registered here.
  std::vector<bus::FanOutTarget> targets(std::span<const events::Audience> audience, const LineageEntry& sender) const;
  // Copies `payload` (recorded at `sender_seq` in the sender's log) into every target's log and inbox.
  asio::awaitable<void> fan_out(std::vector<events::Audience> audience, LineageEntry sender, std::int64_t sender_seq,
                                events::EventPayload payload, bool agent_message);
  // Asks the linked registry to serve the message's dormant recipients and signal the live; nothing when
  // the hub is closed or the registry gone.
  asio::awaitable<void> notify_registry(std::vector<events::Audience> audience, LineageEntry sender,
                                        events::EventPayload payload);

  // The entry of a session: the registry's, else this table's.
  std::optional<LineageEntry> lineage_of(std::string_view handle) const;
  // The writer of a registered session's log.
  std::optional<events::WriterHandle> writer_of(std::string_view handle) const;

  const std::optional<Uuid>& scope() const { return scope_; }
  bool is_open() const { return !closed_.load(std::memory_order_acquire); }
  void close() { closed_.store(true, std::memory_order_release); }

  // Filled once by the registry that owns the scope.
  WriteOnce<std::shared_ptr<BusRegistryLink>>& registry_link() { return link_; }
  WriteOnce<OperatorChannel>& operator_channel() { return operator_channel_; }
  const OperatorChannel* operator_channel_fn() const { return operator_channel_.get(); }
  // The link when it is filled and its registry is still there.
  std::shared_ptr<BusRegistryLink> live_link() const;

 private:
  void unregister(std::string_view handle, std::uint64_t number);

  std::optional<Uuid> scope_;
  mutable std::shared_mutex mu_;
  bus_hub::Table table_;
  std::uint64_t next_number_ = 0;
  std::atomic<bool> closed_{false};
  WriteOnce<std::shared_ptr<BusRegistryLink>> link_;
  WriteOnce<OperatorChannel> operator_channel_;
};

}  // namespace corvane::runtime
