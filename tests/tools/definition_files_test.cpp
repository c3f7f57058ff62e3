#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"
#include "tools/definition.h"
#include "tools/frontmatter.h"

namespace corvane::tools::definition_files_test {
namespace {

namespace fs = std::filesystem;
using List = FrontmatterValue::List;

FrontmatterValue scalar(std::string s) { return {std::move(s)}; }
FrontmatterValue list(List items) { return {std::move(items)}; }

TEST(Frontmatter, SplitsHeaderFromBody) {
  struct Case {
    const char* name;
    std::string text;
    FrontmatterFields fields;
    std::string body;
  };
  const Case cases[] = {
      {"no header", "just text\n", {}, "just text\n"},
      {"unclosed header is all body", "---\nname: a\nbody\n", {}, "---\nname: a\nbody\n"},
      {"no line feed at all", "---", {}, "---"},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: a\n---\nbody", {{"name", scalar("a")}}, "body"},
      {"CRLF everywhere", "---\r\nname: a\r\n  ---  \r\nbody\r\n", {{"name", scalar("a")}}, "body\r\n"},
      {"closing line last", "---\nname: a\n---", {{"name", scalar("a")}}, ""},
  };
  for (const auto& c : cases) {
    const auto split = frontmatter::split(c.text);
    EXPECT_EQ(split.fields, c.fields) << c.name;
    EXPECT_EQ(split.body, c.body) << c.name;
  }
}

TEST(Frontmatter, ReadsScalarsAndBothListForms) {
  struct Case {
    const char* name;
    std::string text;
    FrontmatterFields fields;
  };
  const Case cases[] = {
      {"flow list with quotes, an empty item and a trailing comma", "roles: [planner, \"auditor\", '', ]",
       {{"roles", list({"planner", "auditor"})}}},
      {"block list", "roles:\n  - planner\n- auditor\n", {{"roles", list({"planner", "auditor"})}}},
      {"block list keeps an item that unquotes to nothing", "roles:\n- ''\n", {{"roles", list({""})}}},
      {"a blank line ends a block list before any item", "roles:\n\n- planner\n", {{"roles", scalar("")}}},
      {"a comment ends a block list", "roles:\n- a\n# note\n- b\nx: y",
       {{"roles", list({"a"})}, {"x", scalar("y")}}},
      {"plain scalar", "roles: planner", {{"roles", scalar("planner")}}},
      {"colon in a quoted value", "description: 'a: b'", {{"description", scalar("a: b")}}},
      {"inner quote kept", "description: \"it's\"", {{"description", scalar("it's")}}},
      {"one-sided quote kept", "description: \"half", {{"description", scalar("\"half")}}},
      {"empty flow list", "tools: []", {{"tools", list({})}}},
      {"duplicate key keeps the last", "name: a\nname: b", {{"name", scalar("b")}}},
      {"no colon and comments skipped", "nothing here\n# name: x\nname: z", {{"name", scalar("z")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter::parse_fields(c.text), c.fields) << c.name;

  const FrontmatterFields fields = {{"roles", scalar("planner")}};
  EXPECT_EQ(frontmatter::get_list(fields, "roles"), std::vector<std::string>{"planner"});
  EXPECT_EQ(frontmatter::get_list(fields, "tools"), std::nullopt);
}

TEST(Frontmatter, RendersWhatItReadsBack) {
  const FrontmatterFields fields = {
      {"name", scalar("skip me")},
      {"model", scalar(" say \"hi\"\tnow ")},
      {"tags", list({"a", "b \"c\""})},
      {"empty", list({})},
  };
  const std::string_view excluded[] = {"name"};
  const auto text = frontmatter::render_extra_fields(fields, excluded);
  EXPECT_EQ(text, "empty: []\nmodel: \"say 'hi' now\"\ntags:\n- \"a\"\n- \"b 'c'\"\n");
  EXPECT_EQ(frontmatter::sanitize_value(" a\t\"b\"\r\n\\ \v "), " a 'b'  \\ \v ") << "only four characters change";
  const auto back = frontmatter::parse_fields(text);
  EXPECT_EQ(back.at("model"), scalar("say 'hi' now"));
  EXPECT_EQ(back.at("tags"), list({"a", "b 'c'"}));
  EXPECT_EQ(back.at("empty"), list({}));
}

TEST(DefinitionNames, ValidatesNamesAndEntries) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},   {"my agent", false},
      {"my.agent", false},          {"Agent_2-x", true},           {"é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(definition::validate_name(c.name).has_value(), c.valid) << c.name;

  const std::vector<std::string> mcp = {"Read", "mcp__github__create_issue"};
  EXPECT_TRUE(definition::validate_entries(mcp, "tools").has_value());
  const std::vector<std::string> bad = {"Read", "web.fetch", "x y"};
  const auto refused = definition::validate_entries(bad, "tools");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "'web.fetch' is not a valid tools entry: use only a–z, A–Z, 0–9, '-', '_'");
  const std::vector<std::string> empty_entry = {""};
  EXPECT_FALSE(definition::validate_entries(empty_entry, "roles").has_value());
}

TEST(DefinitionNames, ErrorTexts) {
  struct Case {
    DefinitionError error;
    std::string_view code;
    std::string_view text;
  };
  const Case cases[] = {
      {{DefinitionError::InvalidName{"a b"}}, "invalid_name",
       "'a b' is not a valid name: use 1–64 characters from a–z, A–Z, 0–9, '-', '_'"},
      {{DefinitionError::ReservedName{"leader"}}, "reserved_name",
       "'leader' is a reserved Corvane role identity (a built-in agent type, 'oru', 'worker', or 'operator'); "
       "choose a different custom agent name"},
      {{DefinitionError::InvalidField{"x.y", "roles"}}, "invalid_field",
       "'x.y' is not a valid roles entry: use only a–z, A–Z, 0–9, '-', '_'"},
      {{DefinitionError::EmptyBody{}}, "empty_body", "the definition body must not be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.text);
  }
  const DefinitionError io{DefinitionError::Io{IoError::from_errno(ENOENT)}};
  EXPECT_EQ(io.code(), "io");
  EXPECT_TRUE(io.message().starts_with("filesystem error: ")) << io.message();
}

TEST(DefinitionFiles, WriteReplacesWholeAndDeleteTakesCompanions) {
  testkit::TempDir dir;
  const auto folder = dir / "agents";
  ASSERT_TRUE(definition::write_definition(folder, "helper", "AGENT.md", "---\nname: helper\n---\n\none\n"));
  ASSERT_TRUE(definition::write_definition(folder, "helper", "AGENT.md", "---\nname: helper\n---\n\ntwo\n"));
  EXPECT_EQ(testkit::read_file(folder / "helper" / "AGENT.md"), "---\nname: helper\n---\n\ntwo\n");
  EXPECT_FALSE(fs::exists(folder / "helper" / ".AGENT.md.tmp"));

  // A stale temporary file from a crash is simply replaced.
  std::ofstream(folder / "helper" / ".AGENT.md.tmp") << "stale";
  ASSERT_TRUE(definition::write_definition(folder, "helper", "AGENT.md", "three"));
  EXPECT_EQ(testkit::read_file(folder / "helper" / "AGENT.md"), "three");

  EXPECT_EQ(definition::write_definition(folder, "bad name", "AGENT.md", "x").error().code(), "invalid_name");
  EXPECT_FALSE(fs::exists(folder / "bad name"));

  std::ofstream(folder / "helper" / "REFERENCE.md") << "companion";
  ASSERT_TRUE(definition::delete_definition(folder, "helper"));
  EXPECT_FALSE(fs::exists(folder / "helper"));
  EXPECT_TRUE(definition::delete_definition(folder, "never-was"));
  EXPECT_EQ(definition::delete_definition(folder, "../x").error().code(), "invalid_name");
}

TEST(DefinitionFiles, ConcurrentWritersLeaveOneWholeFile) {
  testkit::TempDir dir;
  constexpr int kThreads = 16;
  std::vector<std::string> texts;
  for (int i = 0; i < kThreads; ++i) texts.push_back(std::string(4096, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(definition::write_definition(dir.path(), "shared", "SKILL.md", texts[static_cast<std::size_t>(i)]));
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto content = testkit::read_file(dir / "shared" / "SKILL.md");
  EXPECT_NE(std::find(texts.begin(), texts.end(), content), texts.end()) << "a mixed or partial file";
}

}  // namespace
}  // namespace corvane::tools::definition_files_test
