#include "events/event_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testkit/temp_dir.h"

namespace corvane::events::event_scope_test {

namespace fs = std::filesystem;

const Uuid kId = *Uuid::parse("018f3a7c-9d2e-7b40-8abc-def012345678");
const Uuid kOther = *Uuid::parse("018f3a7c-0000-7000-8000-000000000001");

TEST(EventScope, FolderNamesDebugFormsAndPaths) {
  struct Case {
    EventScope scope;
    std::string_view dir_name;
    std::string_view debug;
  };
  const Case cases[] = {
      {EventScope::task(kId), "task-018f3a7c-9d2e-7b40-8abc-def012345678", "Task(018f3a7c-9d2e-7b40-8abc-def012345678)"},
      {EventScope::project(kId), "project-018f3a7c-9d2e-7b40-8abc-def012345678",
       "Project(018f3a7c-9d2e-7b40-8abc-def012345678)"},
      {EventScope::global(), "global", "Global"},
  };
  const fs::path base = "/data/Brisklode";
  for (const Case& c : cases) {
    EXPECT_EQ(c.scope.dir_name(), c.dir_name);
    EXPECT_EQ(c.scope.debug(), c.debug);
    EXPECT_EQ(EventScope::log_path(base, c.scope), base / c.dir_name / "events.db");
  }
  EXPECT_EQ(EventScope::global_log_path(base), EventScope::log_path(base, EventScope::global()));
  EXPECT_EQ(EventScope::task_log_path(base, kId), EventScope::log_path(base, EventScope::task(kId)));
  EXPECT_EQ(EventScope::task_dir(base, kId), base / "task-018f3a7c-9d2e-7b40-8abc-def012345678");
}

TEST(EventScope, FolderNameParsing) {
  struct Case {
    std::string_view name;
    std::optional<Uuid> task;
    std::optional<Uuid> project;
  };
  const Case cases[] = {
      {"task-018f3a7c-9d2e-7b40-8abc-def012345678", kId, std::nullopt},
      {"task-018F3A7C-9D2E-7B40-8ABC-DEF012345678", kId, std::nullopt},  // upper-case UUID
      {"task-018f3a7c9d2e7b408abcdef012345678", kId, std::nullopt},
      {"task-{018f3a7c-9d2e-7b40-8abc-def012345678}", kId, std::nullopt},
      {"task-urn:uuid:018f3a7c-9d2e-7b40-8abc-def012345678", kId, std::nullopt},
      {"project-018f3a7c-9d2e-7b40-8abc-def012345678", std::nullopt, kId},
      {"task-", std::nullopt, std::nullopt},
      {"Task-018f3a7c-9d2e-7b40-8abc-def012345678", std::nullopt, std::nullopt},  // prefix is case-sensitive
      {"PROJECT-018f3a7c-9d2e-7b40-8abc-def012345678", std::nullopt, std::nullopt},
      {"task-018f3a7c-9d2e-7b40-8abc-def012345678-archive", std::nullopt, std::nullopt},
      {"project-018f3a7c-9d2e-7b40-8abc-def012345678-archive", std::nullopt, std::nullopt},
      {"prev-project-018f3a7c-9d2e-7b40-8abc-def012345678-archive", std::nullopt, std::nullopt},
      {"task-018f3a7c-9d2e-7b40-8abc-def01234567", std::nullopt, std::nullopt},
      {"task--018f3a7c-9d2e-7b40-8abc-def012345678", std::nullopt, std::nullopt},
      {"global", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventScope::parse_task_dir_name(c.name), c.task) << c.name;
    EXPECT_EQ(EventScope::parse_project_dir_name(c.name), c.project) << c.name;
  }
}

// A data folder with every kind of entry the listing must tell apart.
class ScopeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = kId.to_string();
    const std::string other = kOther.to_string();
    testkit::write_file(tmp_ / ("task-" + id) / "events.db", "x");
    testkit::write_file(tmp_ / ("task-" + other) / "events.db", "x");
    testkit::write_file(tmp_ / "task-not-a-uuid" / "events.db", "x");           // listed, does not parse
    fs::create_directories(tmp_ / ("task-" + id + "0") / "events.db");          // events.db is a folder
    fs::create_directories(tmp_ / "task-empty");                                 // no events.db
    testkit::write_file(tmp_ / "task-file-not-folder", "x");
    testkit::write_file(tmp_ / ("project-" + id) / "events.db", "x");
    testkit::write_file(tmp_ / ("project-" + id + "-archive") / "events.db", "x");  // listed, does not parse
    testkit::write_file(tmp_ / ("prev-project-" + id + "-archive") / "events.db", "x");
    testkit::write_file(tmp_ / "global" / "events.db", "x");
    testkit::write_file(tmp_ / ("Task-" + other) / "events.db", "x");
    testkit::write_file(tmp_ / ("task-" + id) / ("task-" + other) / "events.db", "x");  // no recursion
    // A link to a task folder elsewhere is followed.
    testkit::write_file(tmp_ / "elsewhere" / "events.db", "x");
    fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "task-linked");
    // A dangling events.db link does not qualify.
    fs::create_directories(tmp_ / "task-dangling");
    fs::create_symlink(tmp_ / "missing", tmp_ / "task-dangling" / "events.db");
  }

  std::set<std::string> names(const std::vector<fs::path>& logs) {
    std::set<std::string> out;
    for (const fs::path& p : logs) {
      EXPECT_EQ(p.filename(), "events.db");
      EXPECT_EQ(p.parent_path().parent_path(), tmp_.path());
      out.insert(p.parent_path().filename().string());
    }
    EXPECT_EQ(out.size(), logs.size()) << "a log listed twice";
    return out;
  }

  testkit::TempDir tmp_;
};

TEST_F(ScopeTree, ListsTaskLogsByPrefixOnly) {
  auto logs = EventScope::list_task_logs(tmp_.path());
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  const std::set<std::string> expected = {"task-" + kId.to_string(), "task-" + kOther.to_string(), "task-not-a-uuid",
                                          "task-linked"};
  EXPECT_EQ(names(*logs), expected);
}

TEST_F(ScopeTree, ListsProjectLogsButNotPreviousArchives) {
  auto logs = EventScope::list_project_logs(tmp_.path());
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  const std::set<std::string> expected = {"project-" + kId.to_string(), "project-" + kId.to_string() + "-archive"};
  EXPECT_EQ(names(*logs), expected);
  // Callers recover ids from the folder name; the archive is listed but does not parse.
  std::vector<Uuid> ids;
  for (const fs::path& p : *logs)
    if (auto id = EventScope::parse_project_dir_name(p.parent_path().filename().string())) ids.push_back(*id);
  EXPECT_EQ(ids, std::vector<Uuid>{kId});
}

TEST_F(ScopeTree, ListingAMissingOrNonFolderRootIsAnIoError) {
  for (const fs::path& root : {tmp_ / "absent", tmp_ / "task-file-not-folder"}) {
    auto logs = EventScope::list_task_logs(root);
    ASSERT_FALSE(logs.has_value()) << root;
    EXPECT_EQ(logs.error().kind(), EventLogError::Kind::Io);
    EXPECT_TRUE(logs.error().message().starts_with("io: ")) << logs.error().message();
  }
}

TEST(EventScope, VerifyLogPathMatchesWholeComponentsOnly) {
  const std::string id = kId.to_string();
  struct Case {
    EventScope scope;
    fs::path path;
    bool ok;
  };
  const Case cases[] = {
      {EventScope::project(kId), fs::path("/data") / ("project-" + id) / "events.db", true},
      {EventScope::project(kId), fs::path("/data") / ("prev-project-" + id + "-archive") / "events.db", false},
      {EventScope::project(kId), fs::path("/data") / ("project-" + id + "-archive") / "events.db", false},
      {EventScope::project(kId), fs::path("/data") / ("task-" + id) / "events.db", false},
      {EventScope::project(kId), fs::path("/data") / ("project-" + kOther.to_string()) / "events.db", false},
      {EventScope::project(kId), fs::path("/data") / ("PROJECT-" + id) / "events.db", false},
      // Any component will do, not only the parent of the file.
      {EventScope::project(kId), fs::path("/data") / ("project-" + id) / "nested" / "events.db", true},
      {EventScope::project(kId), fs::path("relative") / ("project-" + id) / "events.db", true},
      {EventScope::task(kId), fs::path("/data") / ("task-" + id) / "events.db", true},
      {EventScope::task(kId), fs::path("/data") / ("task-" + id + ".bak") / "events.db", false},
      {EventScope::global(), "/data/global/events.db", true},
      {EventScope::global(), "/data/globals/events.db", false},
      {EventScope::global(), "/data/global", true},
      {EventScope::global(), "", false},
  };
  for (const Case& c : cases) {
    auto r = EventScope::verify_log_path(c.path, c.scope);
    EXPECT_EQ(r.has_value(), c.ok) << c.scope.debug() << " " << c.path;
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind(), EventLogError::Kind::InvalidInput);
    }
  }
}

TEST(EventScope, VerifyLogPathErrorText) {
  const fs::path opened = "/data/prev-project-018f3a7c-9d2e-7b40-8abc-def012345678-archive/events.db";
  auto r = EventScope::verify_log_path(opened, EventScope::project(kId));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid input: writer-actor for Project(018f3a7c-9d2e-7b40-8abc-def012345678) opened path "
            "/data/prev-project-018f3a7c-9d2e-7b40-8abc-def012345678-archive/events.db with no path component equal "
            "to expected `project-018f3a7c-9d2e-7b40-8abc-def012345678` (component match, NOT substring \u2014 "
            "`prev-project-<uuid>-archive` does not satisfy `project-<uuid>`)");
}

}  // namespace corvane::events::event_scope_test
