#include "tools/edit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "base/hash.h"
#include "testkit/temp_dir.h"

namespace corvane::tools::edit_tool_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string shown(const core::ToolResult& r) {
  if (!r) return "error: " + r.error().message();
  const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
  return (r->is_failure() ? "failed: " : "ok: ") + text;
}

std::string numbered(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out += '\n';
    out += std::string(6 - std::to_string(i).size(), ' ') + std::to_string(i) + "\t" + prefix + std::to_string(i);
  }
  return out;
}

std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

class EditToolTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  core::ToolContext ctx = [&] {
    core::ToolContext c;
    c.working_directory = root;
    c.workspace_root = root;
    return c;
  }();

  void put(const std::string& name, std::string_view bytes) { testkit::write_file(root / name, bytes); }
  core::ToolResult edit(json args) { return edit::execute(args, ctx, async::CancellationToken()); }
  std::string edit_text(const std::string& path, const std::string& old_s, const std::string& new_s,
                        json replace_all = json()) {
    json args{{"file_path", path}, {"old_string", old_s}, {"new_string", new_s}};
    if (!replace_all.is_null()) args["replace_all"] = replace_all;
    return shown(edit(args));
  }
};

TEST_F(EditToolTest, AnswersWithTheChangedLineAndAnExcerpt) {
  std::string thirty = lines(30);
  thirty.replace(thirty.find("line 10\n"), 7, "line ten");
  put("thirty.txt", thirty);
  put("eight.txt", lines(8));
  put("four.txt", lines(4));
  put("one.txt", "only");
  EXPECT_EQ(edit_text("thirty.txt", "ten", "10"),
            "ok: Updated thirty.txt \u2014 1 replacement (around line 10):\n" + numbered(7, 13));
  EXPECT_EQ(edit_text("eight.txt", "line 2\n", "line 2!\n"),
            "ok: Updated eight.txt \u2014 1 replacement (around line 2):\n" + numbered(1, 1) + "\n     2\tline 2!\n" +
                numbered(3, 5));
  EXPECT_EQ(edit_text("four.txt", "line 4", "line 4!"),
            "ok: Updated four.txt \u2014 1 replacement (around line 4):\n" + numbered(1, 3) + "\n     4\tline 4!");
  EXPECT_EQ(edit_text("four.txt", "line 1", "line 1"),
            "failed: old_string and new_string are identical \u2014 no change to apply.");
  EXPECT_EQ(edit_text("one.txt", "only", ""), "ok: Updated one.txt \u2014 1 replacement (around line 1):\n");
  EXPECT_EQ(testkit::read_file(root / "one.txt"), "");

  put("wide.txt", "a\n" + std::string(250, 'w') + "\n");
  EXPECT_EQ(edit_text("wide.txt", "a", "b"), "ok: Updated wide.txt \u2014 1 replacement (around line 1):\n     1\tb\n"
                                             "     2\t" + std::string(200, 'w') + " \u2026");
  put("three.txt", "x y x z x\n");
  EXPECT_EQ(edit_text("three.txt", "x", "q", true),
            "ok: Updated three.txt \u2014 3 replacements (around line 1):\n     1\tq y q z q");
  EXPECT_EQ(edit::first_changed_line("a\nb\n", "a\nb\nc"), 3u);
  EXPECT_EQ(edit::first_changed_line("a\r\nb", "a\nb\n"), 3u);
  EXPECT_EQ(edit::snippet_around("", 1), "");
}

TEST_F(EditToolTest, NotesTheFallbackTierAndKeepsHashes) {
  put("ws.txt", "foo()  \n    bar\n");
  const auto r = edit(json{{"file_path", "ws.txt"}, {"old_string", "foo()\n    bar"}, {"new_string", "foo2()\n    baz"}});
  EXPECT_TRUE(shown(r).ends_with("\n\nNote: old_string did not match exactly \u2014 it was located by ignoring trailing "
                                 "whitespace. Verify the edit landed where you intended."))
      << shown(r);
  ASSERT_TRUE(r && r->file_write);
  EXPECT_EQ(r->file_write->prev_hash, hash::blake3("foo()  \n    bar\n"));
  EXPECT_EQ(r->file_write->next_hash, hash::blake3("foo2()\n    baz\n"));
  EXPECT_EQ(r->file_write->path, (root / "ws.txt").native());

  // The file's CR LF survives on the last inserted line even though new_string has no line break.
  put("ty.txt", "\xEF\xBB\xBFsay \u201Chi\u201D\r\nnext\r\n");
  EXPECT_TRUE(edit_text("ty.txt", "say \"hi\"", "said").ends_with(
      "\n\nNote: old_string did not match exactly \u2014 it was located after normalizing typographic characters "
      "(smart quotes, dashes, exotic spaces) to ASCII. Verify the edit landed where you intended."));
  EXPECT_EQ(testkit::read_file(root / "ty.txt"), "\xEF\xBB\xBFsaid\r\nnext\r\n");
}

TEST_F(EditToolTest, RefusalsLeaveTheFileAlone) {
  put("two.txt", "x x\n");
  put("bad.txt", "a \xFF b\n");
  const std::string max(edit::kMaxFileBytes, 'm');
  put("max.txt", max);
  put("over.txt", max + "m");
  fs::create_directories(root / "dir");
  struct Case {
    json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"file_path", "two.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
       "failed: old_string is not unique (2 matches). Add surrounding context to identify a single occurrence, or set "
       "replace_all to replace every one."},
      {{{"file_path", "bad.txt"}, {"old_string", "a"}, {"new_string", "a"}},
       "failed: bad.txt is not valid UTF-8 text and cannot be edited"},
      {{{"file_path", "over.txt"}, {"old_string", "m"}, {"new_string", "n"}},
       "failed: file too large to edit (10485761 bytes, max 10485760)"},
      {{{"file_path", "gone.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "failed: file not found: gone.txt \u2014 Edit requires an existing file; use Write to create one."},
      {{{"file_path", "dir"}, {"old_string", "a"}, {"new_string", "b"}}, "failed: dir is a directory, not a file"},
      {{{"file_path", "  "}, {"old_string", "a"}, {"new_string", "b"}},
       "error: invalid arguments for `Edit`: `file_path` is empty"},
      {{{"file_path", "two.txt"}, {"new_string", "b"}},
       "error: invalid arguments for `Edit`: missing required string `old_string`"},
      {{{"file_path", "two.txt"}, {"old_string", ""}, {"new_string", "b"}},
       "failed: old_string is empty. Use the Write tool to create or replace a whole file."},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(edit(c.args)), c.want) << c.args.dump();
  EXPECT_EQ(testkit::read_file(root / "two.txt"), "x x\n");
  EXPECT_FALSE(fs::exists(root / "gone.txt"));
  EXPECT_EQ(fs::file_size(root / "over.txt"), edit::kMaxFileBytes + 1);

  // Exactly 10 MiB may be edited.
  const std::string ok = edit_text("max.txt", max, "small");
  EXPECT_TRUE(ok.starts_with("ok: Updated max.txt \u2014 1 replacement (around line 1):")) << ok.substr(0, 80);
  EXPECT_EQ(testkit::read_file(root / "max.txt"), "small");

  EXPECT_EQ(edit::gate_subject(json{{"old_string", "a"}}),
            (core::GateSubject{core::GateSubject::Described{"edit with no file_path", std::nullopt}}));
  EXPECT_EQ(edit::gate_subject(json{{"file_path", ""}}), (core::GateSubject{core::GateSubject::WritePaths{{""}}}));
}

TEST_F(EditToolTest, ToolObjectAndCancellation) {
  const EditTool tool;
  EXPECT_EQ(tool.name(), "Edit");
  EXPECT_TRUE(tool.description().starts_with("Replace a substring in an existing workspace file."));
  EXPECT_EQ(tool.input_schema()["required"], json::array({"file_path", "old_string", "new_string"}));
  EXPECT_EQ(tool.input_schema()["properties"]["replace_all"]["type"], "boolean");
  auto stopped = async::CancellationToken();
  stopped.cancel();
  put("c.txt", "c");
  EXPECT_EQ(shown(edit::execute(json{{"file_path", "c.txt"}, {"old_string", "c"}, {"new_string", "d"}}, ctx, stopped)),
            "error: tool `Edit` cancelled before completion");
  EXPECT_EQ(testkit::read_file(root / "c.txt"), "c");
}

}  // namespace
}  // namespace corvane::tools::edit_tool_test
