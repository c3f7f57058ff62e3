#include "events/writer_handle.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/async/runtime.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "events/event_log.h"
#include "events/schema.h"
#include "events/sqlite.h"
#include "events/writer_worker.h"
#include "testkit/temp_dir.h"

namespace writer_handle_test {

using namespace corvane::events;
using namespace std::chrono_literals;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using Outcome = std::shared_ptr<std::optional<AppendResult>>;

// Threads of this process with the writer's name.
int writer_threads() {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == writer_worker::THREAD_NAME) ++n;
  }
  return n;
}

// Read access to a log from outside the writer.
struct Peek {
  sqlite::Connection conn;
  explicit Peek(const std::filesystem::path& p)
      : conn(std::move(*sqlite::Connection::open(p, sqlite::OPEN_READWRITE, 5000))) {}
  std::int64_t scalar(std::string_view sql) {
    auto s = conn.prepare(sql);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->step().value(), sqlite::Step::Row);
    return s->column_int64(0).value();
  }
  std::vector<std::int64_t> seqs() {
    std::vector<std::int64_t> out;
    auto s = conn.prepare("SELECT seq FROM events ORDER BY seq");
    while (s->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) out.push_back(s->column_int64(0).value());
    return out;
  }
};

// Drives an io_context from the test thread until `done` holds; a wait that never ends is bounded by the
// test's time-out, not by a clock of its own.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  while (!done()) {
    io.restart();
    io.run_one_for(20ms);
  }
}

class Handle : public ::testing::Test {
 protected:
  WriterHandle open(std::shared_ptr<const corvane::Clock> clock = nullptr) {
    auto log = EventLog::open(db_, scope_, std::move(clock));
    EXPECT_TRUE(log.has_value()) << log.error().message();
    return std::move(*log).into_writer();
  }

  Outcome append(const WriterHandle& h, std::string kind = "test.kind",
                 std::optional<IdempotencySeed> seed = std::nullopt, corvane_async_testkit::Started* coro = nullptr) {
    auto out = std::make_shared<std::optional<AppendResult>>();
    auto s = start(io_, [h, out, kind, seed]() -> asio::awaitable<void> {
      auto op = h.append_raw(RawEvent{kind, R"({"x":1})"}, "tester", seed);
      *out = co_await std::move(op);
    });
    if (coro) *coro = s;
    return out;
  }

  AppendResult append_now(const WriterHandle& h, std::string kind = "test.kind",
                          std::optional<IdempotencySeed> seed = std::nullopt) {
    auto out = append(h, std::move(kind), std::move(seed));
    run_until(io_, [&] { return out->has_value(); });
    return **out;
  }

  corvane::testkit::TempDir dir_;
  corvane::Uuid id_ = corvane::ids::new_uuid_v7();
  EventScope scope_ = EventScope::task(id_);
  std::filesystem::path db_ = EventScope::task_log_path(dir_.path(), id_);
  asio::io_context io_;
  void SetUp() override { std::filesystem::create_directories(db_.parent_path()); }
};

TEST_F(Handle, OpenCreatesAStampedLogWithNoTemporaryLeft) {
  auto h = open();
  EXPECT_EQ(h.head_seq(), 0);
  EXPECT_TRUE(std::filesystem::exists(db_));
  EXPECT_FALSE(std::filesystem::exists(db_.string() + ".creating"));
  Peek peek(db_);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM meta WHERE key = 'schema_version' AND value = '1'"), 1);
}

TEST_F(Handle, HeadSeqStartsAtTheHighestStoredSeq) {
  {
    auto h = open();
    for (int i = 1; i <= 42; ++i) ASSERT_EQ(append_now(h).value(), i);
    EXPECT_EQ(h.head_seq(), 42);
  }
  auto again = open();
  EXPECT_EQ(again.head_seq(), 42);
  EXPECT_EQ(append_now(again).value(), 43);
}

TEST_F(Handle, HeadWatchWakesOnEachCommitAndClosesWithTheWriter) {
  std::optional<WriterHandle> h = open();
  auto seen = std::make_shared<std::vector<std::int64_t>>();
  auto closed = std::make_shared<bool>(false);
  start(io_, [rx = h->head_watch(), seen, closed]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto wait = rx.changed();
      auto next = co_await std::move(wait);
      if (!next) break;
      seen->push_back(next->value);
    }
    *closed = true;
  });
  settle(io_);
  EXPECT_EQ(append_now(*h).value(), 1);
  run_until(io_, [&] { return !seen->empty(); });
  EXPECT_EQ(seen->back(), 1);
  EXPECT_FALSE(*closed);
  h.reset();
  run_until(io_, [&] { return *closed; });
}

TEST_F(Handle, PathOutsideTheScopeFolderFailsBeforeAnyFileIsCreated) {
  const auto scope = EventScope::project(id_);
  const auto archive = dir_ / ("prev-project-" + id_.to_string() + "-archive");
  std::filesystem::create_directories(archive);
  auto log = EventLog::open(archive / "events.db", scope);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().kind(), EventLogError::Kind::InvalidInput);
  EXPECT_TRUE(std::filesystem::is_empty(archive));
}

TEST_F(Handle, MissingFolderIsASqliteErrorAndCreatesNothing) {
  const auto id = corvane::ids::new_uuid_v7();
  const auto db = EventScope::task_log_path(dir_.path(), id);
  auto log = EventLog::open(db, EventScope::task(id));
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().kind(), EventLogError::Kind::Sqlite) << log.error().message();
  EXPECT_FALSE(std::filesystem::exists(db.parent_path()));
}

TEST_F(Handle, NewerStampLeavesNoWriterThreadBehind) {
  {
    auto c = sqlite::Connection::open(db_, sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 1000);
    ASSERT_TRUE(c->exec(schema::DDL).has_value());
    ASSERT_TRUE(c->exec("INSERT INTO meta VALUES ('schema_version', '2', 0)").has_value());
  }
  const int before = writer_threads();
  auto log = EventLog::open(db_, scope_);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().kind(), EventLogError::Kind::SchemaVersionTooNew);
  EXPECT_EQ(writer_threads(), before);
}

TEST_F(Handle, LeftoverTemporaryFileIsReusedAndACorruptOneReplaced) {
  const std::filesystem::path tmp = db_.string() + ".creating";
  {
    // A half-built file: the events table with one row, nothing else.
    auto c = sqlite::Connection::open(tmp, sqlite::OPEN_READWRITE | sqlite::OPEN_CREATE, 1000);
    ASSERT_TRUE(c->exec("CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, payload "
                        "TEXT NOT NULL, idempotency_key BLOB NOT NULL, actor_id TEXT NOT NULL, created_at INTEGER "
                        "NOT NULL) STRICT; INSERT INTO events VALUES (NULL, 'k', '{}', x'00', 'a', 1);")
                    .has_value());
  }
  {
    auto h = open();
    EXPECT_EQ(h.head_seq(), 1) << "the leftover file was reused";
  }
  EXPECT_FALSE(std::filesystem::exists(tmp));

  std::filesystem::remove(db_);
  corvane::testkit::write_file(tmp, std::string(8192, 'Z'));
  auto h = open();
  EXPECT_EQ(h.head_seq(), 0);
  EXPECT_EQ(append_now(h).value(), 1);
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(Handle, DuplicateSeedIsIdempotentAndTheNextAppendTakesTheNextSeq) {
  auto h = open();
  const IdempotencySeed seed{id_, "outbox", "msg-1", "deliver"};
  ASSERT_EQ(append_now(h, "k", seed).value(), 1);
  auto dup = append_now(h, "k", seed);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), EventLogError::Kind::Idempotent);
  EXPECT_EQ(h.head_seq(), 1);
  EXPECT_EQ(append_now(h).value(), 2);
  EXPECT_EQ(Peek(db_).scalar("SELECT count(*) FROM events"), 2);
}

TEST_F(Handle, ClockBefore1970RefusesThroughTheHandle) {
  auto clock = std::make_shared<corvane::ManualClock>();
  auto h = open(clock);
  ASSERT_EQ(append_now(h).value(), 1);
  clock->set_system(std::chrono::system_clock::time_point(-5s));
  auto r = append_now(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EventLogError::Kind::InvalidInput);
  clock->set_system(std::chrono::system_clock::time_point(5s));
  EXPECT_EQ(append_now(h).value(), 2);
  EXPECT_EQ(Peek(db_).scalar("SELECT created_at FROM events WHERE seq = 2"), 5'000'000);
}

TEST_F(Handle, EightProducersGetEveryNumberOnceInTheirOwnOrder) {
  constexpr int kProducers = 8, kEach = 10'000;
  auto h = open();
  std::vector<std::vector<std::int64_t>> got(kProducers);
  std::atomic<int> failures{0};
  {
    corvane::async::Runtime rt({.worker_threads = 2});
    std::latch done(kProducers);
    for (int p = 0; p < kProducers; ++p) {
      corvane::async::spawn(rt.make_strand(), "producer", [&, p]() -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          auto op = h.append_raw(RawEvent{"test.kind", "{\"p\":" + std::to_string(p) + "}"}, "p");
          auto r = co_await std::move(op);
          if (r) got[p].push_back(*r);
          else ++failures;
        }
        done.count_down();
      });
    }
    done.wait();
  }
  EXPECT_EQ(failures.load(), 0);
  std::vector<bool> seen(kProducers * kEach + 1, false);
  for (const auto& seqs : got) {
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kEach));
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      if (i > 0) {
        ASSERT_LT(seqs[i - 1], seqs[i]) << "a producer's order was not kept";
      }
      ASSERT_GE(seqs[i], 1);
      ASSERT_LE(seqs[i], kProducers * kEach);
      ASSERT_FALSE(seen[seqs[i]]) << "seq " << seqs[i] << " given twice";
      seen[seqs[i]] = true;
    }
  }
  EXPECT_EQ(h.head_seq(), kProducers * kEach);
  Peek peek(db_);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM events"), kProducers * kEach);
  EXPECT_EQ(peek.scalar("SELECT max(seq) FROM events"), kProducers * kEach);
}

// Another connection holds the write lock, so the writer sits on its first job: 256 more fill the
// queue and the one after them waits for a slot. Cancelled there, it is never written; one cancelled
// while queued is written all the same. Once the lock goes, the rest commit in the order they began.
TEST_F(Handle, FullQueueHoldsBackTheNextAppendWhileTheLogIsLocked) {
  auto h = open();
  Peek locker(db_);
  ASSERT_TRUE(locker.conn.exec("BEGIN IMMEDIATE").has_value());

  constexpr int kTotal = 1 + static_cast<int>(WriterHandle::QUEUE_CAPACITY) + 1;
  std::vector<Outcome> outs;
  std::vector<corvane_async_testkit::Started> coros(kTotal);
  for (int i = 0; i < kTotal; ++i) {
    outs.push_back(append(h, "k" + std::to_string(i + 1), std::nullopt, &coros[i]));
    settle(io_);
  }
  coros[kTotal - 1].cancel();  // still waiting for a slot
  coros[99].cancel();          // already queued
  settle(io_);
  ASSERT_TRUE(outs[kTotal - 1]->has_value());
  EXPECT_EQ((*outs[kTotal - 1])->error().kind(), EventLogError::Kind::WriterChannelClosed);
  ASSERT_TRUE(outs[99]->has_value());
  EXPECT_EQ((*outs[99])->error().kind(), EventLogError::Kind::WriterReplyClosed);
  for (int i = 0; i < kTotal - 1; ++i) EXPECT_FALSE(i != 99 && outs[i]->has_value()) << "append " << i + 1;

  ASSERT_TRUE(locker.conn.exec("COMMIT").has_value());
  run_until(io_, [&] {
    for (int i = 0; i < kTotal - 1; ++i)
      if (!outs[i]->has_value()) return false;
    return true;
  });
  for (int i = 0; i < kTotal - 1; ++i) {
    if (i == 99) continue;
    ASSERT_TRUE((*outs[i])->has_value()) << (*outs[i])->error().message();
    EXPECT_EQ(**outs[i], i + 1);
  }
  EXPECT_EQ(locker.scalar("SELECT count(*) FROM events"), kTotal - 1);
  EXPECT_EQ(locker.scalar("SELECT count(*) FROM events WHERE seq = 100 AND kind = 'k100'"), 1);
  EXPECT_EQ(locker.scalar("SELECT count(*) FROM events WHERE kind = 'k258'"), 0);
}

TEST_F(Handle, DroppingTheLastHandleCommitsEveryQueuedAppendFirst) {
  {
    auto h = open();
    // The coroutines hold no clone: once their jobs are queued, `h` is the last handle.
    for (int i = 0; i < 100; ++i) {
      start(io_, [hp = &h]() -> asio::awaitable<void> {
        auto op = hp->append_raw(RawEvent{"k", "{}"}, "a");
        (void)co_await std::move(op);
      });
    }
    settle(io_);  // all 100 queued; their replies are never read
  }  // the drop joins the writer
  EXPECT_EQ(writer_threads(), 0);
  EXPECT_EQ(Peek(db_).scalar("SELECT count(*) FROM events"), 100);
}

TEST_F(Handle, AppendAfterTheWriterFinishedIsChannelClosed) {
  std::optional<asio::awaitable<AppendResult>> op;
  {
    auto h = open();
    op.emplace(h.append_raw(RawEvent{"k", "{}"}, "a"));
  }
  auto out = std::make_shared<std::optional<AppendResult>>();
  start(io_, [&op, out]() -> asio::awaitable<void> { *out = co_await std::move(*op); });
  run_until(io_, [&] { return out->has_value(); });
  ASSERT_FALSE(out->value().has_value());
  EXPECT_EQ(out->value().error().kind(), EventLogError::Kind::WriterChannelClosed);
}

TEST_F(Handle, CloseAndWaitEndsOnlyAfterEveryCloneIsGoneAndTheWriterFinished) {
  auto first = open();
  std::optional<WriterHandle> second = first;
  ASSERT_EQ(append_now(first).value(), 1);

  bool closed = false;
  start(io_, [first = std::move(first), &closed]() mutable -> asio::awaitable<void> {
    co_await WriterHandle::close_and_wait(std::move(first));
    closed = true;
  });
  settle(io_);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(second->writer_finished());
  EXPECT_EQ(append_now(*second).value(), 2) << "the other clone still appends";

  second.reset();  // the close_and_wait holds the join guard, so this drop does not join
  run_until(io_, [&] { return closed; });
  EXPECT_EQ(writer_threads(), 0);

  // On the last clone it completes as soon as the writer is done.
  auto h = open();
  bool closed_last = false;
  start(io_, [h, &closed_last]() mutable -> asio::awaitable<void> {
    co_await WriterHandle::close_and_wait(std::move(h));
    closed_last = true;
  });
  h = open();  // a clone of the same writer
  settle(io_);
  EXPECT_FALSE(closed_last);
  { auto gone = std::move(h); }
  run_until(io_, [&] { return closed_last; });
}

TEST_F(Handle, ConcurrentOpensInOneProcessShareOneWriter) {
  constexpr int kThreads = 8, kEach = 50;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  // Outlive the writer: a reply may still be on its way out of the writer thread when its waiter ends.
  std::vector<asio::io_context> ios(kThreads);
  std::atomic<int> ok{0};
  std::atomic<int> max_writers{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      auto log = EventLog::open(db_, scope_);
      if (!log) return;
      auto h = std::move(*log).into_writer();
      max_writers = std::max(max_writers.load(), writer_threads());
      int done = 0;
      for (int i = 0; i < kEach; ++i) {
        start(ios[t], [h, &done, &ok]() -> asio::awaitable<void> {
          auto op = h.append_raw(RawEvent{"k", "{}"}, "a");
          if (co_await std::move(op)) ++ok;
          ++done;
        });
      }
      run_until(ios[t], [&] { return done == kEach; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(writer_threads(), 0);
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(max_writers.load(), 1);
  Peek peek(db_);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM events"), kThreads * kEach);
  EXPECT_EQ(peek.scalar("SELECT max(seq) FROM events"), kThreads * kEach);
  EXPECT_FALSE(std::filesystem::exists(db_.string() + ".creating"));
}

// ---- child processes ----

// Opens the log in a forked child and appends `count` events (or until killed), writing each
// acknowledged seq to `fd` as 8 bytes. Never returns.
[[noreturn]] void child_append(const std::filesystem::path& db, const EventScope& scope, int count, int fd,
                               int start_fd = -1) {
  if (start_fd >= 0) {
    char c;
    if (::read(start_fd, &c, 1) != 1) ::_exit(3);
  }
  auto log = EventLog::open(db, scope);
  if (!log) ::_exit(2);
  auto h = std::move(*log).into_writer();
  asio::io_context io;
  bool failed = false;
  start(io, [h, count, fd, &failed]() -> asio::awaitable<void> {
    for (int i = 0; count < 0 || i < count; ++i) {
      auto op = h.append_raw(RawEvent{"crash.test", "{}"}, "child");
      auto r = co_await std::move(op);
      if (!r) {
        failed = true;
        co_return;
      }
      std::int64_t seq = *r;
      if (::write(fd, &seq, sizeof seq) != sizeof seq) ::_exit(4);
    }
  });
  io.run();
  { auto gone = std::move(h); }
  ::_exit(failed ? 5 : 0);
}

TEST_F(Handle, EveryAcknowledgedAppendSurvivesAKill) {
  std::mt19937 rng(std::random_device{}());
  std::int64_t acked_max = 0;
  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_append(db_, scope_, -1, fds[1]);
    }
    ::close(fds[1]);
    // Kill after a random number of acknowledgements (sometimes before the first, during creation).
    const int wait_for = std::uniform_int_distribution<int>(0, 300)(rng);
    std::set<std::int64_t> acked;
    std::int64_t seq;
    while (static_cast<int>(acked.size()) < wait_for && ::read(fds[0], &seq, sizeof seq) == sizeof seq)
      acked.insert(seq);
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &seq, sizeof seq) == sizeof seq) acked.insert(seq);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << status;

    if (!std::filesystem::exists(db_)) {
      ASSERT_TRUE(acked.empty());
      continue;
    }
    auto h = open();  // also recovers the write-ahead log
    { auto gone = std::move(h); }
    Peek peek(db_);
    auto seqs = peek.seqs();
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<std::int64_t>(i + 1)) << "gap";
    for (auto s : acked) ASSERT_LE(s, static_cast<std::int64_t>(seqs.size())) << "acknowledged seq " << s << " lost";
    ASSERT_GE(static_cast<std::int64_t>(seqs.size()), acked_max);
    acked_max = static_cast<std::int64_t>(seqs.size());
  }
  EXPECT_GT(acked_max, 0);
}

TEST_F(Handle, ConcurrentCreationInTwoProcessesLosesNothing) {
  constexpr int kEach = 200;
  for (int round = 0; round < 10; ++round) {
    const auto id = corvane::ids::new_uuid_v7();
    const auto scope = EventScope::task(id);
    const auto db = EventScope::task_log_path(dir_.path(), id);
    std::filesystem::create_directories(db.parent_path());
    int acks[2], go[2];
    ASSERT_EQ(::pipe(acks), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (auto& kid : kids) {
      kid = ::fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        ::close(acks[0]);
        ::close(go[1]);
        child_append(db, scope, kEach, acks[1], go[0]);
      }
    }
    ::close(acks[1]);
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "xx", 2), 2);  // both start at once
    ::close(go[1]);
    std::set<std::int64_t> acked;
    std::int64_t seq;
    while (::read(acks[0], &seq, sizeof seq) == sizeof seq) ASSERT_TRUE(acked.insert(seq).second);
    ::close(acks[0]);
    for (auto kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    ASSERT_EQ(acked.size(), 2u * kEach);
    Peek peek(db);
    EXPECT_EQ(peek.scalar("SELECT count(*) FROM events"), 2 * kEach) << "round " << round;
    EXPECT_EQ(peek.scalar("SELECT max(seq) FROM events"), 2 * kEach);
    EXPECT_FALSE(std::filesystem::exists(db.string() + ".creating"));
  }
}

TEST(JoinGuardTest, SelfJoinIsLoggedAndAThrowingBodyIsReportedAtJoin) {
  corvane::log::Capture capture;
  {
    auto holder = std::make_shared<std::shared_ptr<JoinGuard>>();
    std::latch ready(1), dropped(1);
    auto guard = JoinGuard::start("selfjoin-test", [holder, &ready, &dropped] {
      ready.wait();
      holder->reset();  // the last reference goes on the thread itself
      dropped.count_down();
    });
    ASSERT_TRUE(guard.has_value());
    *holder = std::shared_ptr<JoinGuard>(std::move(*guard));
    ready.count_down();
    dropped.wait();
  }
  EXPECT_EQ(capture.count("corvane_events::writer",
                          "last writer handle dropped on its own worker thread; cannot self-join"),
            1u);
  {
    auto guard = JoinGuard::start("throw-test", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_EQ(capture.count("corvane_events::writer", "writer worker thread panicked"), 1u);
}

}  // namespace writer_handle_test
