#include "runtime/bus_hub.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "events/event_payload.h"
#include "runtime/bus_addressing.h"
#include "runtime/inbox.h"

namespace corvane::runtime {

BusHub::HubRegistration::~HubRegistration() {
  if (auto hub = hub_.lock()) hub->unregister(handle_.view(), number_);
}

std::unique_ptr<BusHub::HubRegistration> BusHub::register_session(LineageEntry lineage, events::WriterHandle writer,
                                                                  std::shared_ptr<Inbox> inbox) {
  AgentHandle handle = lineage.handle;
  std::uint64_t number = 0;
  {
    std::unique_lock lk(mu_);
    number = ++next_number_;
    table_.insert_or_assign(handle, bus_hub::Registration{std::move(lineage), std::move(writer), std::move(inbox), number});
  }
  return std::make_unique<HubRegistration>(weak_from_this(), std::move(handle), number);
}

void BusHub::unregister(std::string_view handle, std::uint64_t number) {
  std::unique_lock lk(mu_);
  auto it = table_.find(handle);
  if (it != table_.end() && it->second.number == number) table_.erase(it);
}

std::vector<AgentHandle> BusHub::resolve(std::span<const events::Audience> audience, std::string_view sender) const {
  std::vector<AgentHandle> out;
  std::shared_lock lk(mu_);
  auto self = table_.find(sender);
  if (self == table_.end()) return out;
  const LineageEntry& from = self->second.lineage;
  for (const auto& [h, reg] : table_) {
    const bool hit = std::any_of(audience.begin(), audience.end(),
                                 [&](const events::Audience& a) { return bus::can_address(from, reg.lineage, a); });
    if (hit) out.push_back(h);  // table keys are unique
  }
  return out;
}

std::vector<LineageEntry> BusHub::roster() const {
  std::vector<LineageEntry> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(table_.size());
    for (const auto& [h, reg] : table_) out.push_back(reg.lineage);
  }
  std::sort(out.begin(), out.end(),
            [](const LineageEntry& a, const LineageEntry& b) { return a.handle.view() < b.handle.view(); });
  return out;
}

bus_hub::Table BusHub::registrations() const {
  std::shared_lock lk(mu_);
  return table_;
}

std::size_t BusHub::size() const {
  std::shared_lock lk(mu_);
  return table_.size();
}

std::shared_ptr<BusRegistryLink> BusHub::live_link() const {
  const auto* link = link_.get();
  if (!link || !*link || !(*link)->alive()) return nullptr;
  return *link;
}

std::optional<LineageEntry> BusHub::lineage_of(std::string_view handle) const {
  if (auto link = live_link())
    if (auto entry = link->lineage_of(handle)) return entry;
  std::shared_lock lk(mu_);
  return bus_hub::lineage_of(table_, handle);
}

std::optional<events::WriterHandle> BusHub::writer_of(std::string_view handle) const {
  std::shared_lock lk(mu_);
  auto it = table_.find(handle);
  if (it == table_.end()) return std::nullopt;
  return it->second.writer;
}

std::vector<bus::FanOutTarget> BusHub::targets(std::span<const events::Audience> audience,
                                               const LineageEntry& sender) const {
  struct Reached {
    LineageEntry lineage;
    events::WriterHandle writer;
    std::shared_ptr<Inbox> inbox;
  };
  std::vector<Reached> reached;
  {
    std::shared_lock lk(mu_);
    if (!table_.contains(sender.handle.view())) return {};
    for (const auto& [h, reg] : table_) {
      if (!reg.writer) continue;
      const bool hit = std::any_of(audience.begin(), audience.end(),
                                   [&](const events::Audience& a) { return bus::can_address(sender, reg.lineage, a); });
      if (hit) reached.push_back({reg.lineage, *reg.writer, reg.inbox});
    }
  }
  // Relations may look ancestors up in the registry: outside the table's lock.
  bus::RelationContext relations(sender, [this](std::string_view h) { return lineage_of(h); });
  std::vector<bus::FanOutTarget> out;
  out.reserve(reached.size());
  for (Reached& r : reached)
    out.push_back(bus::FanOutTarget{r.lineage.handle, std::move(r.writer), std::move(r.inbox), relations.relation_to(r.lineage)});
  return out;
}

asio::awaitable<void> BusHub::fan_out(std::vector<events::Audience> audience, LineageEntry sender,
                                      std::int64_t sender_seq, events::EventPayload payload, bool agent_message) {
  (void)sender_seq;  // the copies get seqs of their own; the sender's stays in its log
  auto targets = this->targets(audience, sender);
  bus::FanOutJob job{std::move(payload), sender.handle, agent_message};
  auto op = bus::fan_out(std::move(job), std::move(targets));
  co_await std::move(op);
}

asio::awaitable<void> BusHub::notify_registry(std::vector<events::Audience> audience, LineageEntry sender,
                                              events::EventPayload payload) {
  if (!is_open()) co_return;
  auto link = live_link();
  if (!link) co_return;
  auto op = link->deliver_bus_event(scope_, std::move(audience), std::move(sender), std::move(payload));
  co_await std::move(op);
}

}  // namespace corvane::runtime
