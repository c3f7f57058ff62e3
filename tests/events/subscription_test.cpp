#include "events/subscription.h"

#include <gtest/gtest.h>

#include <latch>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/async/runtime.h"
#include "base/async/yield.h"
#include "base/log/log.h"
#include "events/event_log.h"
#include "events/sqlite.h"
#include "testkit/temp_dir.h"

namespace subscription_test {

using namespace corvane::events;
using namespace std::chrono_literals;
using corvane_async_testkit::start;
using corvane_async_testkit::Started;

constexpr std::string_view kPayload = R"({"SessionTitleSet":{"session":"s","title":null}})";

// Drives an io_context from the test thread until `done` holds (the test run's time-out is the only
// bound).
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  while (!done()) {
    io.restart();
    io.run_one_for(20ms);
  }
}

// Runs handlers until none comes for a moment, so that a window read in flight on the blocking pool has
// posted its completion and a waiting subscription is parked on the watch. (Only lets things settle;
// no assertion depends on how long anything takes.)
void quiesce(asio::io_context& io) {
  io.restart();
  while (io.run_one_for(50ms) > 0) io.restart();
}

// Runs handlers like quiesce(), but gives up after `max_handlers`: false means the io_context never went
// quiet, the sign of a stream that keeps working while it should be waiting.
bool settles(asio::io_context& io, int max_handlers = 2'000) {
  io.restart();
  for (int n = 0; n < max_handlers; ++n) {
    if (io.run_one_for(50ms) == 0) return true;
    io.restart();
  }
  return false;
}

// What one pull from a subscription gave.
struct Pulled {
  bool done = false;
  std::optional<SubscriptionNext> next;
};

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(db_.parent_path()); }

  WriterHandle& writer() {
    if (!writer_) {
      auto log = EventLog::open(db_, scope_);
      EXPECT_TRUE(log.has_value()) << log.error().message();
      writer_.emplace(std::move(*log).into_writer());
    }
    return *writer_;
  }

  void append(int n) {
    for (int i = 0; i < n; ++i) {
      auto out = std::make_shared<std::optional<AppendResult>>();
      WriterHandle h = writer();
      start(io_, [h, out]() -> asio::awaitable<void> {
        auto op = h.append_raw(RawEvent{"session.title.set", std::string(kPayload)}, "tester");
        *out = co_await std::move(op);
      });
      run_until(io_, [&] { return out->has_value(); });
      ASSERT_TRUE(out->value().has_value()) << out->value().error().message();
    }
  }

  // Deletes rows behind the writer's back, as a compaction would.
  void remove_rows(std::int64_t from, std::int64_t to) {
    auto c = sqlite::Connection::open(db_, sqlite::OPEN_READWRITE, 5000);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->exec("DELETE FROM events WHERE seq BETWEEN " + std::to_string(from) + " AND " + std::to_string(to))
                    .has_value());
  }

  // Starts one next() on the test's io_context.
  std::shared_ptr<Pulled> pull(EventSubscription& sub, Started* started = nullptr) {
    auto p = std::make_shared<Pulled>();
    auto s = start(io_, [&sub, p]() -> asio::awaitable<void> {
      auto op = sub.next();
      p->next.emplace(co_await std::move(op));
      p->done = true;
    });
    if (started) *started = s;
    return p;
  }

  SubscriptionNext pull_now(EventSubscription& sub) {
    auto p = pull(sub);
    run_until(io_, [&] { return p->done; });
    return std::move(*p->next);
  }

  // Takes records until `n` have come or something else does; returns their seqs.
  std::vector<std::int64_t> take(EventSubscription& sub, std::size_t n) {
    std::vector<std::int64_t> out;
    while (out.size() < n) {
      auto next = pull_now(sub);
      if (!next || !*next || !**next) break;
      out.push_back((**next)->seq);
    }
    return out;
  }

  corvane::testkit::TempDir dir_;
  corvane::Uuid id_ = corvane::ids::new_uuid_v7();
  EventScope scope_ = EventScope::task(id_);
  std::filesystem::path db_ = EventScope::task_log_path(dir_.path(), id_);
  asio::io_context io_;
  std::optional<WriterHandle> writer_;
};

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (auto s = from; s <= to; ++s) v.push_back(s);
  return v;
}

// The cursor's schedule on a real log: the windows it asks for and what it yields, as a trace of tokens
// ("[1-32]", "7", "gap 5-9", "end", "wait").
std::vector<std::string> trace(EventReader& reader, SubscriptionCursor cursor, std::int64_t head) {
  std::vector<std::string> out;
  auto window = cursor.after_refresh(head);
  while (window) {
    out.push_back("[" + std::to_string(window->from) + "-" + std::to_string(window->to) + "]");
    EXPECT_TRUE(reader.read_between_outcomes(window->from, window->to, cursor.rows()).has_value());
    while (auto item = cursor.take()) {
      if (*item) {
        out.push_back(std::to_string((*item)->seq));
        continue;
      }
      auto* gap = item->error().get<EventLogError::CompactionGap>();
      out.push_back(gap ? "gap " + std::to_string(gap->gap_start) + "-" + std::to_string(gap->gap_end) : "error");
    }
    if (cursor.ended()) {
      out.push_back("end");
      return out;
    }
    window = cursor.after_window(head);
  }
  out.push_back("wait");
  return out;
}

std::vector<std::string> tokens(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<std::string> seq_tokens(std::int64_t from, std::int64_t to) {
  std::vector<std::string> out;
  for (auto s : range(from, to)) out.push_back(std::to_string(s));
  return out;
}

TEST_F(Subscriptions, WindowScheduleAndGapsOnARealLog) {
  append(100);
  remove_rows(41, 41);  // only the cases that look past 40 see this hole
  auto reader = EventReader::open(db_).value();
  struct Case {
    const char* name;
    std::int64_t head, start;
    bool skip;
    std::vector<std::pair<std::int64_t, std::int64_t>> holes;  // removed for this case only
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"1..40 from 1", 40, 1, false, {}, tokens({{"[1-32]"}, seq_tokens(1, 32), {"[33-40]"}, seq_tokens(33, 40), {"wait"}})},
      {"from 0", 3, 0, false, {}, tokens({{"[1-3]"}, seq_tokens(1, 3), {"wait"}})},
      {"from negative", 3, -7, false, {}, tokens({{"[1-3]"}, seq_tokens(1, 3), {"wait"}})},
      {"from above head", 40, 50, false, {}, {"wait"}},
      {"holes 5..9 of 12", 12, 1, false, {{5, 9}}, tokens({{"[1-12]", "1", "2", "3", "4", "gap 5-9", "end"}})},
      {"holes 5..9 of 12, skip", 12, 1, true, {{5, 9}},
       tokens({{"[1-12]", "1", "2", "3", "4", "10", "11", "12", "wait"}})},
      {"head 40, 31..32 missing", 40, 1, false, {{31, 32}}, tokens({{"[1-32]"}, seq_tokens(1, 30), {"gap 31-32", "end"}})},
      {"head 40, 31..32 missing, skip", 40, 1, true, {{31, 32}},
       tokens({{"[1-32]"}, seq_tokens(1, 30), {"[33-40]"}, seq_tokens(33, 40), {"wait"}})},
      {"the window's last row missing", 41, 33, false, {}, tokens({{"[33-41]"}, seq_tokens(33, 40), {"gap 41-41", "end"}})},
      {"a row missing inside the window", 42, 33, false, {}, tokens({{"[33-42]"}, seq_tokens(33, 40), {"gap 41-41", "end"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holes are made per case on a copy of the rows, so the cases stay independent.
    for (auto [a, b] : c.holes) remove_rows(a, b);
    EXPECT_EQ(trace(reader, SubscriptionCursor(c.start, c.skip), c.head), c.want);
    if (!c.holes.empty()) {
      auto conn = sqlite::Connection::open(db_, sqlite::OPEN_READWRITE, 5000);
      // Put the rows back, copied from rows of the same shape.
      for (auto [a, b] : c.holes)
        for (auto s = a; s <= b; ++s)
          ASSERT_TRUE(conn->exec("INSERT INTO events (seq, kind, payload, idempotency_key, actor_id, created_at) "
                                 "SELECT " + std::to_string(s) + ", kind, payload, randomblob(16), actor_id, created_at "
                                 "FROM events WHERE seq = 1")
                          .has_value());
    }
  }
}

TEST_F(Subscriptions, ReadsOfAHundredEventsGoInWindowsOf32) {
  append(100);
  auto reader = EventReader::open(db_).value();
  auto t = trace(reader, SubscriptionCursor(1, false), 100);
  std::vector<std::string> windows;
  for (const auto& tok : t)
    if (tok.front() == '[') windows.push_back(tok);
  EXPECT_EQ(windows, (std::vector<std::string>{"[1-32]", "[33-64]", "[65-96]", "[97-100]"}));
  EXPECT_EQ(t.back(), "wait");
  EXPECT_EQ(t.size(), 100u + 4u + 1u);
}

TEST_F(Subscriptions, EmptyLogWaitsThenTheFirstAppendWakesIt) {
  EXPECT_EQ(writer().head_seq(), 0);
  auto sub = writer().subscribe(0, false);
  auto p = pull(sub);
  quiesce(io_);
  EXPECT_FALSE(p->done);
  EXPECT_EQ(active_subscribers(), 1u);
  append(1);
  run_until(io_, [&] { return p->done; });
  ASSERT_TRUE(p->next->has_value() && p->next->value().has_value());
  EXPECT_EQ((*p->next)->value()->seq, 1);
}

TEST_F(Subscriptions, FromAboveTheHeadYieldsNothingUntilTheHeadReachesIt) {
  append(3);
  auto sub = writer().subscribe(5, false);
  auto p = pull(sub);
  append(1);  // seq 4: still below the start
  quiesce(io_);
  EXPECT_FALSE(p->done);
  append(1);
  run_until(io_, [&] { return p->done; });
  EXPECT_EQ((*p->next)->value()->seq, 5);
}

TEST_F(Subscriptions, GapEndsTheStreamUnlessSkipping) {
  append(12);
  remove_rows(5, 9);

  auto strict = writer().subscribe(1, false);
  EXPECT_EQ(take(strict, 100), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // take() stopped at the error item; ask again to see what follows it.
  auto after = pull_now(strict);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value()) << "end of stream after the gap";

  auto again = writer().subscribe(1, false);
  take(again, 4);
  auto gap = pull_now(again);
  ASSERT_TRUE(gap.has_value() && gap->has_value() && !(*gap)->has_value());
  EXPECT_EQ((*gap)->error().message(),
            "subscribe stream sequence gap: seqs [5..=9] missing \u2014 caller did not opt into compaction-skip mode");
  EXPECT_FALSE(pull_now(again)->has_value());

  auto skipping = writer().subscribe(1, true);
  EXPECT_EQ(take(skipping, 7), (std::vector<std::int64_t>{1, 2, 3, 4, 10, 11, 12}));
  auto p = pull(skipping);
  quiesce(io_);
  EXPECT_FALSE(p->done) << "caught up: waits";
  append(1);
  run_until(io_, [&] { return p->done; });
  EXPECT_EQ((*p->next)->value()->seq, 13);
}

// A stream far behind the head reads several windows in one trip to the blocking pool: the rows, their
// order and the gap rules must stay those of one window at a time, with holes inside the log and at its
// end. A strict stream reports a hole at the end up to the end of the window that found it (the window
// of 32 from the start seq); a skipping one passes over it and then waits for the next commit instead of
// reading the missing stretch again and again.
TEST_F(Subscriptions, CatchUpOverCompactedStretchesKeepsGapRules) {
  append(600);
  remove_rows(300, 310);
  remove_rows(590, 600);
  struct Case {
    std::int64_t from;
    bool skip;
    std::vector<std::int64_t> seqs;
    std::optional<std::pair<std::int64_t, std::int64_t>> gap;  // strict: the error after `seqs`
  };
  std::vector<std::int64_t> skipped = range(1, 299);
  for (auto s : range(311, 589)) skipped.push_back(s);
  // Strict cases first: each skipping one appends an event past the end (and removes it again).
  const Case cases[] = {
      {1, false, range(1, 299), std::pair{300, 310}},
      {290, false, range(290, 299), std::pair{300, 310}},
      {311, false, range(311, 589), std::pair{590, 598}},  // window [567-598]
      {595, false, {}, std::pair{595, 600}},               // window [595-600], the head
      {1, true, skipped, std::nullopt},
      {311, true, range(311, 589), std::nullopt},
      {595, true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << (c.skip ? " skipping" : " strict"));
    auto sub = writer().subscribe(c.from, c.skip);
    // Exactly the records expected: take() would consume an error item that came in their place.
    EXPECT_EQ(take(sub, c.seqs.size()), c.seqs);
    if (c.gap) {
      auto gap = pull_now(sub);
      ASSERT_TRUE(gap.has_value() && gap->has_value() && !(*gap)->has_value());
      auto* g = (*gap)->error().get<EventLogError::CompactionGap>();
      ASSERT_NE(g, nullptr) << (*gap)->error().message();
      EXPECT_EQ(std::pair(g->gap_start, g->gap_end), *c.gap);
      EXPECT_FALSE(pull_now(sub)->has_value());
      continue;
    }
    auto p = pull(sub);
    ASSERT_TRUE(settles(io_)) << "caught up past the compacted end: the stream must sleep, not read again";
    EXPECT_FALSE(p->done) << "caught up: waits";
    const std::int64_t next = writer().head_seq() + 1;
    append(1);
    run_until(io_, [&] { return p->done; });
    ASSERT_TRUE(p->next->has_value() && p->next->value().has_value());
    EXPECT_EQ((*p->next)->value()->seq, next);
    remove_rows(next, next);  // the log's end stays compacted for the next case
  }
}

// Windows read in one trip end at the head seen when they were planned; once the head has moved on, the
// next window is longer, and what was read for the shorter one is dropped, not delivered twice or short.
TEST_F(Subscriptions, WindowsReadBeforeTheHeadMovedAreDropped) {
  append(40);
  auto sub = writer().subscribe(1, false);
  EXPECT_EQ(take(sub, 1), (std::vector<std::int64_t>{1}));  // [1-32] and [33-40] are read by now
  append(30);
  EXPECT_EQ(take(sub, 69), range(2, 70));
  auto p = pull(sub);
  quiesce(io_);
  EXPECT_FALSE(p->done);
  append(1);
  run_until(io_, [&] { return p->done; });
  EXPECT_EQ((*p->next)->value()->seq, 71);

  // Discarded with windows read and not yet delivered: the count drops at once.
  {
    auto early = writer().subscribe(1, false);
    EXPECT_EQ(take(early, 1), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(active_subscribers(), 2u);
  }
  EXPECT_EQ(active_subscribers(), 1u);
}

// Windows that came in one trip are still delivered one at a time, with a turn for the executor's
// other tasks between them, so a stream catching up cannot starve its neighbours.
TEST_F(Subscriptions, CatchingUpGivesOtherTasksATurnBetweenWindows) {
  append(100);
  auto sub = writer().subscribe(1, false);
  auto turns = std::make_shared<std::int64_t>(0);
  auto at_seq = std::make_shared<std::vector<std::int64_t>>();  // the neighbour's turns seen at each record
  auto done = std::make_shared<bool>(false);
  start(io_, [&sub, turns, at_seq, done]() -> asio::awaitable<void> {
    while (at_seq->size() < 100) {
      auto op = sub.next();
      auto next = co_await std::move(op);
      if (!next || !*next || !**next) break;
      at_seq->push_back(*turns);
    }
    *done = true;
  });
  start(io_, [turns, done]() -> asio::awaitable<void> {
    while (!*done) {
      ++*turns;
      auto y = corvane::async::yield_turn();
      co_await std::move(y);
    }
  });
  run_until(io_, [&] { return *done; });
  ASSERT_EQ(at_seq->size(), 100u);
  for (std::size_t first : {32u, 64u, 96u}) {
    SCOPED_TRACE(first + 1);
    EXPECT_GT((*at_seq)[first], (*at_seq)[first - 1]) << "no turn between two windows";
  }
}

TEST_F(Subscriptions, WriterShutdownEndsTheStreamWithoutAnError) {
  append(3);
  auto sub = writer().subscribe(1, false);
  auto late = writer().subscribe(2, false);
  EXPECT_EQ(take(sub, 3), (std::vector<std::int64_t>{1, 2, 3}));
  auto p = pull(sub);
  quiesce(io_);
  EXPECT_FALSE(p->done);
  writer_.reset();  // the last handle: drains and joins the writer
  run_until(io_, [&] { return p->done; });
  ASSERT_TRUE(p->next->has_value());
  EXPECT_FALSE(p->next->value().has_value()) << "end of stream, not an error";
  EXPECT_FALSE(pull_now(sub)->has_value());
  // Events committed before the end are still delivered to a subscription that starts afterwards.
  EXPECT_EQ(take(late, 10), (std::vector<std::int64_t>{2, 3}));
  EXPECT_FALSE(pull_now(late)->has_value());
}

TEST_F(Subscriptions, OpenFailureIsTheOnlyItem) {
  append(1);
  EventSubscription sub(dir_ / "missing" / "events.db", writer().head_watch(), 1, false);
  auto first = pull_now(sub);
  ASSERT_TRUE(first.has_value() && first->has_value() && !(*first)->has_value());
  EXPECT_EQ((*first)->error().kind(), EventLogError::Kind::Sqlite);
  EXPECT_FALSE(pull_now(sub)->has_value());
  EXPECT_EQ(active_subscribers(), 0u);
}

TEST_F(Subscriptions, WarningAtTheHundredthStartedSubscriber) {
  ASSERT_EQ(active_subscribers(), 0u);
  append(1);
  const std::string message =
      "active subscriber count crossed warn threshold; each subscriber holds an RO SQLite connection + 1 file "
      "descriptor \u2014 investigate caller fan-out before further growth approaches OS ulimit";
  corvane::log::Capture capture;
  auto warnings = [&] { return capture.count("corvane_events::subscribe", message); };
  std::vector<std::unique_ptr<EventSubscription>> subs;
  for (int i = 0; i < 100; ++i) subs.push_back(std::make_unique<EventSubscription>(writer().subscribe(1, true)));
  EXPECT_EQ(warnings(), 0u) << "created, not started";
  for (int i = 0; i < 99; ++i) ASSERT_EQ(take(*subs[i], 1).size(), 1u);
  EXPECT_EQ(warnings(), 0u);
  ASSERT_EQ(take(*subs[99], 1).size(), 1u);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(active_subscribers(), 100u);
  for (const auto& r : capture.records())
    if (r.message == message) {
      EXPECT_EQ(*r.field("active"), "100");
      EXPECT_EQ(*r.field("threshold"), "100");
    }

  subs.erase(subs.begin());
  EXPECT_EQ(active_subscribers(), 99u);
  subs.push_back(std::make_unique<EventSubscription>(writer().subscribe(1, true)));
  ASSERT_EQ(take(*subs.back(), 1).size(), 1u);
  EXPECT_EQ(warnings(), 2u) << "climbing from 99 to 100 again warns again";
  subs.push_back(std::make_unique<EventSubscription>(writer().subscribe(1, true)));
  ASSERT_EQ(take(*subs.back(), 1).size(), 1u);
  EXPECT_EQ(warnings(), 2u) << "the 101st does not";
  subs.clear();
  EXPECT_EQ(active_subscribers(), 0u);
}

TEST_F(Subscriptions, CancelledWaitConsumesNothingAndTheStreamGoesOn) {
  append(1);
  auto sub = writer().subscribe(1, false);
  EXPECT_EQ(take(sub, 1), (std::vector<std::int64_t>{1}));
  Started started;
  auto p = pull(sub, &started);
  quiesce(io_);
  ASSERT_FALSE(p->done);
  started.cancel();
  run_until(io_, [&] { return p->done; });
  ASSERT_FALSE(p->next->has_value());
  EXPECT_EQ(p->next->error().kind, corvane::async::AsyncError::Kind::cancelled);
  append(1);
  EXPECT_EQ(take(sub, 1), (std::vector<std::int64_t>{2}));
}

TEST_F(Subscriptions, DiscardedWhileItsNextIsSuspendedLeaksNothing) {
  append(1);
  // The task owns the subscription: cancelling it while next() waits ends the task, which discards the
  // subscription while the wait is still parked on the watch.
  auto owner = std::make_shared<bool>(false);
  Started started = start(io_, [sub = std::make_shared<EventSubscription>(writer().subscribe(1, false)),
                                owner]() -> asio::awaitable<void> {
    for (;;) {
      auto op = sub->next();
      auto next = co_await std::move(op);
      if (!next) break;
      *owner = true;
    }
  });
  run_until(io_, [&] { return *owner; });
  quiesce(io_);
  EXPECT_EQ(active_subscribers(), 1u);
  started.cancel();
  run_until(io_, [&] { return *started.done; });
  EXPECT_EQ(active_subscribers(), 0u);

  // The same, but the task never resumes: its io_context goes away with the frame parked.
  {
    asio::io_context io;
    auto parked = std::make_shared<bool>(false);
    start(io, [sub = std::make_shared<EventSubscription>(writer().subscribe(2, false)), parked]() -> asio::awaitable<void> {
      *parked = true;
      auto op = sub->next();
      auto next = co_await std::move(op);
      (void)next;
    });
    run_until(io, [&] { return *parked && active_subscribers() == 1; });
    io.restart();
    io.poll();
  }
  EXPECT_EQ(active_subscribers(), 0u);
}

TEST_F(Subscriptions, HandleReadsOneKindOverAFreshConnection) {
  append(3);
  auto rows = writer().read_kind_between(2, 3, "session.title.set");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].seq, 2);
  EXPECT_TRUE(writer().read_kind_between(1, 3, "other.kind")->empty());

  // The log's own reader sees the same file.
  auto log = EventLog::open(db_, scope_);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->reader().max_seq().value(), 3);
}

// Sized for a sanitizer build on two busy cores: enough commits to interleave windows, waits and
// wake-ups many times over; volume belongs in the benchmarks.
TEST_F(Subscriptions, StressFourProducersEightSubscribers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 1'500;
  constexpr std::int64_t kTotal = kProducers * kPerProducer;
  constexpr int kSubscribers = 8;
  WriterHandle handle = writer();
  corvane::async::Runtime rt({.worker_threads = 4});

  struct Seen {
    std::atomic<std::int64_t> last{0};
    std::atomic<bool> in_order{true};
    std::atomic<bool> finished{false};
  };
  std::vector<std::unique_ptr<Seen>> seen;
  std::latch finished(kSubscribers);
  for (int i = 0; i < kSubscribers; ++i) {
    seen.push_back(std::make_unique<Seen>());
    corvane::async::spawn(rt.make_strand(), "stress-sub",
                          [sub = std::make_shared<EventSubscription>(handle.subscribe(1, false)),
                           s = seen.back().get(), &finished]() -> asio::awaitable<void> {
                            while (s->last.load() < kTotal) {
                              auto op = sub->next();
                              auto next = co_await std::move(op);
                              if (!next || !*next || !**next) {
                                s->in_order = false;
                                break;
                              }
                              if ((**next)->seq != s->last.load() + 1) s->in_order = false;
                              s->last = (**next)->seq;
                            }
                            s->finished = true;
                            finished.count_down();
                          });
  }
  std::atomic<int> failed_appends{0};
  for (int p = 0; p < kProducers; ++p) {
    corvane::async::spawn(rt.make_strand(), "stress-producer", [handle, &failed_appends]() -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto op = handle.append(EventPayload{payload::SessionTitleSet{"s", std::nullopt}}, "p");
        auto r = co_await std::move(op);
        if (!r) ++failed_appends;
      }
    });
  }
  // Every subscriber ends: at the last event, or early on the first item out of order.
  finished.wait();
  EXPECT_EQ(failed_appends.load(), 0);
  for (const auto& s : seen) {
    EXPECT_TRUE(s->in_order.load());
    EXPECT_EQ(s->last.load(), kTotal);
  }
  rt.shutdown();
  EXPECT_EQ(active_subscribers(), 0u);
}

}  // namespace subscription_test
