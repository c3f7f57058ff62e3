#include "events/offload_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/log/log.h"
#include "events/writer_worker.h"
#include "testkit/temp_dir.h"

namespace offload_staging_test {

using namespace corvane::events;
using namespace std::chrono_literals;
using corvane::testkit::write_file;

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class Staging : public ::testing::Test {
 protected:
  std::filesystem::path make(const std::string& name, std::chrono::nanoseconds age) {
    auto p = offload::staging_dir(scope_) / name;
    write_file(p, "x");
    set_mtime(p, clock_.now_system() - age);
    return p;
  }
  std::string own(const char* rest) { return std::to_string(::getpid()) + rest; }
  // A pid that cannot be ours.
  std::string other(const char* rest) { return std::to_string(::getpid() + 1) + rest; }

  corvane::testkit::TempDir dir_;
  std::filesystem::path scope_ = dir_ / "task-x";
  corvane::ManualClock clock_{std::chrono::system_clock::time_point(1'750'000'000s)};
};

TEST_F(Staging, SweepRemovesOnlyOldFilesOfOtherProcesses) {
  corvane::log::set_filter("debug");
  corvane::log::Capture capture;
  auto mine_old = make(own("-0-1.tmp"), 3600s);
  auto mine_plus = make("+" + own("-1-1.tmp"), 3600s);
  auto old = make(other("-0-1.tmp"), 600s);
  auto young = make(other("-1-1.tmp"), 299'900ms);
  auto future = make(other("-2-1.tmp"), -30s);
  auto not_numbered = make("spill-abc.tmp", 301s);
  auto exactly = make(other("-3-1.tmp"), 300s);

  auto removed = offload::sweep_staging(scope_, clock_);
  corvane::log::set_filter("info");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, 3u);
  EXPECT_TRUE(std::filesystem::exists(mine_old));
  EXPECT_TRUE(std::filesystem::exists(mine_plus));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(future));
  EXPECT_FALSE(std::filesystem::exists(not_numbered));
  EXPECT_FALSE(std::filesystem::exists(exactly));
  EXPECT_EQ(capture.count("corvane_events::offload",
                          "sweep_staging: skipping (file timestamp in the future \xE2\x80\x94 clock skew)"),
            1u);
}

TEST_F(Staging, MissingFolderSweepsNothingAndCreatesNothing) {
  auto removed = offload::sweep_staging(scope_, clock_);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0u);
  EXPECT_FALSE(std::filesystem::exists(scope_));
}

TEST_F(Staging, CreatedFilesAreNewAndNamedByPidCounterAndNanos) {
  // The manual clock does not move: the counter alone keeps the names apart.
  auto a = offload::create_staging_file(offload::staging_dir(scope_), clock_);
  auto b = offload::create_staging_file(offload::staging_dir(scope_), clock_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path(), b->path());
  const std::string name = a->path().filename().string();
  const std::string prefix = std::to_string(::getpid()) + "-";
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(name.ends_with("-1750000000000000000.tmp")) << name;
  EXPECT_EQ(::write(a->fd(), "hi", 2), 2);
}

TEST_F(Staging, ClockBeforeEpochRefusesToCreate) {
  clock_.set_system(std::chrono::system_clock::time_point(-1s));
  auto r = offload::create_staging_file(offload::staging_dir(scope_), clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, offload::IoError::Kind::InvalidData);
  EXPECT_EQ(r.error().message(), "system clock before unix epoch \xE2\x80\x94 refusing staging-file create");
}

TEST_F(Staging, WriterSweepLogsOnlyWhenSomethingWasRemoved) {
  const auto log_path = scope_ / "events.db";
  {
    corvane::log::Capture capture;
    writer_worker::sweep_offload_staging(log_path, clock_);
    EXPECT_TRUE(capture.records().empty());
  }
  for (int i = 0; i < 3; ++i) make(other(("-" + std::to_string(i) + "-9.tmp").c_str()), 1h);
  corvane::log::Capture capture;
  writer_worker::sweep_offload_staging(log_path, clock_);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "corvane_events::writer::worker");
  EXPECT_EQ(records[0].message, "writer worker swept offload staging orphans");
  EXPECT_EQ(*records[0].field("removed"), "3");
  EXPECT_EQ(*records[0].field("task_dir"), scope_.string());
}

}  // namespace offload_staging_test
