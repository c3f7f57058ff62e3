#include "runtime/inbox.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "events/event_payload.h"
#include "runtime/bus_addressing.h"
#include "runtime/bus_fan_out.h"

namespace corvane::runtime {

namespace {

bool standing_at(const InboxMessage& m, std::int64_t now) {
  return !m.expires_at_epoch_micros || *m.expires_at_epoch_micros > now;
}

// Whether `a` lasts at least as long as `b`.
bool outlasts(const InboxMessage& a, const InboxMessage& b) {
  if (!a.expires_at_epoch_micros) return true;
  return b.expires_at_epoch_micros && *a.expires_at_epoch_micros >= *b.expires_at_epoch_micros;
}

}  // namespace

InboxMessage InboxMessage::from(const events::BusMessage& m, AgentHandle sender, std::int64_t seq) {
  return InboxMessage{m.audience,
                      m.body,
                      m.references,
                      m.expected,
                      std::move(sender),
                      CompactString("bus.agent_message"),
                      seq,
                      m.sent_at_epoch_micros,
                      m.sender_role,
                      m.relation,
                      m.expires_at_epoch_micros};
}

bool Inbox::is_directive(const InboxMessage& m) {
  return m.relation && (*m.relation == events::SenderRelation::DirectSupervisor ||
                        *m.relation == events::SenderRelation::OrganizationalAncestor);
}

void Inbox::push(InboxMessage message) {
  std::lock_guard lk(mu_);
  if (is_directive(message)) {
    const bool held = std::any_of(directives_.begin(), directives_.end(),
                                  [&](const InboxMessage& d) { return d.seq == message.seq; });
    if (!held) directives_.push_back(std::move(message));
    return;
  }
  auto& list = by_sender_[message.sender.str()];
  if (std::any_of(list.begin(), list.end(), [&](const InboxMessage& m) { return m.seq == message.seq; })) return;
  std::vector<std::int64_t> superseded;
  std::erase_if(list, [&](const InboxMessage& m) {
    if (m.seq >= message.seq || !outlasts(message, m)) return false;
    superseded.push_back(m.seq);
    return true;
  });
  const bool outlasted = std::any_of(list.begin(), list.end(), [&](const InboxMessage& m) {
    return m.seq > message.seq && outlasts(m, message);
  });
  if (outlasted) return;
  list.push_back(std::move(message));
  for (std::int64_t seq : superseded) answered_.erase(seq);
}

void Inbox::mark_answered(std::int64_t seq, std::string body) {
  std::lock_guard lk(mu_);
  answered_.insert_or_assign(seq, std::move(body));
}

InboxContents Inbox::read(std::int64_t now_micros) const {
  InboxContents out;
  std::lock_guard lk(mu_);
  auto entry = [this](const InboxMessage& m) {
    auto it = answered_.find(m.seq);
    return InboxEntry{m, it == answered_.end() ? std::nullopt : std::optional<std::string>(it->second)};
  };
  for (const InboxMessage& m : directives_)
    if (standing_at(m, now_micros)) out.directives.push_back(entry(m));
  for (const auto& [sender, list] : by_sender_)
    for (const InboxMessage& m : list)
      if (standing_at(m, now_micros)) out.standing.push_back(entry(m));
  auto by_seq = [](const InboxEntry& a, const InboxEntry& b) { return a.message.seq < b.message.seq; };
  std::sort(out.directives.begin(), out.directives.end(), by_seq);
  std::sort(out.standing.begin(), out.standing.end(), by_seq);
  return out;
}

InboxSource::InboxSource(events::EventReader reader, LineageEntry owner, std::shared_ptr<Inbox> inbox)
    : reader_(std::move(reader)), owner_(std::move(owner)), inbox_(std::move(inbox)) {}

std::expected<void, events::EventLogError> InboxSource::seed() {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  std::vector<events::EventRecord> records;
  for (std::string_view kind : {"bus.agent_message", "bus.outbound_send", "bus.ack"}) {
    auto rows = reader_.read_kind_between(0, kLast, kind);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& r : *rows) records.push_back(std::move(r));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const events::EventRecord& a, const events::EventRecord& b) { return a.seq < b.seq; });
  for (events::EventRecord& r : records) {
    const events::BusMessage* m = bus::bus_message_of(r.payload);
    if (!m) continue;  // a stored bus record this build cannot read
    if (r.actor_id.view() == owner_.handle.view()) {
      if (m->reply_to) inbox_->mark_answered(*m->reply_to, m->body);
      continue;
    }
    if (!std::holds_alternative<events::payload::AgentMessage>(r.payload.v)) continue;
    if (!bus::any_addresses(m->audience, owner_)) continue;
    inbox_->push(InboxMessage::from(*m, AgentHandle(r.actor_id.view()), r.seq));
  }
  return {};
}

}  // namespace corvane::runtime
