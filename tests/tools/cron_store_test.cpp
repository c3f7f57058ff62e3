// The cron job store on real folders: loading cron.json (and refusing it whole), what loading computes,
// the checks of a new job, deletion, the bytes written and the failures of a write. Berlin time, on a
// manual clock.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/log/log.h"
#include "base/time_fmt.h"
#include "testkit/temp_dir.h"
#include "tools/cron_store.h"

namespace corvane::tools::cron_store_test {
namespace {

namespace fs = std::filesystem;
using corvane_async_testkit::start;

constexpr std::string_view kTarget = "corvane_tools::cron";

Clock::system_time at(std::string_view rfc3339) {
  const auto t = time_fmt::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return Clock::system_time{} + std::chrono::seconds(t->secs) + std::chrono::nanoseconds(t->nanos);
}

// A data folder, Berlin as the local zone and a clock at Monday 1 June 2026, 10:15:30.7 local.
class CronStoreTest : public ::testing::Test {
 protected:
  CronStoreTest() {
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    ::setenv("TZ", "Europe/Berlin", 1);
    clock_->set_system(at("2026-06-01T10:15:30.7+02:00"));
  }
  ~CronStoreTest() override {
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
    else ::unsetenv("TZ");
  }

  fs::path file() const { return dir_ / "cron.json"; }
  void put(std::string_view text) const { testkit::write_file(file(), text); }
  std::string written() const { return testkit::read_file(file()); }
  std::shared_ptr<CronStore> open() const { return CronStore::open(file(), clock_); }

  // Ids of a session's jobs, in list order.
  static std::vector<std::string> ids(const CronStore& store, std::string_view session) {
    std::vector<std::string> out;
    for (const CronJobView& v : store.session_jobs(session)) out.push_back(v.id);
    return out;
  }

  testkit::TempDir dir_{"cron-store"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<std::string> old_tz_;
};

// One stored job; `more` is spliced in after the known members.
struct Stored {
  std::string_view id;
  std::string_view cron = "0 9 * * *";
  std::string_view created_at = "2026-05-30T08:00:00Z";
  std::string_view next_due = "2026-05-31T07:00:00Z";
  std::string_view more = "";
};
std::string job(const Stored& j) {
  std::string out = R"({"id":")" + std::string(j.id) + R"(","session":"s1","cron":")" + std::string(j.cron) +
                    R"(","prompt":"p","created_at":")" + std::string(j.created_at) + R"(","next_due":")" +
                    std::string(j.next_due) + "\"";
  if (!j.more.empty()) out += "," + std::string(j.more);
  return out + "}";
}

TEST_F(CronStoreTest, MissingFileStartsEmptySilentlyAndTheFirstJobIsCronZero) {
  log::Capture capture;
  auto store = open();
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(fs::exists(file()));  // nothing is written at open

  auto view = store->create_job("s1", "0 9 * * *", "standup", true);
  ASSERT_TRUE(view.has_value()) << view.error();
  // Expiry: 604,800 s after 10:15:30, the fraction cut.
  EXPECT_EQ(*view, (CronJobView{"0 9 * * *", "standup", "2026-06-02T09:00:00+02:00[Europe/Berlin]",
                                "2026-06-08T10:15:30+02:00[Europe/Berlin]", "cron_0", true}));
  EXPECT_NE(written().find("\"next_id\": 1,"), std::string::npos);
  EXPECT_NE(written().find("\"created_at\": \"2026-06-01T08:15:30.7Z\""), std::string::npos);
}

TEST_F(CronStoreTest, AnUndecodableFileIsOneWarningAndAnEmptyStoreUntilTheNextWrite) {
  for (std::string_view text : {std::string_view("{\"next_id\": 4, \"jobs\": ["), std::string_view("")}) {
    SCOPED_TRACE(std::string(text));
    put(text);
    log::Capture capture;
    auto store = open();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, kTarget);
    EXPECT_TRUE(records[0].message.starts_with("could not parse the cron store (")) << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with(" at line 1 column " + std::to_string(text.size()) +
                                             "); starting with no jobs"))
        << records[0].message;
    ASSERT_NE(records[0].field("store"), nullptr);
    EXPECT_EQ(*records[0].field("store"), file().string());
    EXPECT_EQ(written(), text);  // untouched until a change
    EXPECT_EQ(store->create_job("s1", "0 9 * * *", "p", true)->id, "cron_0");
    EXPECT_TRUE(written().starts_with("{\n  \"next_id\": 1,"));
    fs::remove(file());
  }
}

TEST_F(CronStoreTest, TheFileIsRefusedWholeForAnyFaultOfItsShape) {
  struct Case {
    std::string text;
    std::string_view fault;  // found in the warning
  };
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct PersistedState"},
      {"{} x", "trailing characters"},
      {R"({"next_id": -1})", "invalid value"},
      {R"({"next_id": 1.5})", "invalid type: floating point `1.5`"},
      {R"({"next_id": 18446744073709551616})", "invalid"},
      {R"({"next_id": null})", "invalid type: null"},
      {R"({"next_id": 1, "next_id": 2})", "duplicate field `next_id`"},
      {R"({"jobs": {}})", "invalid type: map, expected a sequence"},
      {R"({"jobs": [1]})", "invalid type: integer `1`, expected struct PersistedJob"},
      {R"({"jobs": [)" + job({.id = "cron_0", .more = R"("id":"cron_1")"}) + "]}", "duplicate field `id`"},
      {R"({"jobs": [)" + job({.id = "cron_0", .more = R"("recurring":null)"}) + "]}", "invalid type: null, expected a boolean"},
      {R"({"jobs": [)" + job({.id = "cron_0", .more = R"("recurring":"false")"}) + "]}", "expected a boolean"},
      {R"({"jobs": [{"id":"cron_0","session":"s1","cron":"* * * * *","created_at":"x","next_due":"y"}]})",
       "missing field `prompt`"},
      {R"({"jobs": [)" + job({.id = "cron_0"}) + "," + job({.id = "cron_1", .more = R"("prompt":7)"}) + "]}",
       "duplicate field `prompt`"},
      {R"({"jobs": [{"id":"cron_0","session":5,"cron":"* * * * *","prompt":"p","created_at":"x","next_due":"y"}]})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    log::Capture capture;
    auto store = open();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find(c.fault), std::string::npos) << records[0].message;
    EXPECT_TRUE(store->session_jobs("s1").empty());
  }
}

TEST_F(CronStoreTest, UnknownMembersSurviveAndTheBytesMatchTheGoldenFile) {
  put(R"({"zeta": [3, {"b": 1, "a": 2}], "next_id": 7, "jobs": [)" +
      job({.id = "cron_5", .more = R"("zz": true, "recurring": false, "aa": {"y": null, "x": []}, "aa": {"y": 1, "x": []})"}) +
      R"(], "alpha": "first", "Ä": 1})");
  auto store = open();
  ASSERT_TRUE(store->create_job("s2", "*/15 9-17 * * MON-FRI", "check \"CI\"\n", false).has_value());
  const std::string golden = testkit::read_file(fs::path(CORVANE_SOURCE_DIR) / "tests/tools/golden/cron.json");
  EXPECT_EQ(written(), golden.substr(0, golden.find_last_not_of('\n') + 1));
}

TEST_F(CronStoreTest, LoadingComputesNextDueTimesAndDropsWhatCannotRun) {
  put(R"({"next_id": 9, "jobs": [)" +
      // recurring: the stored next_due is not looked at, missed fires are not made up
      job({.id = "cron_1"}) + "," +
      // one-shot in the past: due at once, as stored
      job({.id = "cron_2", .cron = "0 7 31 5 *", .more = R"("recurring": false)"}) + "," +
      // one-shot whose next_due is no instant: the next match from now
      R"({"id":"cron_3","session":"s1","cron":"30 12 * * *","prompt":"p","recurring":false,)"
      R"("created_at":"2026-05-30T10:00:00+02:00","next_due":"soon"})" + "," +
      // recurring whose next_due is no instant: loads normally
      R"({"id":"cron_4","session":"s1","cron":"0 9 * * *","prompt":"p","created_at":"2026-05-30T08:00:00Z","next_due":"?"})" + "," +
      job({.id = "cron_5", .cron = "0 9 * *"}) + "," +        // dropped: bad spec
      job({.id = "cron_6", .created_at = "yesterday"}) + "," +  // dropped: bad created_at
      job({.id = "cron_7", .cron = "0 0 31 2 *"}) + "," +        // dropped silently: never matches
      job({.id = "cron_2"}) +                                         // a second job with a used id
      "]}");
  log::Capture capture;
  auto store = open();
  EXPECT_EQ(capture.count(kTarget, "dropping persisted cron job with bad spec: expected 5 fields (minute hour "
                                   "day-of-month month day-of-week), got 4"),
            1u);
  EXPECT_EQ(capture.count(kTarget, "dropping persisted cron job with bad created_at"), 1u);
  EXPECT_EQ(capture.records().size(), 2u);
  for (const auto& r : capture.records()) ASSERT_NE(r.field("id"), nullptr);

  EXPECT_EQ(ids(*store, "s1"), (std::vector<std::string>{"cron_1", "cron_2", "cron_3", "cron_4", "cron_2"}));
  const auto views = store->session_jobs("s1");
  EXPECT_EQ(views[0].next, "2026-06-02T09:00:00+02:00[Europe/Berlin]");
  EXPECT_EQ(views[1].next, "2026-05-31T09:00:00+02:00[Europe/Berlin]");
  EXPECT_FALSE(views[1].expires.has_value());
  EXPECT_EQ(views[2].next, "2026-06-01T12:30:00+02:00[Europe/Berlin]");
  EXPECT_EQ(views[3].next, "2026-06-02T09:00:00+02:00[Europe/Berlin]");
  store->with_jobs([](CronState& s) {
    for (const CronJob& j : s.jobs) EXPECT_EQ(j.fire_at, j.next_due) << j.id;
  });

  // The next write drops the refused jobs, and shows the +02:00 creation time in UTC.
  EXPECT_TRUE(store->delete_job("s1", "cron_4"));
  EXPECT_NE(written().find(R"("created_at": "2026-05-30T08:00:00Z")"), std::string::npos);
  EXPECT_EQ(written().find("cron_5"), std::string::npos);
  EXPECT_EQ(written().find("cron_4"), std::string::npos);
  // Both jobs of one id go together with it.
  EXPECT_TRUE(store->delete_job("s1", "cron_2"));
  EXPECT_EQ(ids(*store, "s1"), (std::vector<std::string>{"cron_1", "cron_3"}));
}

TEST_F(CronStoreTest, AStaleNextIdIsRaisedAboveTheIdsInUse) {
  put(R"({"next_id": 2, "jobs": [)" + job({.id = "cron_0"}) + "," + job({.id = "cron_5"}) + "," + job({.id = "cron_x"}) + "]}");
  auto store = open();
  EXPECT_EQ(store->create_job("s1", "0 9 * * *", "p", true)->id, "cron_6");
  // Deleting the new job leaves the old ones alone.
  EXPECT_TRUE(store->delete_job("s1", "cron_6"));
  EXPECT_EQ(ids(*store, "s1"), (std::vector<std::string>{"cron_0", "cron_5", "cron_x"}));
}

TEST_F(CronStoreTest, CreateChecksSyntaxThenNeverMatchesThenTheCap) {
  auto store = open();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(store->create_job("s1", "0 9 * * *", "p", true).has_value()) << i;
  EXPECT_EQ(store->create_job("s1", "0 9 * *", "p", true).error(),
            "expected 5 fields (minute hour day-of-month month day-of-week), got 4");
  EXPECT_EQ(store->create_job("s1", " 0 0 31 2 * ", "p", true).error(),
            "` 0 0 31 2 * ` never matches any date (checked 8 years ahead)");
  EXPECT_EQ(store->create_job("s1", "0 9 * * *", "p", false).error(),
            "this session already has 32 cron jobs; delete one with CronDelete first (CronList shows them)");
  // Another session is not held back by the first one's jobs.
  EXPECT_EQ(store->create_job("s2", "0 9 * * *", "p", true)->id, "cron_32");
  EXPECT_TRUE(store->delete_job("s1", "cron_3"));
  EXPECT_EQ(store->create_job("s1", "0 9 * * *", "p", true)->id, "cron_33");
  EXPECT_EQ(store->session_jobs("s1").size(), 32u);
}

TEST_F(CronStoreTest, DeleteMatchesSessionAndIdExactlyAndWritesOnlyWhenOneWent) {
  auto store = open();
  ASSERT_TRUE(store->create_job("s1", "0 9 * * *", "p", true).has_value());
  fs::remove(file());
  EXPECT_FALSE(store->delete_job("s2", "cron_0"));  // another session's job
  EXPECT_FALSE(store->delete_job("s1", "CRON_0"));  // case differs
  EXPECT_FALSE(store->delete_job("s1", "cron_1"));
  store->forget_session("s2");
  EXPECT_FALSE(fs::exists(file()));
  store->forget_session("s1");
  EXPECT_TRUE(store->session_jobs("s1").empty());
  EXPECT_EQ(written(), "{\n  \"next_id\": 1,\n  \"jobs\": []\n}");
}

TEST_F(CronStoreTest, EveryChangeWakesTheLoopOnce) {
  auto store = open();
  ASSERT_TRUE(store->create_job("s1", "0 9 * * *", "p", true).has_value());
  asio::io_context io;
  bool woke = false;
  start(io, [&]() -> asio::awaitable<void> {
    auto r = co_await store->changes().wait();
    woke = r.has_value();
  });
  io.run();
  EXPECT_TRUE(woke);
}

TEST_F(CronStoreTest, AFailingRenameKeepsTheOldFileAndLeavesTheTemporaryOne) {
  // A folder in the file's place: reading it fails, and so does renaming over it.
  fs::create_directories(file());
  testkit::write_file(file() / "kept", "old");
  log::Capture capture;
  auto store = open();
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].message.starts_with("could not read the cron store (")) << capture.records()[0].message;

  ASSERT_TRUE(store->create_job("s1", "0 9 * * *", "p", true).has_value());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].message.starts_with("could not persist cron jobs: rename ")) << records[1].message;
  EXPECT_EQ(*records[1].field("store"), file().string());
  EXPECT_EQ(testkit::read_file(file() / "kept"), "old");
  EXPECT_NE(testkit::read_file(dir_ / "cron.json.tmp").find("\"cron_0\""), std::string::npos);
  EXPECT_EQ(store->session_jobs("s1").size(), 1u);  // memory keeps the change
}

TEST_F(CronStoreTest, AMissingDataFolderIsCreated) {
  auto store = CronStore::open(dir_ / "a" / "b" / "cron.json", clock_);
  ASSERT_TRUE(store->create_job("s1", "0 9 * * *", "p", true).has_value());
  EXPECT_NE(testkit::read_file(dir_ / "a" / "b" / "cron.json").find("\"cron_0\""), std::string::npos);
}

TEST_F(CronStoreTest, ConcurrentCreatesAllReachTheFile) {
  auto store = open();
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(store->create_job("s" + std::to_string(t), "0 9 * * *", "p", true));
    });
  for (auto& th : threads) th.join();

  // What the last write left is what a fresh store reads.
  auto reread = open();
  std::vector<std::string> all;
  for (int t = 0; t < kThreads; ++t)
    for (auto& id : ids(*reread, "s" + std::to_string(t))) all.push_back(id);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_NE(written().find("\"next_id\": 32,"), std::string::npos);
}

}  // namespace
}  // namespace corvane::tools::cron_store_test
