#include "runtime/bus_fan_out.h"

#include <utility>

#include "base/async/select.h"
#include "base/error_chain.h"
#include "base/log/log.h"
#include "runtime/inbox.h"

namespace corvane::runtime::bus {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::bus";

asio::awaitable<void> deliver_one(std::shared_ptr<const FanOutJob> job, FanOutTarget target) {
  events::EventPayload copy = job->payload;
  events::BusMessage* message = bus_message_of(copy);
  const bool is_bus = message != nullptr;
  if (is_bus) message->relation = target.relation;
  auto op = target.writer.append(std::move(copy), job->sender.str());
  auto seq = co_await std::move(op);
  if (!seq) {
    const std::string log_path = target.writer.path().string();
    log::error(kTarget,
               "bus fan-out delivery to a recipient log failed; the message is recorded in the sender's log but did "
               "not reach this recipient",
               {{"signal", "fan_out_delivery_dropped"},
                {"sender", job->sender.view()},
                {"recipient_log", log_path},
                {"error", error_chain::render(seq.error())}});
    co_return;
  }
  if (job->to_inbox && target.inbox && is_bus) {
    events::BusMessage delivered = *bus_message_of(job->payload);
    delivered.relation = target.relation;
    target.inbox->push(InboxMessage::from(delivered, job->sender, *seq));
  }
}

}  // namespace

asio::awaitable<void> fan_out(FanOutJob job, std::vector<FanOutTarget> targets) {
  if (targets.empty()) co_return;
  auto shared = std::make_shared<const FanOutJob>(std::move(job));
  std::vector<asio::awaitable<void>> ops;
  ops.reserve(targets.size());
  for (FanOutTarget& t : targets) ops.push_back(deliver_one(shared, std::move(t)));
  targets.clear();
  auto all = async::all_of(std::move(ops), FAN_OUT_IN_FLIGHT);
  co_await std::move(all);
}

events::BusMessage* bus_message_of(events::EventPayload& p) {
  if (auto* m = std::get_if<events::payload::AgentMessage>(&p.v)) return &m->message;
  if (auto* m = std::get_if<events::payload::OutboundSend>(&p.v)) return &m->message;
  if (auto* m = std::get_if<events::payload::Ack>(&p.v)) return &m->message;
  return nullptr;
}

const events::BusMessage* bus_message_of(const events::EventPayload& p) {
  return bus_message_of(const_cast<events::EventPayload&>(p));
}

}  // namespace corvane::runtime::bus
