#include "base/fs_util.h"

#include <gtest/gtest.h>

#include <vector>

#include "testkit/temp_dir.h"

namespace corvane::fs_util_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Attempts fail with the scripted errors in order; afterwards they succeed.
struct ScriptedRemoval {
  std::vector<std::error_code> script;
  std::size_t attempts = 0;
  std::vector<milliseconds> sleeps;

  fs_util::RemoveDirHooks hooks() {
    return {[this](const fs::path&) { return attempts < script.size() ? script[attempts++] : (++attempts, std::error_code{}); },
            [this](milliseconds d) { sleeps.push_back(d); }};
  }
};

std::error_code errc(std::errc e) { return std::make_error_code(e); }

TEST(RemoveDirAllRetrying, RemovesARealTreeAndAMissingFolderAtOnce) {
  testkit::TempDir tmp;
  testkit::write_file(tmp / "scope/offload/blob.bin", "x");
  testkit::write_file(tmp / "scope/events.db", "y");
  ASSERT_TRUE(fs_util::remove_dir_all_retrying(tmp / "scope").has_value());
  EXPECT_FALSE(fs::exists(tmp / "scope"));

  // A missing folder: one attempt, no sleep.
  std::vector<milliseconds> sleeps;
  int attempts = 0;
  fs_util::RemoveDirHooks real{[&](const fs::path& p) {
                                 ++attempts;
                                 std::error_code ec;
                                 fs::remove_all(p, ec);
                                 return ec;
                               },
                               [&](milliseconds d) { sleeps.push_back(d); }};
  ASSERT_TRUE(fs_util::remove_dir_all_retrying(tmp / "never-existed", real).has_value());
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(sleeps.empty());
}

TEST(RemoveDirAllRetrying, AFolderThatStaysBusyIsTriedTwelveTimesWithGrowingWaits) {
  ScriptedRemoval r;
  r.script.assign(20, errc(std::errc::device_or_resource_busy));
  auto result = fs_util::remove_dir_all_retrying("/nowhere/scope", r.hooks());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, errc(std::errc::device_or_resource_busy));
  EXPECT_EQ(r.attempts, 12u);
  const std::vector<milliseconds> expected = {milliseconds(25),  milliseconds(50),  milliseconds(75),
                                              milliseconds(100), milliseconds(125), milliseconds(150),
                                              milliseconds(175), milliseconds(200), milliseconds(225),
                                              milliseconds(250), milliseconds(250)};
  EXPECT_EQ(r.sleeps, expected);
  milliseconds total{0};
  for (auto s : r.sleeps) total += s;
  EXPECT_EQ(total, milliseconds(1625));
}

TEST(RemoveDirAllRetrying, WhichErrorsAreRetried) {
  struct Case {
    std::errc err;
    bool retried;
  };
  const Case cases[] = {
      {std::errc::directory_not_empty, true},   {std::errc::permission_denied, true},
      {std::errc::operation_not_permitted, true}, {std::errc::device_or_resource_busy, true},
      {std::errc::text_file_busy, true},        {std::errc::read_only_file_system, false},
      {std::errc::io_error, false},             {std::errc::not_a_directory, false},
  };
  for (const Case& c : cases) {
    // Two failures, then success: a retried error ends in success after two waits.
    ScriptedRemoval r;
    r.script = {errc(c.err), errc(c.err)};
    auto result = fs_util::remove_dir_all_retrying("/nowhere/scope", r.hooks());
    EXPECT_EQ(result.has_value(), c.retried) << std::make_error_code(c.err).message();
    EXPECT_EQ(r.attempts, c.retried ? 3u : 1u) << std::make_error_code(c.err).message();
    EXPECT_EQ(r.sleeps.size(), c.retried ? 2u : 0u);
    if (!c.retried) {
      EXPECT_EQ(result.error().code, errc(c.err));
    }
  }
}

TEST(RemoveDirAllRetrying, FolderGoneOnALaterAttemptCountsAsRemoved) {
  ScriptedRemoval r;
  r.script = {errc(std::errc::permission_denied), errc(std::errc::no_such_file_or_directory)};
  EXPECT_TRUE(fs_util::remove_dir_all_retrying("/nowhere/scope", r.hooks()).has_value());
  EXPECT_EQ(r.attempts, 2u);
}

}  // namespace corvane::fs_util_test
