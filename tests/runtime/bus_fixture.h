#pragma once
// Real task logs under a temporary data folder for the bus tests: open a session's log, append records
// as an actor, read a log back, and run coroutines to completion on the test thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "run_on_io.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "runtime/lineage.h"
#include "testkit/temp_dir.h"

namespace corvane_bus_fixture {

using namespace corvane;
using namespace corvane::runtime;

inline LineageEntry entry(std::string_view handle, events::AgentRole role,
                          std::optional<events::AgentType> type = std::nullopt,
                          std::optional<std::string_view> parent = std::nullopt, bool subagent = false) {
  LineageEntry e;
  e.handle = AgentHandle(handle);
  e.role = role;
  e.agent_type = type;
  if (parent) e.parent = AgentHandle(*parent);
  e.subagent = subagent;
  return e;
}

inline events::Audience to(std::string_view h) { return {events::Audience::Handle{CompactString(h)}}; }

inline events::BusMessage message(std::vector<events::Audience> audience, std::string_view body) {
  return events::BusMessage::make(std::move(audience), body, events::Expected{});
}
inline events::EventPayload agent_message(events::BusMessage m) { return {events::payload::AgentMessage{std::move(m)}}; }

class BusFixture {
 public:
  // A fresh task log under the data folder.
  struct Log {
    Uuid task;
    events::WriterHandle writer;
    std::filesystem::path path() const { return writer.path(); }
  };
  Log open_log() {
    const Uuid task = ids::new_uuid_v7();
    const auto scope = events::EventScope::task(task);
    const auto path = events::EventScope::log_path(data_dir(), scope);
    std::filesystem::create_directories(path.parent_path());
    auto log = events::EventLog::open(path, scope);
    EXPECT_TRUE(log.has_value());
    return Log{task, std::move(*log).into_writer()};
  }
  events::EventReader reader(const Log& log) {
    auto r = events::EventReader::open(log.path());
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::int64_t append(const events::WriterHandle& w, events::EventPayload p, std::string actor) {
    auto op = w.append(std::move(p), std::move(actor));
    auto r = run(std::move(op));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : -1;
  }
  // Every record of the log at `path`, in seq order.
  std::vector<events::EventRecord> records(const std::filesystem::path& path) {
    auto r = events::EventReader::open(path);
    if (!r) return {};
    auto all = r->read_all();
    EXPECT_TRUE(all.has_value());
    return all ? std::move(*all) : std::vector<events::EventRecord>{};
  }
  std::vector<events::EventRecord> records(const Log& log) { return records(log.path()); }

  template <class T>
  T run(asio::awaitable<T> op) {
    return corvane::runtime::testing::run_on(io_, std::move(op));
  }
  void run_void(asio::awaitable<void> op) { corvane::runtime::testing::run_void_on(io_, std::move(op)); }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  testkit::TempDir dir_{"corvane-bus"};
  asio::io_context io_;
};

}  // namespace corvane_bus_fixture
