#include "runtime/bus_sender.h"

#include <algorithm>
#include <utility>

#include "base/async/select.h"
#include "base/clock.h"
#include "base/error_chain.h"
#include "base/log/log.h"
#include "events/event_payload.h"
#include "runtime/bus_addressing.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::bus";

bool reaches_second_hub(const events::Audience& a) {
  return std::holds_alternative<events::Audience::Handle>(a.v) ||
         std::holds_alternative<events::Audience::AllOrchestrators>(a.v);
}

}  // namespace

std::shared_ptr<BusSender> BusSender::make(events::EventReader reader, std::shared_ptr<BusHub> primary,
                                           events::WriterHandle writer, LineageEntry lineage,
                                           std::shared_ptr<BusHub> second, std::shared_ptr<Clock> clock) {
  std::shared_ptr<BusSender> s(new BusSender());
  s->clock_ = clock ? std::move(clock) : Clock::system();
  s->inbox_ = std::make_shared<Inbox>();
  s->lineage_ = std::move(lineage);
  InboxSource source(std::move(reader), s->lineage_, s->inbox_);
  if (auto seeded = source.seed(); !seeded) {
    log::warn(kTarget,
              "inbox seed from the durable log failed at construction; it will be retried on the next inbox read — "
              "this agent's SendMessage directed channel is degraded until then",
              {{"agent", s->lineage_.handle.view()}, {"error", error_chain::render(seeded.error())}});
    s->pending_.emplace(std::move(source));
  }
  s->primary_ = std::move(primary);
  s->writer_ = writer;
  if (s->primary_) s->primary_registration_ = s->primary_->register_session(s->lineage_, writer, s->inbox_);
  s->second_ = std::move(second);
  if (s->second_) s->second_registration_ = s->second_->register_session(s->lineage_, std::move(writer), s->inbox_);
  return s;
}

std::expected<InboxContents, events::EventLogError> BusSender::read_inbox() {
  {
    std::lock_guard lk(pending_mu_);
    if (pending_) {
      auto seeded = pending_->seed();
      if (!seeded) return std::unexpected(std::move(seeded.error()));
      pending_.reset();
    }
  }
  return inbox_->read(clock_->now_micros());
}

std::expected<std::optional<AgentHandle>, events::EventLogError> BusSender::sender_of(std::int64_t seq) const {
  auto reader = events::EventReader::open(writer_->path());
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto record = reader->read_at(seq);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<AgentHandle>{};
  const events::EventRecord& r = **record;
  const auto* m = std::get_if<events::payload::AgentMessage>(&r.payload.v);
  if (!m || r.actor_id.view() == lineage_.handle.view()) return std::optional<AgentHandle>{};
  if (!bus::any_addresses(m->message.audience, lineage_)) return std::optional<AgentHandle>{};
  return std::optional<AgentHandle>(AgentHandle(r.actor_id.view()));
}

std::vector<BusSender::Route> BusSender::routes(std::span<const events::Audience> audience) const {
  std::vector<Route> out;
  if (primary_) out.push_back({primary_, {audience.begin(), audience.end()}});
  if (second_) {
    std::vector<events::Audience> picked;
    std::copy_if(audience.begin(), audience.end(), std::back_inserter(picked), reaches_second_hub);
    if (!picked.empty()) out.push_back({second_, std::move(picked)});
  }
  return out;
}

std::vector<AgentHandle> BusSender::resolve_audience(std::span<const events::Audience> audience) const {
  std::vector<AgentHandle> out;
  for (const Route& r : routes(audience)) {
    auto found = r.hub->resolve(r.audience, lineage_.handle.view());
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

asio::awaitable<events::AppendResult> BusSender::send(events::EventPayload payload) {
  if (events::BusMessage* m = bus::bus_message_of(payload)) {
    m->sender_role = lineage_.role;
    m->sent_at_epoch_micros = clock_->now_micros();
    m->relation.reset();
  }
  return run_send(shared_from_this(), std::move(payload));
}

asio::awaitable<events::AppendResult> BusSender::run_send(std::shared_ptr<BusSender> self,
                                                          events::EventPayload payload) {
  const events::BusMessage* message = bus::bus_message_of(payload);
  const bool is_bus = message != nullptr;
  const bool agent_message = std::holds_alternative<events::payload::AgentMessage>(payload.v);
  // The fan-out and the notices work from this copy; the original goes to the own log.
  std::optional<events::EventPayload> sent;
  if (is_bus) sent = payload;
  auto append = self->writer_->append(std::move(payload), self->lineage_.handle.str());
  auto seq = co_await std::move(append);
  if (!seq || !is_bus) co_return seq;

  const events::BusMessage& m = *bus::bus_message_of(*sent);
  if (m.reply_to) self->inbox_->mark_answered(*m.reply_to, m.body);

  auto routes = self->routes(m.audience);
  std::vector<asio::awaitable<void>> fan_outs;
  fan_outs.reserve(routes.size());
  for (const Route& r : routes) fan_outs.push_back(r.hub->fan_out(r.audience, self->lineage_, *seq, *sent, agent_message));
  auto all = async::all_of(std::move(fan_outs), routes.size());
  co_await std::move(all);

  if (agent_message) {
    for (const Route& r : routes) {
      auto notice = r.hub->notify_registry(r.audience, self->lineage_, *sent);
      co_await std::move(notice);
    }
    const bool to_user = std::any_of(m.audience.begin(), m.audience.end(), [](const events::Audience& a) {
      return std::holds_alternative<events::Audience::User>(a.v);
    });
    if (to_user && self->primary_ && self->primary_->is_open())
      if (const OperatorChannel* channel = self->primary_->operator_channel_fn())
        (*channel)(self->lineage_, self->primary_->scope(), m.body);
  }
  co_return seq;
}

}  // namespace corvane::runtime
