#include "tools/write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "base/hash.h"
#include "testkit/temp_dir.h"

namespace corvane::tools::write_tool_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string shown(const core::ToolResult& r) {
  if (!r) return "error: " + r.error().message();
  const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
  return (r->is_failure() ? "failed: " : "ok: ") + text;
}

class WriteToolTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  core::ToolContext ctx = [&] {
    core::ToolContext c;
    c.working_directory = root / "ws";
    c.workspace_root = root / "ws";
    return c;
  }();
  WriteToolTest() { fs::create_directories(root / "ws"); }

  core::ToolResult write(json args) { return write::execute(args, ctx, async::CancellationToken()); }
  std::string write_text(const std::string& path, const std::string& content) {
    return shown(write(json{{"file_path", path}, {"content", content}}));
  }
  fs::path ws(const std::string& name) const { return root / "ws" / name; }
};

TEST_F(WriteToolTest, CreatesAndOverwritesWithCountsAndHashes) {
  struct Case {
    std::string path, content, want;
  };
  const std::vector<Case> cases = {
      {"notes/plan.txt", "a", "ok: Created notes/plan.txt (1 bytes, 1 line)."},
      {"notes/plan.txt", "a\r\nb\r\n", "ok: Wrote notes/plan.txt (6 bytes, 2 lines)."},
      {"bom.txt", "\xEF\xBB\xBFx\n\n", "ok: Created bom.txt (6 bytes, 2 lines)."},
      {"bom.txt", "", "ok: Wrote bom.txt (0 bytes, 0 lines)."},
      {"deep/er/still/f", "a\nb", "ok: Created deep/er/still/f (3 bytes, 2 lines)."},
      {"notes", "x", "failed: notes is a directory, not a file"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_text(c.path, c.content), c.want) << c.path;
  EXPECT_EQ(testkit::read_file(ws("notes/plan.txt")), "a\r\nb\r\n");
  EXPECT_EQ(testkit::read_file(ws("bom.txt")), "");

  // The same content again still writes, and both hashes are equal.
  const auto again = write(json{{"file_path", "notes/plan.txt"}, {"content", "a\r\nb\r\n"}});
  ASSERT_TRUE(again && again->file_write);
  EXPECT_EQ(shown(again), "ok: Wrote notes/plan.txt (6 bytes, 2 lines).");
  EXPECT_EQ(again->file_write->prev_hash, again->file_write->next_hash);
  EXPECT_EQ(again->file_write->next_hash, hash::blake3("a\r\nb\r\n"));
  EXPECT_EQ(again->file_write->path, ws("notes/plan.txt").native());
  EXPECT_EQ(again->file_write->kind, events::FileChangeKind::Modified);
  const auto fresh = write(json{{"file_path", "new.txt"}, {"content", "n"}});
  EXPECT_EQ(fresh->file_write->prev_hash, std::nullopt);
  EXPECT_EQ(fresh->file_write->kind, events::FileChangeKind::Created);

  // Without a workspace root the path is not confined, and still opened through no link.
  ctx.workspace_root.reset();
  EXPECT_EQ(write_text((root / "free" / "f.txt").native(), "f"),
            "ok: Created " + (root / "free" / "f.txt").native() + " (1 bytes, 1 line).");
  EXPECT_EQ(testkit::read_file(root / "free" / "f.txt"), "f");
  ctx.workspace_root = root / "ws";

  // Inside the root but outside the working directory: the whole path.
  ctx.working_directory = ws("notes");
  EXPECT_EQ(write_text("../top.txt", "t"), "ok: Created " + ws("top.txt").native() + " (1 bytes, 1 line).");
}

TEST_F(WriteToolTest, LimitsArgumentsAndTheRoot) {
  const std::string max(write::kMaxContentBytes, 'x');
  EXPECT_EQ(write_text("max.bin", max), "ok: Created max.bin (10485760 bytes, 1 line).");
  EXPECT_EQ(write_text("max.bin", max + "y"), "failed: content is 10485761 bytes; the maximum is 10485760");
  EXPECT_EQ(fs::file_size(ws("max.bin")), write::kMaxContentBytes);

  EXPECT_EQ(write_text("   ", "x"), "error: invalid arguments for `Write`: `file_path` is empty");
  EXPECT_EQ(write::gate_subject(json{{"file_path", "   "}}), (core::GateSubject{core::GateSubject::WritePaths{{"   "}}}));
  EXPECT_EQ(shown(write(json{{"content", "x"}})), "error: invalid arguments for `Write`: missing required string `file_path`");
  EXPECT_EQ(shown(write(json{{"file_path", "a"}})), "error: invalid arguments for `Write`: missing required string `content`");
  EXPECT_EQ(write::gate_subject(json{{"content", "x"}}),
            (core::GateSubject{core::GateSubject::Described{"write with no file_path", std::nullopt}}));
  EXPECT_EQ(write::gate_subject(json{{"file_path", 7}}),
            (core::GateSubject{core::GateSubject::Described{"write with no file_path", std::nullopt}}));

  const std::string outside = write_text("../escape/x.txt", "x");
  EXPECT_TRUE(outside.starts_with("failed: path `../escape/x.txt` resolves outside the workspace root")) << outside;
  EXPECT_FALSE(fs::exists(root / "escape"));

  auto stopped = async::CancellationToken();
  stopped.cancel();
  EXPECT_EQ(shown(write::execute(json{{"file_path", "c.txt"}, {"content", "c"}}, ctx, stopped)),
            "error: tool `Write` cancelled before completion");
  EXPECT_FALSE(fs::exists(ws("c.txt")));
}

TEST_F(WriteToolTest, KeepsTheModeAndTheOldContentWhenTheWriteIsCutShort) {
  testkit::write_file(ws("run.sh"), "old\n");
  fs::permissions(ws("run.sh"), fs::perms(0750));
  EXPECT_EQ(write_text("run.sh", "new\n"), "ok: Wrote run.sh (4 bytes, 1 line).");
  EXPECT_EQ(fs::status(ws("run.sh")).permissions(), fs::perms(0750));

  // A file-size limit makes the write fail with EFBIG midway: the old content stays whole.
  const std::string big(256 * 1024, 'z');
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string cut = write_text("run.sh", big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(cut.starts_with("failed: cannot write run.sh: File too large")) << cut;
  EXPECT_EQ(testkit::read_file(ws("run.sh")), "new\n");
  for (const auto& e : fs::directory_iterator(root / "ws"))
    EXPECT_FALSE(e.path().filename().native().ends_with(".tmp")) << "temporary file left: " << e.path();
}

TEST_F(WriteToolTest, ALinkSwappedInAfterResolutionWritesNothingOutside) {
  fs::create_directories(ws("sub"));
  fs::create_directories(root / "outside");
  auto resolved = core::path::resolve_with_root(ctx.working_directory, ctx.workspace_root, "sub/f.txt", true);
  ASSERT_TRUE(resolved.has_value());
  // Between resolution and the write, the parent becomes a link leading out of the workspace.
  fs::remove(ws("sub"));
  fs::create_directory_symlink(root / "outside", ws("sub"));
  const std::string got = shown(write::write_resolved(*resolved, "sub/f.txt", "x", ctx, async::CancellationToken()));
  EXPECT_TRUE(got.starts_with("failed: cannot write sub/f.txt: a symbolic link appeared")) << got;
  EXPECT_TRUE(fs::is_empty(root / "outside"));

  // The same with a missing directory further down: creation follows no link either.
  auto deeper = core::path::resolve_with_root(ctx.working_directory, ctx.workspace_root, "dir/new/f.txt", true);
  ASSERT_TRUE(deeper.has_value());
  fs::create_directory_symlink(root / "outside", ws("dir"));
  const std::string made = shown(write::write_resolved(*deeper, "dir/new/f.txt", "x", ctx, async::CancellationToken()));
  EXPECT_TRUE(made.starts_with("failed: cannot write dir/new/f.txt: a symbolic link appeared")) << made;
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

}  // namespace
}  // namespace corvane::tools::write_tool_test
