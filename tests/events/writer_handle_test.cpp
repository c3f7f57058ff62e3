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
#include <utility>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/async/runtime.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "events/reader.h"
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

// Drives an io_context from the test thread until `done` holds (the test run's time-out is the only
// bound).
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

// One value of every variant, in index order: the variant's default value (the kind comes from the
// tag, whatever the fields hold) plus a few with text that must survive the writer's escapes.
template <std::size_t... I>
std::vector<EventPayload> every_variant(std::index_sequence<I...>) {
  std::vector<EventPayload> out;
  (out.push_back(EventPayload{EventPayload::Variant(std::in_place_index<I>)}), ...);
  return out;
}

TEST_F(Handle, EveryPayloadVariantAppendsTypedAndReadsBackWithItsPublishedKind) {
  std::vector<EventPayload> table = every_variant(std::make_index_sequence<EventPayload::kTypedCount>{});
  table.push_back(EventPayload{payload::SessionTitleSet{corvane::CompactString("s-\u00e9"), "tab\t\"q\" \U0001F600"}});
  table.push_back(EventPayload{payload::FileFreed{"dir/with space/\x01.txt"}});
  auto h = open();

  struct Row {
    std::size_t index;
    std::optional<AppendResult> result;
  };
  auto rows = std::make_shared<std::vector<Row>>();
  // Unrecognized sits in the middle of the table, so a seq it used up would show as a gap.
  const std::size_t unrecognized_at = 40;
  std::int64_t head_before_unrecognized = -1;
  bool done = false;
  start(io_, [&, h, rows]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i == unrecognized_at) {
        head_before_unrecognized = h.head_seq();
        auto op = h.append(EventPayload{payload::Unrecognized{R"({"FromTheFuture":{"x":1}})"}}, "tester");
        AppendResult r = co_await std::move(op);
        rows->push_back(Row{EventPayload::kUnrecognizedIndex, std::move(r)});
        EXPECT_EQ(h.head_seq(), head_before_unrecognized);
      }
      auto op = h.append(table[i], "tester");
      AppendResult r = co_await std::move(op);
      rows->push_back(Row{table[i].v.index(), std::move(r)});
    }
    done = true;
  });
  run_until(io_, [&] { return done; });

  auto reader = EventReader::open(db_);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto records = reader->read_all();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  ASSERT_EQ(records->size(), table.size()) << "one row per typed append, none for Unrecognized";

  std::size_t next_record = 0;
  for (const Row& row : *rows) {
    SCOPED_TRACE(testing::Message() << "variant " << row.index);
    ASSERT_TRUE(row.result.has_value());
    if (row.index == EventPayload::kUnrecognizedIndex) {
      ASSERT_FALSE(row.result->has_value());
      EXPECT_EQ(row.result->error().kind(), EventLogError::Kind::Json);
      EXPECT_EQ(row.result->error().message(),
                "json: the enum variant EventPayload::Unrecognized cannot be serialized");
      continue;
    }
    ASSERT_TRUE(row.result->has_value()) << row.result->error().message();
    const EventRecord& rec = (*records)[next_record];
    const EventPayload& sent = table[next_record];
    ++next_record;
    EXPECT_EQ(**row.result, static_cast<std::int64_t>(next_record)) << "seqs stay consecutive";
    EXPECT_EQ(rec.seq, **row.result);
    EXPECT_EQ(std::string_view(rec.kind), EventPayload::KINDS[row.index]);
    EXPECT_EQ(std::string_view(rec.actor_id), "tester");
    EXPECT_TRUE(rec.payload == sent) << "read back differs: " << sent.to_json().value_or("?");
  }
  EXPECT_EQ(h.head_seq(), static_cast<std::int64_t>(table.size()));
}

TEST_F(Handle, TypedDuplicateSeedKeepsOneRowWhateverThePayload) {
  auto h = open();
  const IdempotencySeed seed{id_, "outbox", "msg-7", "deliver"};
  std::vector<AppendResult> got;
  bool done = false;
  start(io_, [&, h]() -> asio::awaitable<void> {
    auto first = h.append(EventPayload{payload::FileFreed{"a.txt"}}, "agent-1", seed);
    got.push_back(co_await std::move(first));
    // The key comes from the seed alone: another payload and actor are still the same append.
    auto again = h.append(EventPayload{payload::FileFreed{"b.txt"}}, "agent-2", seed);
    got.push_back(co_await std::move(again));
    done = true;
  });
  run_until(io_, [&] { return done; });
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].value(), 1);
  ASSERT_FALSE(got[1].has_value());
  EXPECT_EQ(got[1].error().kind(), EventLogError::Kind::Idempotent);
  EXPECT_EQ(h.head_seq(), 1);
  Peek peek(db_);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM events WHERE payload LIKE '%a.txt%' AND actor_id = 'agent-1'"), 1);
}

// The writer accepts a folder name that is not UTF-8, the reader refuses it: the open fails after the
// writer started, and must stop it, release its lock and forget it before returning.
TEST_F(Handle, ReaderOpenFailureStopsTheWriterItStarted) {
  const auto id = corvane::ids::new_uuid_v7();
  const auto db = EventScope::task_log_path(dir_ / "not-utf8-\xff", id);
  std::filesystem::create_directories(db.parent_path());
  const int before = writer_threads();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto log = EventLog::open(db, EventScope::task(id));
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().kind(), EventLogError::Kind::Sqlite);
    EXPECT_EQ(log.error().message(), "sqlite: path is not valid UTF-8 (code 1)");
    EXPECT_EQ(writer_threads(), before) << "attempt " << attempt;
  }
  EXPECT_TRUE(std::filesystem::exists(db)) << "the writer did start and create the log";
  // Its lock went with it: a writer of its own can start on the file.
  auto alone = WriterWorker::spawn(db, EventScope::task(id));
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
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
  constexpr int kProducers = 8, kEach = 1'000;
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

constexpr int kExitRefused = 6;

// The refusal of a second writer process: an I/O error that names the log.
bool refused_as_in_use(const EventLogError& e, const std::filesystem::path& db) {
  const std::string m = e.message();
  return e.kind() == EventLogError::Kind::Io && m.find(db.string()) != std::string::npos &&
         m.find("already open for writing in another process") != std::string::npos;
}

// Opens the log in a forked child and appends `count` events (or until killed), writing each
// acknowledged seq to `fd` as 8 bytes. Never returns.
[[noreturn]] void child_append(const std::filesystem::path& db, const EventScope& scope, int count, int fd,
                               int start_fd = -1) {
  if (start_fd >= 0) {
    char c;
    if (::read(start_fd, &c, 1) != 1) ::_exit(3);
  }
  auto log = EventLog::open(db, scope);
  if (!log) ::_exit(refused_as_in_use(log.error(), db) ? kExitRefused : 2);
  auto h = std::move(*log).into_writer();
  asio::io_context io;
  bool failed = false;
  start(io, [h, count, fd, &failed]() -> asio::awaitable<void> {
    for (int i = 0; count < 0 || i < count; ++i) {
      auto op = h.append(EventPayload{payload::FileFreed{"crash.test"}}, "child");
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
  for (int round = 0; round < 12; ++round) {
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
    const int wait_for = std::uniform_int_distribution<int>(0, 150)(rng);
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

// Two processes race to create and open the same new log. The file is built once, whole; while one
// writes, the other is refused (it may also open after the first has finished), and every
// acknowledged append is in the file exactly once.
TEST_F(Handle, ConcurrentCreationInTwoProcessesLosesNothing) {
  constexpr int kEach = 100;
  int refusals = 0;
  for (int round = 0; round < 6; ++round) {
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
    int wrote = 0;
    for (auto kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
      if (WEXITSTATUS(status) == kExitRefused) {
        ++refusals;
        continue;
      }
      ASSERT_EQ(WEXITSTATUS(status), 0) << "child status " << status;
      ++wrote;
    }
    ASSERT_GE(wrote, 1);
    ASSERT_EQ(acked.size(), static_cast<std::size_t>(wrote * kEach));
    Peek peek(db);
    EXPECT_EQ(peek.scalar("SELECT count(*) FROM events"), wrote * kEach) << "round " << round;
    EXPECT_EQ(peek.scalar("SELECT max(seq) FROM events"), wrote * kEach);
    EXPECT_FALSE(std::filesystem::exists(db.string() + ".creating"));
  }
  RecordProperty("refusals", refusals);
}

// A process holding a log forks. The child must neither reach the parent's writer through the copied
// registry or handle (its thread is not in the child) nor write beside it; once the parent lets the log
// go, the child may open it (it kept no copy of the parent's lock).
TEST_F(Handle, SecondProcessIsRefusedWhileTheLogIsOpenAndMayOpenItAfterwards) {
  std::optional<WriterHandle> h = open();
  ASSERT_EQ(append_now(*h).value(), 1);
  int report[2], go[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::close(report[0]);
    ::close(go[1]);
    auto say = [&](char c) { (void)!::write(report[1], &c, 1); };
    // The inherited handle fails at once instead of queueing for a thread that is not there.
    asio::io_context io;
    std::optional<AppendResult> inherited;
    start(io, [hh = *h, &inherited]() -> asio::awaitable<void> {
      auto op = hh.append(EventPayload{payload::FileFreed{"from.child"}}, "child");
      inherited = co_await std::move(op);
    });
    io.run();
    say(inherited && !inherited->has_value() &&
                inherited->error().kind() == EventLogError::Kind::WriterChannelClosed
            ? 'C'
            : 'c');
    auto refused = EventLog::open(db_, scope_);
    say(!refused && refused_as_in_use(refused.error(), db_) ? 'R' : 'r');
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    auto later = EventLog::open(db_, scope_);
    say(later.has_value() ? 'O' : 'o');
    ::_exit(0);  // the inherited handle is never dropped here: its join guard belongs to the parent
  }
  ::close(report[1]);
  ::close(go[0]);
  char first[2] = {};
  ASSERT_EQ(::read(report[0], &first[0], 1), 1);
  ASSERT_EQ(::read(report[0], &first[1], 1), 1);
  EXPECT_EQ(std::string(first, 2), "CR");
  EXPECT_EQ(append_now(*h).value(), 2) << "the parent's writer is untouched";
  h.reset();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  char last = 0;
  ASSERT_EQ(::read(report[0], &last, 1), 1);
  EXPECT_EQ(last, 'O');
  ::close(report[0]);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Peek peek(db_);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM events"), 2);
  EXPECT_EQ(peek.scalar("SELECT count(*) FROM events WHERE payload LIKE '%from.child%'"), 0);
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
