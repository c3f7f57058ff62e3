// Rewind against a scripted rewinder: argument reading and its order of refusals, the timeline's text,
// the two-step apply and its token, and the wording of the rewinder's failures.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/hash.h"
#include "testkit/temp_dir.h"
#include "tools/rewind.h"

namespace corvane::tools::rewind_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;
using snapshot::ChangedPath;
using snapshot::ChangeStatus;
using snapshot::SnapshotError;

using Changes = std::expected<std::vector<ChangedPath>, SnapshotError>;

// Plays back what the test set and records every call as "op target scope actor".
class ScriptedRewinder final : public snapshot::Rewinder {
 public:
  std::expected<std::vector<snapshot::TimelineEntry>, SnapshotError> timeline;
  std::deque<Changes> diffs;  // one per diff call; the last one repeats
  std::optional<Changes> restored;
  std::vector<std::string> calls;

  asio::awaitable<std::expected<std::vector<snapshot::TimelineEntry>, SnapshotError>> list(
      std::filesystem::path worktree) override {
    calls.push_back("list " + worktree.string());
    co_return timeline;
  }
  asio::awaitable<Changes> diff(std::filesystem::path, std::string target, snapshot::RewindScope scope) override {
    calls.push_back("diff " + target + " " + show(scope));
    Changes next = diffs.front();
    if (diffs.size() > 1) diffs.pop_front();
    co_return next;
  }
  asio::awaitable<Changes> restore(std::filesystem::path, std::string target, snapshot::RewindScope scope,
                                   std::string actor) override {
    calls.push_back("restore " + target + " " + show(scope) + " " + actor);
    co_return restored.value_or(Changes{});
  }

  static std::string show(const snapshot::RewindScope& scope) {
    if (!scope) return "whole";
    std::string out = "[";
    for (const auto& p : *scope) out += (out.size() > 1 ? "," : "") + p;
    return out + "]";
  }
};

class RewindTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"rewind-test"};
  std::shared_ptr<ScriptedRewinder> rewinder = std::make_shared<ScriptedRewinder>();
  Rewind tool{rewinder};
  core::ToolContext ctx;

  RewindTest() {
    testkit::write_file(dir / "project" / "src" / "a.txt", "a\n");
    ctx.agent_handle = "dev-1";
    ctx.project_worktree = dir / "project";
    ctx.workspace_root = dir / "project";
    ctx.working_directory = dir / "project";
    rewinder->diffs.push_back(std::vector<ChangedPath>{});
  }

  // "ok: <text>", "failed: <text>" or "error: <message>".
  std::string call(json args, bool cancelled = false) {
    asio::io_context io;
    std::optional<std::string> out;
    async::CancellationToken token;
    if (cancelled) token.cancel();
    start(io, [&]() -> asio::awaitable<void> {
      core::ToolResult r = co_await tool.call(std::move(args), ctx, token);
      if (!r) {
        out = "error: " + r.error().message();
        co_return;
      }
      const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
      out = (r->is_failure() ? "failed: " : "ok: ") + text;
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    return out.value_or("unfinished");
  }
};

const std::vector<ChangedPath> kTwoChanges = {{"src/a.txt", 3, 1, ChangeStatus::Modified},
                                              {"new.txt", 0, 0, ChangeStatus::Added}};

TEST_F(RewindTest, GateAndActionMatchingAreExact) {
  EXPECT_EQ(tool.gate_subject({{"action", "apply"}}), core::GateSubject{core::GateSubject::RewindApply{}});
  for (const json& args : {json{{"action", "Apply"}}, json{{"action", "apply "}}, json{{"action", "list"}},
                           json{{"action", 1}}, json::object()}) {
    EXPECT_EQ(tool.gate_subject(args), core::GateSubject{core::GateSubject::Nothing{}}) << args.dump();
  }
  EXPECT_EQ(call({{"action", "Apply"}}),
            "error: invalid arguments for `Rewind`: unknown action `Apply` (expected list, preview, or apply)");
  EXPECT_EQ(call({{"action", "apply "}}),
            "error: invalid arguments for `Rewind`: unknown action `apply ` (expected list, preview, or apply)");
  EXPECT_EQ(call({{"action", "list"}}, /*cancelled=*/true), "error: tool `Rewind` cancelled before completion");

  ctx.project_worktree.reset();
  EXPECT_EQ(call({{"action", "bogus"}}),
            "failed: Rewind is only available inside a project \u2014 this session has no project worktree to undo.");
  EXPECT_EQ(call(json::object()),
            "error: invalid arguments for `Rewind`: missing required string `action` (one of list, preview, apply)");
  ctx.project_worktree = dir / "missing";
  EXPECT_TRUE(call({{"action", "list"}}).starts_with("failed: cannot resolve the project root: "));
  EXPECT_TRUE(rewinder->calls.empty());
}

TEST_F(RewindTest, ReadsToAndPaths) {
  const std::string no_to =
      "failed: `to` is required for this action \u2014 pass a snapshot id from `list` (the state to restore to).";
  EXPECT_EQ(call({{"action", "preview"}}), no_to);
  EXPECT_EQ(call({{"action", "preview"}, {"to", " \t\u3000"}}), no_to);
  EXPECT_EQ(call({{"action", "apply"}, {"to", 7}}), no_to);
  EXPECT_EQ(call({{"action", "preview"}, {"to", "t1"}, {"paths", "src"}}),
            "failed: `paths` must be an array of repo-relative path strings.");
  EXPECT_EQ(call({{"action", "preview"}, {"to", "t1"}, {"paths", json::array({"src/a.txt", 1})}}),
            "failed: every entry in `paths` must be a string.");
  EXPECT_EQ(call({{"action", "preview"}, {"to", "t1"}, {"paths", json::array({"../elsewhere"})}}),
            "failed: `../elsewhere`: path `../elsewhere` resolves outside the workspace root `" +
                std::filesystem::canonical(dir / "project").string() + "`");
  EXPECT_TRUE(rewinder->calls.empty());

  // null and [] are the whole worktree; a duplicate stays; a deleted file is accepted.
  call({{"action", "preview"}, {"to", "  t1  "}, {"paths", nullptr}});
  call({{"action", "preview"}, {"to", "t1"}, {"paths", json::array()}});
  call({{"action", "preview"}, {"to", "t1"}, {"paths", json::array({"src/a.txt", "./src/a.txt", "gone/b.txt"})}});
  EXPECT_EQ(rewinder->calls, (std::vector<std::string>{"diff t1 whole", "diff t1 whole",
                                                       "diff t1 [src/a.txt,src/a.txt,gone/b.txt]"}));
}

TEST_F(RewindTest, PathsOutsideTheProjectButInsideTheWorkspace) {
  ctx.workspace_root = dir.path();
  testkit::write_file(dir / "other" / "x.txt", "x");
  EXPECT_EQ(call({{"action", "preview"}, {"to", "t1"}, {"paths", json::array({"../other/x.txt"})}}),
            "failed: `../other/x.txt` resolves outside the project worktree.");
}

TEST_F(RewindTest, ListsTheTimelineNewestFirst) {
  rewinder->timeline = std::vector<snapshot::TimelineEntry>{};
  EXPECT_EQ(call({{"action", "list"}}), "ok: No snapshots yet \u2014 nothing to rewind to.");

  rewinder->timeline = std::vector<snapshot::TimelineEntry>{{snapshot::SnapshotMeta{"t1", "dev-1", 0, {"a"}, {}}}};
  EXPECT_EQ(call({{"action", "list"}}),
            "ok: Worktree timeline (1 entry), newest-relevant first:\n"
            "  snapshot t1  1970-01-01T00:00:00Z  by dev-1  (1 file)\n");

  rewinder->timeline = std::vector<snapshot::TimelineEntry>{
      {snapshot::SnapshotMeta{"t1", "dev-1", 1'700'000'000'999'999, {"a", "b", "c"}, {"b", "c"}}},
      {snapshot::RestoreMeta{"t1", {}, "dev-2", 1'700'000'100'000'000}},
      {snapshot::RestoreMeta{"t1", {"a"}, "dev-3", 1'700'000'200'000'000}}};
  EXPECT_EQ(call({{"action", "list"}}),
            "ok: Worktree timeline (3 entries), newest-relevant first:\n"
            "  restore  to t1  2023-11-14T22:16:40Z  by dev-3  (1 path)\n"
            "  restore  to t1  2023-11-14T22:15:00Z  by dev-2  (whole worktree)\n"
            "  snapshot t1  2023-11-14T22:13:20Z  by dev-1  (3 files, 2 deleted)\n");
  EXPECT_EQ(rewinder->calls.back(), "list " + (dir / "project").string());
}

TEST_F(RewindTest, PreviewAndTheTwoStepApply) {
  rewinder->diffs = {kTwoChanges};
  const std::string preview =
      "Restoring to t1 (scoped to 2 paths) would change 2 files:\n"
      "  modified  src/a.txt  (+3 -1)\n"
      "  created   new.txt  (will be deleted)";
  const json scoped = json::array({"src/a.txt", "new.txt"});
  EXPECT_EQ(call({{"action", "preview"}, {"to", " t1 "}, {"paths", scoped}}), "ok: " + preview);

  const std::string token = rewind::confirm_token("t1", std::vector<std::string>{"src/a.txt", "new.txt"}, kTwoChanges);
  const std::string first = preview +
                            "\n\nApplying will discard the changes above. Review them, then to perform the restore "
                            "call Rewind again with the same `action`, `to`, and `paths`, plus `confirm`: \"" +
                            token + "\".";
  EXPECT_EQ(call({{"action", "apply"}, {"to", " t1 "}, {"paths", scoped}}), "ok: " + first);
  EXPECT_EQ(call({{"action", "apply"}, {"to", "t1"}, {"paths", scoped}, {"confirm", 42}}), "ok: " + first);
  EXPECT_EQ(rewinder->calls.size(), 3u);  // diffs only

  // The worktree changed: other line counts give a new token, and the old one is stale.
  rewinder->diffs = {std::vector<ChangedPath>{{"src/a.txt", 4, 1, ChangeStatus::Modified}, kTwoChanges[1]}};
  const std::string stale = call({{"action", "apply"}, {"to", "t1"}, {"paths", scoped}, {"confirm", token}});
  EXPECT_TRUE(stale.starts_with("ok: The worktree changed since you previewed this restore, so your confirmation no "
                                "longer matches. Here is the current diff.\n\nRestoring to t1"))
      << stale;
  EXPECT_EQ(stale.find(token), std::string::npos);
  EXPECT_EQ(rewinder->calls.size(), 4u);

  // Unchanged worktree: the token matches and the restore runs with the caller as actor.
  rewinder->diffs = {kTwoChanges};
  rewinder->restored = Changes{kTwoChanges};
  EXPECT_EQ(call({{"action", "apply"}, {"to", "t1"}, {"paths", scoped}, {"confirm", token}}),
            "ok: Restored to t1. 2 files changed:\n"
            "  modified  src/a.txt  (+3 -1)\n"
            "  created   new.txt  (deleted)");
  EXPECT_EQ(rewinder->calls.back(), "restore t1 [src/a.txt,new.txt] dev-1");
}

TEST_F(RewindTest, NothingToChange) {
  EXPECT_EQ(call({{"action", "preview"}, {"to", "t1"}, {"paths", json::array({"src/a.txt"})}}),
            "ok: Restoring to t1 (scoped to 1 path) would change nothing \u2014 the worktree already matches.");
  EXPECT_EQ(call({{"action", "apply"}, {"to", "t1"}, {"confirm", "whatever"}}),
            "ok: Restored to t1: nothing changed \u2014 the worktree already matched.");
  EXPECT_EQ(rewinder->calls.size(), 2u);  // no restore
  rewinder->diffs = {std::vector<ChangedPath>{{"gone.txt", 0, 0, ChangeStatus::Deleted}}};
  EXPECT_EQ(call({{"action", "preview"}, {"to", "t1"}}),
            "ok: Restoring to t1 would change 1 file:\n  deleted   gone.txt  (will be re-created)");
}

TEST_F(RewindTest, WordsTheRewindersFailures) {
  rewinder->diffs = {kTwoChanges};
  const std::string token = rewind::confirm_token("t1", std::nullopt, kTwoChanges);
  rewinder->restored = Changes{std::unexpected(SnapshotError::path_claimed("dev-7", "src/a.txt"))};
  EXPECT_EQ(call({{"action", "apply"}, {"to", "t1"}, {"confirm", token}}),
            "failed: Cannot rewind `src/a.txt`: it is currently being edited by `dev-7`. Wait for them to finish (the "
            "file frees when their claim releases), or narrow the scope to exclude it.");
  rewinder->diffs = {std::unexpected(SnapshotError::no_such_snapshot("t0"))};
  EXPECT_EQ(call({{"action", "preview"}, {"to", "t0"}}),
            "failed: Snapshot `t0` is no longer available \u2014 it may have aged out of the retention window. Use "
            "`list` to see the snapshots that remain.");
  rewinder->timeline = std::unexpected(SnapshotError::not_tracked());
  EXPECT_EQ(call({{"action", "list"}}), "failed: " + SnapshotError::not_tracked().message());
}

TEST(RewindToken, IsTheHeadOfTheDigestOfItsText) {
  // The text a hand-computed `b3sum` would see: target, scope lines (a duplicate kept), change lines.
  const std::string text = "t1\nsrc/a.txt\nsrc/a.txt\nsrc/a.txt|Modified|3|1\nnew.txt|Created|0|0\n";
  const auto digest = hash::blake3(text);
  EXPECT_EQ(rewind::confirm_token("t1", std::vector<std::string>{"src/a.txt", "src/a.txt"}, kTwoChanges),
            hash::to_hex(digest.data(), 6));
  EXPECT_EQ(rewind::confirm_token("t1", std::nullopt, {}), hash::to_hex(hash::blake3("t1\nwhole\n").data(), 6));
  EXPECT_EQ(rewind::confirm_token("t1", std::nullopt, kTwoChanges).size(), 12u);
}

}  // namespace
}  // namespace corvane::tools::rewind_test
