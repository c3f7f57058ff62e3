// The message bus to 40 live recipients, each figure beside its anchor from the same run:
// - hub and inboxes: one message resolved through the hub (audience, relations, writer clones) and pushed
//   into the 40 inboxes, beside a bare async channel send of the same message to 40 receivers
//   (target: at most 5x the anchor);
// - a whole send: the sender's own append, then the fan-out's 40 appends with at most 32 in flight,
//   beside the same 40 appends awaited one after the other (target: at most 0.5x the anchor's time).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "runtime/bus_hub.h"
#include "runtime/bus_sender.h"
#include "runtime/inbox.h"

namespace {

using namespace corvane;
using namespace corvane::runtime;
using Steady = std::chrono::steady_clock;

constexpr int kRecipients = 40;

std::filesystem::path temp_root() {
  auto p = std::filesystem::temp_directory_path() / ("corvane-bench-bus-" + ids::new_uuid_v7().to_string());
  std::filesystem::create_directories(p);
  return p;
}

events::WriterHandle open_log(const std::filesystem::path& data) {
  const auto task = ids::new_uuid_v7();
  const auto scope = events::EventScope::task(task);
  const auto path = events::EventScope::log_path(data, scope);
  std::filesystem::create_directories(path.parent_path());
  return std::move(*events::EventLog::open(path, scope)).into_writer();
}

LineageEntry entry(std::string handle, events::AgentRole role, std::optional<std::string> parent) {
  LineageEntry e;
  e.handle = AgentHandle(handle);
  e.role = role;
  e.agent_type = role == events::AgentRole::Orchestrator ? events::AgentType(events::AgentType::Orchestrator)
                                                         : events::AgentType(events::AgentType::Implementer);
  if (parent) e.parent = AgentHandle(*parent);
  return e;
}

events::BusMessage the_message() {
  return events::BusMessage::make({events::Audience{events::Audience::All{}}},
                                  "Please re-run the integration suite on your branch and report the failures.",
                                  events::Expected{});
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                 [](std::exception_ptr ep) {
                   if (ep) std::rethrow_exception(ep);
                 });
  while (!out) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return std::move(*out);
}

// Recipients whose parent is not on the hub: the Orchestrator's relation to them is Peer, so each inbox
// keeps only the newest message of the sender and memory stays flat.
struct Team {
  std::filesystem::path root = temp_root();
  std::shared_ptr<BusHub> hub = BusHub::make(ids::new_uuid_v7());
  std::vector<std::unique_ptr<BusHub::HubRegistration>> registrations;
  std::vector<events::WriterHandle> writers;
  LineageEntry sender = entry("orchestrator-0", events::AgentRole::Orchestrator, std::nullopt);

  Team() {
    for (int i = 0; i < kRecipients; ++i) {
      writers.push_back(open_log(root));
      registrations.push_back(hub->register_session(
          entry("implementer-" + std::to_string(i), events::AgentRole::Worker, "leader-x"), writers.back(),
          std::make_shared<Inbox>()));
    }
  }
  ~Team() {
    registrations.clear();
    writers.clear();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_HubAndInboxesVsChannel(benchmark::State& state) {
  Team team;
  auto writer = open_log(team.root);
  auto own = team.hub->register_session(team.sender, writer, std::make_shared<Inbox>());
  const auto message = the_message();
  std::vector<std::pair<async::Sender<events::BusMessage>, async::Receiver<events::BusMessage>>> channels;
  for (int i = 0; i < kRecipients; ++i) channels.push_back(async::channel<events::BusMessage>(16));
  double hub_ns = 0, channel_ns = 0;
  std::int64_t seq = 0, messages = 0;
  for (auto _ : state) {
    constexpr int kBatch = 200;
    auto t0 = Steady::now();
    for (int b = 0; b < kBatch; ++b) {
      ++seq;
      auto targets = team.hub->targets(message.audience, team.sender);
      for (auto& t : targets) {
        events::BusMessage copy = message;
        copy.relation = t.relation;
        t.inbox->push(InboxMessage::from(copy, team.sender.handle, seq));
      }
      benchmark::DoNotOptimize(targets.data());
    }
    auto t1 = Steady::now();
    for (int b = 0; b < kBatch; ++b) {
      for (auto& [tx, rx] : channels) {
        (void)tx.try_send(message);
        benchmark::DoNotOptimize(rx.try_receive());
      }
    }
    auto t2 = Steady::now();
    hub_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    channel_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    messages += kBatch;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["hub_msgs_per_s"] = messages / (hub_ns * 1e-9);
  state.counters["channel_msgs_per_s"] = messages / (channel_ns * 1e-9);
  state.counters["ratio_hub_to_channel_time"] = hub_ns / channel_ns;
}
BENCHMARK(BM_HubAndInboxesVsChannel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_SendWithFanOutVsSequentialAppends(benchmark::State& state) {
  Team team;
  asio::io_context io;
  auto own_writer = open_log(team.root);
  auto reader = events::EventReader::open(own_writer.path());
  auto sender = BusSender::make(std::move(*reader), team.hub, own_writer, team.sender, nullptr, Clock::system());
  const events::EventPayload payload{events::payload::AgentMessage{the_message()}};
  double send_ns = 0, sequential_ns = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto op = sender->send(payload);
    auto seq = run(io, std::move(op));
    benchmark::DoNotOptimize(seq);
    auto t1 = Steady::now();
    for (const auto& w : team.writers) {
      auto append = w.append(payload, "orchestrator-0");
      benchmark::DoNotOptimize(run(io, std::move(append)));
    }
    auto t2 = Steady::now();
    send_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    sequential_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["send_us"] = send_ns / 1e3 / state.iterations();
  state.counters["sequential_40_appends_us"] = sequential_ns / 1e3 / state.iterations();
  state.counters["ratio_send_to_sequential"] = send_ns / sequential_ns;
}
BENCHMARK(BM_SendWithFanOutVsSequentialAppends)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
