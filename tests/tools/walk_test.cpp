// The ignore-aware walk against git's own answer on generated trees, and the pattern matchers.
#include "tools/walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testkit/temp_dir.h"
#include "tools/glob_pattern.h"

namespace corvane::tools::walk_test {
namespace {

namespace fs = std::filesystem;
using glob_pattern::Backslash;
using namespace corvane::tools::walk;

std::string run_git(const fs::path& cwd, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.cwd = cwd;
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto out = platform::run_process(spec);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0) << out->err;
  return out->out;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_ignore_file(const std::string& rel) {
  const auto name = fs::path(rel).filename().string();
  return name == ".gitignore" || name == ".ignore";
}

// The regular files the walk keeps, relative to `root`, ignore files left out.
std::set<std::string> walked(const fs::path& root, const Options& opts) {
  std::set<std::string> out;
  const std::string base = root.string() + "/";
  run(root, opts, [&](const Entry& e) {
    EXPECT_FALSE(e.is_error()) << e.path;
    if (e.kind == Kind::File) {
      auto rel = e.path.substr(base.size());
      if (!is_ignore_file(rel)) out.insert(rel);
    }
    return true;
  });
  return out;
}

std::set<std::string> git_answer(const fs::path& dir, const fs::path& excludes) {
  auto listed = lines_of(run_git(dir, {"-c", "core.excludesFile=" + excludes.string(), "-c", "core.quotePath=false",
                                       "ls-files", "-co", "--exclude-standard"}));
  std::set<std::string> out;
  for (auto& l : listed) {
    if (!is_ignore_file(l)) out.insert(l);
  }
  return out;
}

const std::vector<std::string> kDirs = {"a", "b", "sub", "build", "gen", "doc", ".hidden", ".github", "a/deep",
                                        "sub/inner", "build/out", "doc/sub"};
const std::vector<std::string> kFiles = {"x.log", "keep.log", "top.txt", "deep.txt", "a.txt", "b.txt", "x1.c",
                                         "#hash", "n.md", "y.tmp", ".env", "Make"};
const std::vector<std::string> kRules = {"*.log",      "!keep.log", "build/",     "/top.txt",   "a/**/deep.txt",
                                         "**/gen",     "*.tmp",     "!y.tmp",     "doc/*.md",   "\\#hash",
                                         "x?.c",       "[ab].txt",  "sub/inner/", "!sub/inner", "deep/",
                                         ".env",       "*.md",      "!doc/sub/",  "Make",       "out",
                                         "# comment",  "",          "b.txt   ",   "/a/",        ".hidden/"};

struct Tree {
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
};

std::string rules_text(std::mt19937& rng, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += kRules[rng() % kRules.size()] + "\n";
  return text;
}

Tree generate(unsigned seed) {
  std::mt19937 rng(seed);
  Tree t;
  std::vector<std::string> dirs = {""};
  for (const auto& d : kDirs) {
    if (rng() % 3 != 0) dirs.push_back(d + "/");
  }
  for (const auto& d : dirs) {
    for (const auto& f : kFiles) {
      if (rng() % 2 == 0) t.files.emplace_back(d + f, "x");
    }
    if (rng() % 2 == 0) t.files.emplace_back(d + ".gitignore", rules_text(rng, 1 + static_cast<int>(rng() % 4)));
    if (rng() % 3 == 0) t.files.emplace_back(d + ".ignore", rules_text(rng, 1 + static_cast<int>(rng() % 3)));
  }
  return t;
}

// The tree under `root` as the walk sees it, and its mirror under `oracle` with each `.ignore` appended
// to its `.gitignore` (it outranks it, and later lines win).
void materialise(const Tree& t, const fs::path& root, const fs::path& oracle) {
  std::map<std::string, std::string> mirrored;
  for (const auto& [rel, content] : t.files) {
    testkit::write_file(root / rel, content);
    const auto name = fs::path(rel).filename().string();
    if (name == ".gitignore" || name == ".ignore") {
      const auto dir = fs::path(rel).parent_path().string();
      auto& text = mirrored[dir.empty() ? ".gitignore" : dir + "/.gitignore"];
      text = name == ".gitignore" ? content + "\n" + text : text + "\n" + content;
    } else {
      testkit::write_file(oracle / rel, content);
    }
  }
  for (const auto& [rel, text] : mirrored) testkit::write_file(oracle / rel, text);
}

struct OracleCase {
  const char* name;
  bool repository;   // the walked tree is inside a repository
  bool subdirectory; // walk "sub" rather than the top
};

class WalkOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(WalkOracle, KeptFilesEqualGitsAnswer) {
  const auto param = GetParam();
  for (unsigned seed = 1; seed <= 15; ++seed) {
    testkit::TempDir tmp("walk-oracle");
    const auto root = tmp / "tree";
    const auto oracle = tmp / "oracle";
    const auto excludes = tmp / "global-ignore";
    fs::create_directories(root);
    fs::create_directories(oracle);
    std::mt19937 rng(seed * 7919);
    testkit::write_file(excludes, rules_text(rng, 2));
    const std::string exclude_rules = rules_text(rng, 2);
    materialise(generate(seed), root, oracle);
    if (param.subdirectory) {
      testkit::write_file(root / "sub/z.txt", "z");
      testkit::write_file(oracle / "sub/z.txt", "z");
    }
    run_git(oracle, {"init", "-q"});
    testkit::write_file(oracle / ".git/info/exclude", param.repository ? exclude_rules : "");
    if (param.repository) {
      run_git(root, {"init", "-q"});
      testkit::write_file(root / ".git/info/exclude", exclude_rules);
    }
    Options opts;
    opts.global_excludes = excludes;
    const auto dir = param.subdirectory ? fs::path("sub") : fs::path();
    const auto got = walked(param.subdirectory ? root / "sub" : root, opts);
    const auto want = git_answer(param.subdirectory ? oracle / "sub" : oracle, excludes);
    ASSERT_EQ(got, want) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, WalkOracle,
                         ::testing::Values(OracleCase{"InRepository", true, false},
                                           OracleCase{"OutsideRepository", false, false},
                                           OracleCase{"SubdirectoryRoot", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Walk, HiddenAndDotGitAndRootRules) {
  testkit::TempDir tmp("walk");
  const auto root = tmp / "hidden-root";
  testkit::write_file(root / ".git/config", "x");
  testkit::write_file(root / ".github/ci.yml", "x");
  testkit::write_file(root / ".env", "x");
  testkit::write_file(root / "a.txt", "x");
  Options grep_like;
  EXPECT_EQ(walked(root, grep_like), (std::set<std::string>{".env", ".github/ci.yml", "a.txt"}));
  Options glob_like;
  glob_like.skip_hidden = true;
  EXPECT_EQ(walked(root, glob_like), (std::set<std::string>{"a.txt"}));
  // A hidden directory named as the root is walked.
  EXPECT_EQ(walked(root / ".github", glob_like), (std::set<std::string>{"ci.yml"}));
}

TEST(Walk, LinksAreListedNotFollowed) {
  testkit::TempDir tmp("walk");
  testkit::write_file(tmp / "t/real/f.txt", "x");
  fs::create_directory_symlink(tmp / "t/real", tmp / "t/link");
  std::vector<std::pair<std::string, Kind>> seen;
  run(tmp / "t", Options{}, [&](const Entry& e) {
    if (!e.is_root) seen.emplace_back(fs::path(e.path).lexically_relative(tmp / "t").string(), e.kind);
    return true;
  });
  std::set<std::pair<std::string, Kind>> got(seen.begin(), seen.end());
  EXPECT_EQ(got, (std::set<std::pair<std::string, Kind>>{
                     {"real", Kind::Directory}, {"real/f.txt", Kind::File}, {"link", Kind::Symlink}}));
}

TEST(Walk, OverrideDecidesAloneForFilesAndTypeFilters) {
  testkit::TempDir tmp("walk");
  const auto root = tmp / "o";
  testkit::write_file(root / ".gitignore", "*.log\nlogs/\n");
  testkit::write_file(root / "a.log", "x");
  testkit::write_file(root / "d/b.log", "x");
  testkit::write_file(root / "logs/c.log", "x");
  testkit::write_file(root / "n.md", "x");
  testkit::write_file(root / "p.json", "x");
  Options opts;
  opts.override = *compile_override("*.log");
  EXPECT_EQ(walked(root, opts), (std::set<std::string>{"a.log", "d/b.log"}));
  opts.override = *compile_override("!*.md");
  EXPECT_EQ(walked(root, opts), (std::set<std::string>{"p.json"}));
  opts.override = *compile_override("*.{md,json}");
  opts.file_name_globs = std::vector<std::string>{"*.json"};
  EXPECT_EQ(walked(root, opts), (std::set<std::string>{"n.md", "p.json"}));
  opts.override.reset();
  EXPECT_EQ(walked(root, opts), (std::set<std::string>{"p.json"}));
  EXPECT_EQ(compile_override("*.{a").error(), "invalid glob `*.{a`: unclosed alternate group");
}

TEST(GlobPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    Backslash bs;
    bool want;
  };
  const Case cases[] = {
      {"*.h", "a.h", Backslash::Literal, true},         {"*.h", "d/a.h", Backslash::Literal, false},
      {"**/*.h", "a.h", Backslash::Literal, true},      {"**/*.h", "d/e/a.h", Backslash::Literal, true},
      {"src/**", "src/a/b", Backslash::Literal, true},  {"src/**", "src", Backslash::Literal, false},
      {"a/**/b", "a/b", Backslash::Literal, true},      {"a/**/b", "a/x/y/b", Backslash::Literal, true},
      {"a**b", "a/b", Backslash::Literal, false},       {"?.c", "é.c", Backslash::Literal, true},
      {"?", "/", Backslash::Literal, false},            {"[a-c]x", "bx", Backslash::Literal, true},
      {"[!a-c]x", "bx", Backslash::Literal, false},     {"[[:digit:]]", "7", Backslash::Literal, true},
      {"a\\b", "a\\b", Backslash::Literal, true},       {"a\\*", "a*", Backslash::Escape, true},
      {"a\\*", "ab", Backslash::Escape, false},         {"*", "", Backslash::Literal, true},
      {"", "", Backslash::Literal, true},               {"a\\*", "a\\x", Backslash::Literal, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_pattern::matches(c.pattern, c.text, c.bs), c.want) << c.pattern << " ~ " << c.text;
  }
  EXPECT_EQ(*glob_pattern::expand("*.{ts,tsx}", Backslash::Literal), (std::vector<std::string>{"*.ts", "*.tsx"}));
  EXPECT_EQ(*glob_pattern::expand("{a,{b,c}}/x{1,2}", Backslash::Literal),
            (std::vector<std::string>{"a/x1", "a/x2", "b/x1", "b/x2", "c/x1", "c/x2"}));
  EXPECT_EQ(glob_pattern::expand("a}", Backslash::Literal).error(), "unopened alternate group");
  EXPECT_EQ(glob_pattern::expand("[ab", Backslash::Literal).error(), "unclosed character class");
}

}  // namespace
}  // namespace corvane::tools::walk_test
