#include "base/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace corvane::atomic_write_test {

namespace fs = std::filesystem;

std::vector<std::string> leftover_temps(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".json.tmp.") != std::string::npos) out.push_back(e.path().filename());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
  testkit::TempDir tmp;
  const fs::path target = tmp / "settings.json";
  ASSERT_TRUE(fs_util::atomic_write(target, "{\n  \"a\": 1\n}").has_value());
  EXPECT_EQ(testkit::read_file(target), "{\n  \"a\": 1\n}");
  ASSERT_TRUE(fs_util::atomic_write(target, "{}").has_value());
  EXPECT_EQ(testkit::read_file(target), "{}");
  ASSERT_TRUE(fs_util::atomic_write(target, "").has_value());
  EXPECT_EQ(testkit::read_file(target), "");
  EXPECT_TRUE(leftover_temps(tmp.path()).empty());
}

TEST(AtomicWrite, SecretFilesAreOwnerOnlyEvenWhenReplacingAWiderFile) {
  testkit::TempDir tmp;
  const fs::path target = tmp / "token.json";
  testkit::write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(fs_util::atomic_write(target, "secret", {.secret = true}).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(testkit::read_file(target), "secret");

  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(fs_util::atomic_write(tmp / "plain.json", "x").has_value());
  EXPECT_EQ(mode_of(tmp / "plain.json"), 0666u & ~mask);
}

// The counter of a temporary name made by atomic_write_temp_path for "settings.json".
std::uint64_t counter_of(const fs::path& temp) {
  const std::regex pattern("settings\\.json\\.tmp\\." + std::to_string(::getpid()) + "\\.([0-9]+)\\.[0-9a-f]{12}");
  std::smatch m;
  const std::string name = temp.filename().string();
  EXPECT_TRUE(std::regex_match(name, m, pattern)) << name;
  return m.empty() ? 0 : std::stoull(m[1]);
}

TEST(AtomicWrite, TemporaryNameIsASiblingWithPidAProcessWideCounterAndARandomPart) {
  const fs::path target = "/data/dir/settings.json";
  const fs::path a = fs_util::atomic_write_temp_path(target);
  const fs::path b = fs_util::atomic_write_temp_path("/elsewhere/cron.json");
  const fs::path c = fs_util::atomic_write_temp_path(target);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  const std::uint64_t n = counter_of(a);
  // The counter is shared by all targets: the next name, for another file, carries the next number.
  const std::string b_prefix = "cron.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(n + 1) + ".";
  EXPECT_TRUE(b.filename().string().starts_with(b_prefix)) << b;
  EXPECT_EQ(counter_of(c), n + 2);
  // 48 random bits: equal parts would mean the random source is not used.
  const auto random_of = [](const fs::path& p) { return p.filename().string().substr(p.filename().string().rfind('.')); };
  EXPECT_NE(random_of(a), random_of(c));
}

// Someone who may write into the data folder plants entries at every temporary name they can guess
// (pid and the counters to come); saves still go through and nothing planted is touched or followed.
TEST(AtomicWrite, EntriesPlantedAtGuessableTemporaryNamesNeitherBlockNorRedirectSaves) {
  enum class Plant { file, symlink_to_outside, folder };
  for (Plant kind : {Plant::file, Plant::symlink_to_outside, Plant::folder}) {
    SCOPED_TRACE(static_cast<int>(kind));
    testkit::TempDir tmp;
    const fs::path dir = tmp / "data";
    fs::create_directory(dir);
    const fs::path outside = tmp / "outside.txt";
    testkit::write_file(outside, "not yours");
    const fs::path target = dir / "settings.json";
    const std::uint64_t next = counter_of(fs_util::atomic_write_temp_path(target)) + 1;
    const std::string prefix = "settings.json.tmp." + std::to_string(::getpid()) + ".";
    std::vector<fs::path> planted;
    for (std::uint64_t n = next; n < next + 64; ++n) planted.push_back(dir / (prefix + std::to_string(n)));
    for (const fs::path& p : planted) {
      switch (kind) {
        case Plant::file: testkit::write_file(p, "planted"); break;
        case Plant::symlink_to_outside: fs::create_symlink(outside, p); break;
        case Plant::folder: fs::create_directory(p); break;
      }
    }
    for (int save = 0; save < 3; ++save) {
      auto r = fs_util::atomic_write(target, "{\"save\": " + std::to_string(save) + "}");
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    EXPECT_EQ(testkit::read_file(target), "{\"save\": 2}");
    EXPECT_EQ(testkit::read_file(outside), "not yours");
    for (const fs::path& p : planted) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_EQ(leftover_temps(dir).size(), planted.size());
  }
}

TEST(AtomicWrite, ConcurrentWritersUseDistinctTemporariesAndOneWholeContentWins) {
  testkit::TempDir tmp;
  const fs::path target = tmp / "registry.json";
  constexpr int kThreads = 8, kWrites = 40;
  std::vector<std::set<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < kWrites; ++i) {
        names[t].insert(fs_util::atomic_write_temp_path(target).string());
        if (!fs_util::atomic_write(target, body)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> all;
  for (const auto& n : names) all.insert(n.begin(), n.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kWrites));
  const std::string final = testkit::read_file(target);
  ASSERT_EQ(final.size(), 4096u);
  EXPECT_EQ(final, std::string(4096, final[0])) << "a mix of two writers' bytes";
  EXPECT_TRUE(leftover_temps(tmp.path()).empty());
}

TEST(AtomicWrite, AFolderWhereTheFileShouldBeFailsAndLeavesNothingBehind) {
  testkit::TempDir tmp;
  const fs::path target = tmp / "state.json";
  testkit::write_file(target / "inner.txt", "keep");
  auto r = fs_util::atomic_write(target, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(testkit::read_file(target / "inner.txt"), "keep");
  EXPECT_TRUE(leftover_temps(tmp.path()).empty());
}

TEST(AtomicWrite, MissingFolderFailsWithoutCreatingIt) {
  testkit::TempDir tmp;
  auto r = fs_util::atomic_write(tmp / "absent" / "x.json", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().code == std::errc::no_such_file_or_directory) << r.error().message();
  EXPECT_FALSE(fs::exists(tmp / "absent"));
}

TEST(AtomicWrite, AFailedWriteKeepsTheOldFileIntact) {
  testkit::TempDir tmp;
  const fs::path target = tmp / "budget.json";
  testkit::write_file(target, "old content");
  // Make the write itself fail part-way: a file-size limit below the new content's size (EFBIG).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = fs_util::atomic_write(target, std::string(8192, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().code == std::errc::file_too_large) << r.error().message();
  EXPECT_EQ(testkit::read_file(target), "old content");
  EXPECT_TRUE(leftover_temps(tmp.path()).empty());
}

}  // namespace corvane::atomic_write_test
