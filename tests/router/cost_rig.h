#pragma once
// A task log on disk, a fake OpenRouter (and xAI) on loopback, and a manual clock that the driver moves
// only while every running resolver waits: so each wait a resolver makes is seen exactly, and nothing
// real is slept.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "events/sqlite.h"
#include "router/cost_lookups.h"
#include "router/openrouter_client.h"
#include "testkit/http_support.h"
#include "testkit/temp_dir.h"

namespace corvane::router::cost_testing {

using namespace std::chrono_literals;
using testkit::FakeHttps;
using testkit::FakeReply;
using testkit::FakeRequest;

struct CostRig {
  testkit::TempDir dir{"corvane-cost"};
  std::filesystem::path db;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(Clock::system_time(std::chrono::seconds(1'700'000'000)));
  asio::io_context io;
  std::optional<events::WriterHandle> writer;
  FakeHttps fake{{.hosts = {"openrouter.ai", "api.x.ai"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  std::shared_ptr<CostLookups> lookups = std::make_shared<CostLookups>(clock);
  // The deadlines of the resolvers waiting now, and every wait asked for, in order.
  std::multiset<Clock::steady_time> deadlines;
  std::vector<std::chrono::nanoseconds> waits;

  CostRig() {
    const auto task = ids::new_uuid_v7();
    const auto folder = dir / ("task-" + task.to_string());
    std::filesystem::create_directories(folder);
    db = folder / "events.db";
    auto log = events::EventLog::open(db, events::EventScope::task(task), clock);
    EXPECT_TRUE(log.has_value()) << log.error().message();
    writer = std::move(*log).into_writer();
    lookups->before_wait = [this](Clock::steady_time until) {
      deadlines.insert(until);
      waits.push_back(until - clock->now_steady());
    };
  }
  ~CostRig() {
    io.stop();
    writer.reset();
  }

  OpenRouterClient client(std::string base = "https://openrouter.ai") {
    auto c = OpenRouterClient::make(testkit::test_client(), std::move(base),
                                    std::make_shared<const settings::SecretString>("sk-or-test"), *writer);
    EXPECT_TRUE(c.has_value());
    c->with_cost_lookups(lookups);
    return std::move(*c);
  }

  // Refuses appends of `kind` (every kind when empty) with the message "refused by test".
  void refuse(std::string_view kind = {}) {
    auto conn = events::sqlite::Connection::open(db, events::sqlite::OPEN_READWRITE, 5000);
    ASSERT_TRUE(conn.has_value());
    const std::string when = kind.empty() ? "" : " WHEN NEW.kind = '" + std::string(kind) + "'";
    const std::string name = kind.empty() ? "refuse_all" : "refuse_one";
    ASSERT_TRUE(conn->exec("CREATE TRIGGER " + name + " BEFORE INSERT ON events" + when +
                           " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
                    .has_value());
  }

  // Runs the io_context until `done()`. Whenever nothing is ready and every resolver holding a lookup
  // slot waits, the clock moves to the earliest of their deadlines.
  void drive(const std::function<bool()>& done) {
    for (;;) {
      io.restart();
      const auto ran = io.poll();
      if (done()) return;
      if (ran) continue;
      const std::size_t running = CostLookups::kMaxInFlight - lookups->slots().available();
      if (running > 0 && running == deadlines.size()) {
        const auto next = *deadlines.begin();
        clock->advance(next - clock->now_steady());
        deadlines.erase(deadlines.begin(), deadlines.upper_bound(next));
        continue;
      }
      std::this_thread::yield();  // a request or an append is on its way back
    }
  }

  // Starts `fn` on the io_context; `finished` turns true when it returns.
  void start(std::function<asio::awaitable<void>()> fn, bool* finished) {
    asio::co_spawn(
        io,
        [fn = std::move(fn), finished]() -> asio::awaitable<void> {
          co_await fn();
          *finished = true;
        },
        testkit::rethrow_into_test);
  }
  // Runs `fn` and every resolver it starts until `settled()`, or, without one, until `fn` returns.
  void run(std::function<asio::awaitable<void>()> fn, std::function<bool()> settled = {}) {
    bool finished = false;
    start(std::move(fn), &finished);
    drive([&] { return finished && (!settled || settled()); });
  }

  std::vector<events::EventRecord> rows() {
    auto reader = events::EventReader::open(db);
    EXPECT_TRUE(reader.has_value());
    auto all = reader->read_all();
    EXPECT_TRUE(all.has_value());
    return std::move(*all);
  }
  std::int64_t head() const { return writer->head_seq(); }
};

}  // namespace corvane::router::cost_testing
