// Records carried by payloads: to-do items, recalled hits, citations, design sources, offload references,
// isolated workspaces and project lifecycle transitions.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "events/bus_message.h"
#include "events/carried_records.h"
#include "events/wire_check.h"
#include "testkit/temp_dir.h"

namespace corvane::events::carried_records_test {

using wire_check::golden;
using wire_check::run_golden;
using wire_check::run_reads;

const std::string kBlobName = "blake3-" + std::string(64, 'a');

RecalledHit full_hit() {
  return RecalledHit{42, "prefers tabs", "long", "project:alpha", CompactString("style"), "worker",
                     std::string("agent:impl-2:worker"), "preference", 1700000000000000};
}

TEST(CarriedRecords, GoldenForms) {
  using PLT = ProjectLifecycleTransition;
  run_golden({
      // Keys in declaration order, not alphabetical.
      golden(TodoItem{"Run the test suite", TodoStatus::InProgress, "Running the test suite"},
             R"({"content":"Run the test suite","status":"InProgress","active_form":"Running the test suite"})"),
      golden(full_hit(),
             R"({"entry_id":42,"content":"prefers tabs","tier":"long","scope":"project:alpha","category":"style",)"
             R"("actor_role":"worker","prompt_source":"agent:impl-2:worker","kind":"preference",)"
             R"("event_ts_micros":1700000000000000})"),
      golden(RecalledHit{-1, "", "t", "s", std::nullopt, "r", std::nullopt, "k", -9},
             R"({"entry_id":-1,"content":"","tier":"t","scope":"s","category":null,"actor_role":"r",)"
             R"("prompt_source":null,"kind":"k","event_ts_micros":-9})"),
      golden(UrlCitation{"https://example.org/a?b=1&c=\"2\"", "Title \\ here"},
             R"({"url":"https://example.org/a?b=1&c=\"2\"","title":"Title \\ here"})"),
      golden(DesignSource{"designer-7", 9223372036854775807},
             R"({"designer":"designer-7","design_seq":9223372036854775807})"),
      golden(OffloadRef{kBlobName, 18446744073709551615ull, "line 1\nline 2\t…"},
             R"({"offload_ref":")" + kBlobName + R"(","size_bytes":18446744073709551615,"preview":"line 1\nline 2\t…"})"),
      golden(IsolatedWorkflowWorkspace{"C:\\Users\\me\\proj\\.corvane\\worktrees\\wf-1", "corvane/wf-1", "main", "0123abcd"},
             R"({"worktree_dir":"C:\\Users\\me\\proj\\.corvane\\worktrees\\wf-1","branch":"corvane/wf-1",)"
             R"("target_branch":"main","base_commit":"0123abcd"})"),
      golden(PLT{PLT::Created{"Demo \"one\"", "/home/me/demo"}}, R"({"Created":{"name":"Demo \"one\"","path":"/home/me/demo"}})"),
      golden(PLT{PLT::Archived{}}, R"("Archived")"),
      golden(PLT{PLT::Unarchived{}}, R"("Unarchived")"),
      golden(PLT{PLT::Deleted{}}, R"("Deleted")"),
  });
}

TEST(CarriedRecords, TodoItemReadForms) {
  const TodoItem item{"c", TodoStatus::InProgress, "a"};
  wire_check::expect_reads_as(R"({"active_form":"a","status":{"InProgress":null},"content":"c"})", item);
  wire_check::expect_reads_as(R"(["c","InProgress","a"])", item);
  run_reads<TodoItem>({
      // The tool's argument spelling is not the stored key: skipped as unknown, then missing.
      {R"({"content":"c","status":"Pending","activeForm":"a"})", "missing field `active_form` at line 1 column 51"},
      {R"({"content":"c","status":"in_progress","active_form":"a"})",
       "unknown variant `in_progress`, expected one of `Pending`, `InProgress`, `Completed` at line 1 column 37"},
      {R"(["c","Pending"])", "invalid length 2, expected struct TodoItem with 3 elements at line 1 column 15"},
      {R"(["c","Pending","a",null])", "trailing characters at line 1 column 20"},
      {R"("c")", "invalid type: string \"c\", expected struct TodoItem at line 1 column 3"},
      {R"({"content":null,"status":"Pending","active_form":"a"})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"content":"c","content":"d"})", "duplicate field `content` at line 1 column 24"},
  });
}

TEST(CarriedRecords, RecalledHitReadForms) {
  RecalledHit bare = full_hit();
  bare.category.reset();
  bare.prompt_source.reset();
  const std::string without_optionals =
      R"({"entry_id":42,"content":"prefers tabs","tier":"long","scope":"project:alpha","actor_role":"worker",)"
      R"("kind":"preference","event_ts_micros":1700000000000000})";
  wire_check::expect_reads_as(without_optionals, bare);
  wire_check::expect_reads_as(
      R"([42,"prefers tabs","long","project:alpha",null,"worker",null,"preference",1700000000000000])", bare);
  run_reads<RecalledHit>({
      {R"({"entry_id":1,"content":"c","scope":"s","actor_role":"r","kind":"k","event_ts_micros":0})",
       "missing field `tier` at line 1 column 88"},
      {R"({"entry_id":1,"scope":"s","actor_role":"r","kind":"k","event_ts_micros":0})",
       "missing field `content` at line 1 column 74"},
      {R"([1,"c","t","s",null,"r",null,"k"])", "invalid length 8, expected struct RecalledHit with 9 elements at line 1 column 33"},
      {R"({"entry_id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {R"({"entry_id":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 15"},
      {R"({"entry_id":1,"category":null,"category":"x"})", "duplicate field `category` at line 1 column 40"},
      {R"({"tier":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"("hit")", "invalid type: string \"hit\", expected struct RecalledHit at line 1 column 5"},
  });
  auto max = json::from_json<RecalledHit>(
      R"([9223372036854775807,"c","t","s",null,"r",null,"k",-9223372036854775808])");
  ASSERT_TRUE(max.has_value()) << max.error().message();
  EXPECT_EQ(max->entry_id, 9223372036854775807);
  EXPECT_EQ(max->event_ts_micros, -9223372036854775807 - 1);
}

TEST(CarriedRecords, SmallRecordReadForms) {
  wire_check::expect_reads_as(R"({"title":"","rank":{"x":[1]},"url":"u"})", UrlCitation{"u", ""});
  run_reads<UrlCitation>({
      {R"({"url":"u","title":null})", "invalid type: null, expected a string at line 1 column 23"},
      {R"(["u","t","x"])", "trailing characters at line 1 column 10"},
      {R"(["u"])", "invalid length 1, expected struct UrlCitation with 2 elements at line 1 column 5"},
      {R"({"title":"t"})", "missing field `url` at line 1 column 13"},
      {R"("u")", "invalid type: string \"u\", expected struct UrlCitation at line 1 column 3"},
  });
  // The blob name is taken as read; it is checked only when the blob is loaded.
  wire_check::expect_reads_as(R"(["not a blob name",0,""])", OffloadRef{"not a blob name", 0, ""});
  run_reads<OffloadRef>({
      {R"({"offload_ref":"x","size_bytes":-1,"preview":""})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"offload_ref":"x","size_bytes":1.5,"preview":""})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"({"offload_ref":"x","size_bytes":1})", "missing field `preview` at line 1 column 34"},
      {R"({"offload_ref":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"(["x",1])", "invalid length 2, expected struct OffloadRef with 3 elements at line 1 column 7"},
  });
  run_reads<IsolatedWorkflowWorkspace>({
      {R"({"branch":"b","target_branch":"t","base_commit":"c"})", "missing field `worktree_dir` at line 1 column 52"},
      {R"({"worktree_dir":"w","target_branch":"t","base_commit":"c"})", "missing field `branch` at line 1 column 58"},
      {R"({"worktree_dir":"w","branch":"b","base_commit":"c"})", "missing field `target_branch` at line 1 column 51"},
      {R"({"worktree_dir":"w","branch":"b","target_branch":"t"})", "missing field `base_commit` at line 1 column 53"},
      {"[\"w\",\"b\",\"t\"]",
       "invalid length 3, expected struct IsolatedWorkflowWorkspace with 4 elements at line 1 column 13"},
  });
  run_reads<DesignSource>({
      {R"({"designer":"d","design_seq":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
      {R"({"design_seq":-3})", "missing field `designer` at line 1 column 17"},
      {R"(["d"])", "invalid length 1, expected struct DesignSource with 2 elements at line 1 column 5"},
  });
}

TEST(CarriedRecords, ProjectLifecycleTransitionReadForms) {
  using PLT = ProjectLifecycleTransition;
  wire_check::expect_reads_as(R"({"Archived":null})", PLT{PLT::Archived{}});
  wire_check::expect_reads_as(R"({"Created":["demo","/p"]})", PLT{PLT::Created{"demo", "/p"}});
  run_reads<PLT>({
      {R"("Created")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
      {R"({"Created":{"name":"demo"}})", "missing field `path` at line 1 column 26"},
      {R"({"Created":{"path":"p"}})", "missing field `name` at line 1 column 23"},
      {R"({"Created":["demo"]})",
       "invalid length 1, expected struct variant ProjectLifecycleTransition::Created with 2 elements at line 1 column 19"},
      {R"("archived")",
       "unknown variant `archived`, expected one of `Created`, `Archived`, `Unarchived`, `Deleted` at line 1 column 10"},
      {R"({"Deleted":{}})", "invalid type: map, expected unit at line 1 column 11"},
  });
}

// Folders, branches and blob names come from logs that may be old or foreign: they are data, and reading or
// writing them touches nothing on disk.
TEST(CarriedRecords, FolderAndBranchNamesAreOnlyCarried) {
  testkit::TempDir dir;
  const std::filesystem::path absent = dir.path() / "worktrees" / "wf-1";
  const IsolatedWorkflowWorkspace ws{absent.string(), "../../escape", "refs/heads/main", "HEAD~1"};
  wire_check::expect_reads_as(json::to_json(ws), ws);
  const OffloadRef ref{(dir.path() / "offload" / "blob.bin").string(), 3, "../../etc/passwd"};
  wire_check::expect_reads_as(json::to_json(ref), ref);
  const ArtifactRef path{ArtifactRef::Path{CompactString((dir.path() / "worktrees" / "notes.md").string())}};
  wire_check::expect_reads_as(json::to_json(path), path);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "offload"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "worktrees"));
}

}  // namespace corvane::events::carried_records_test
