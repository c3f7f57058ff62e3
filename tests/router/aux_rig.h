#pragma once
// A real router on a manual clock over a task log on disk, a fake OpenRouter on loopback, and an
// io_context on the test thread: for the auxiliary calls (embedding, rerank, web search) end to end.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "events/sqlite.h"
#include "print.h"
#include "router/router.h"
#include "router/router_hooks.h"
#include "settings/document/settings.h"
#include "testkit/http_support.h"
#include "testkit/temp_dir.h"

namespace corvane::router::aux_testing {

using namespace std::chrono_literals;
using testkit::FakeHttps;
using testkit::FakeReply;
using testkit::FakeRequest;
namespace payload = events::payload;

class CountingCredit final : public CreditObserver {
 public:
  void on_out_of_credits() override { ++out_of_credits; }
  void on_call_succeeded() override { ++succeeded; }
  std::atomic<int> out_of_credits{0};
  std::atomic<int> succeeded{0};
};

struct AuxRig {
  FakeHttps fake{{.hosts = {"openrouter.ai"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  testkit::TempDir dir{"corvane-aux"};
  std::filesystem::path db;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(Clock::system_time(std::chrono::seconds(1'700'000'000)));
  asio::io_context io;
  std::optional<events::WriterHandle> writer;
  std::shared_ptr<CountingCredit> credit = std::make_shared<CountingCredit>();
  std::unique_ptr<Router> router;

  AuxRig() {
    const auto task = ids::new_uuid_v7();
    const auto folder = dir / ("task-" + task.to_string());
    std::filesystem::create_directories(folder);
    db = folder / "events.db";
    auto log = events::EventLog::open(db, events::EventScope::task(task), clock);
    EXPECT_TRUE(log.has_value()) << log.error().message();
    writer = std::move(*log).into_writer();
    RouterOptions options;
    options.clock = clock;
    auto made = Router::make(std::make_shared<const settings::Settings>(), *writer, settings::SecretString("sk-or-aux"),
                             std::move(options));
    EXPECT_TRUE(made.has_value());
    router = std::move(*made);
    router->with_credit_observer(credit);
  }
  ~AuxRig() {
    io.stop();
    router.reset();
  }

  // Refuses appends of `kind` (every kind when empty) with "refused by test".
  void refuse(std::string_view kind = {}) {
    auto conn = events::sqlite::Connection::open(db, events::sqlite::OPEN_READWRITE, 5000);
    ASSERT_TRUE(conn.has_value());
    const std::string when = kind.empty() ? "" : " WHEN NEW.kind = '" + std::string(kind) + "'";
    static int n = 0;
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_" + std::to_string(++n) + " BEFORE INSERT ON events" + when +
                           " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
                    .has_value());
  }

  // Starts `fn` on the io_context; `*finished` turns true when it returns.
  void start(std::function<asio::awaitable<void>()> fn, bool* finished) {
    asio::co_spawn(
        io,
        [fn = std::move(fn), finished]() -> asio::awaitable<void> {
          co_await fn();
          *finished = true;
        },
        testkit::rethrow_into_test);
  }
  // Runs the io_context until `done()`; replies and appends arrive from other threads meanwhile.
  void drive(const std::function<bool()>& done) {
    for (;;) {
      io.restart();
      const auto ran = io.poll();
      if (done()) return;
      if (!ran) std::this_thread::yield();
    }
  }
  template <class T>
  T run(std::function<asio::awaitable<T>()> fn) {
    std::optional<T> out;
    bool finished = false;
    start([&]() -> asio::awaitable<void> { out.emplace(co_await fn()); }, &finished);
    drive([&] { return finished; });
    return std::move(*out);
  }

  std::vector<events::EventRecord> rows() {
    auto reader = events::EventReader::open(db);
    EXPECT_TRUE(reader.has_value());
    auto all = reader->read_all();
    EXPECT_TRUE(all.has_value());
    return std::move(*all);
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& r : rows()) out.emplace_back(r.kind.view());
    return out;
  }
  std::size_t hits(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& q : fake.requests()) n += q.path == path;
    return n;
  }
};

// The payload of the only row of type P, failing the test when there is not exactly one.
template <class P>
P only(const std::vector<events::EventRecord>& rows) {
  const P* found = nullptr;
  std::size_t n = 0;
  for (const auto& r : rows)
    if (const auto* p = std::get_if<P>(&r.payload.v)) found = p, ++n;
  EXPECT_EQ(n, 1u);
  return found ? *found : P{};
}

}  // namespace corvane::router::aux_testing
