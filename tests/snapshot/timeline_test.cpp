// The timeline file: row format, append, the two readers and the rewrite.
#include <gtest/gtest.h>

#include <limits>

#include "base/log/log.h"
#include "snapshot/timeline.h"
#include "testkit/temp_dir.h"

namespace corvane::snapshot {
namespace {

namespace fs = std::filesystem;

TimelineEntry snap(std::string tree, std::vector<std::string> paths = {"a.txt"}, std::vector<std::string> deleted = {}) {
  return TimelineEntry{SnapshotMeta{std::move(tree), "agent-1", 1700000000000001, std::move(paths), std::move(deleted)}};
}
TimelineEntry rest(std::string from) { return TimelineEntry{RestoreMeta{std::move(from), {}, "operator", 5}}; }

std::size_t count_warnings(const log::Capture& cap, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : cap.records())
    if (r.level == log::Level::warn && r.message == message) ++n;
  return n;
}

constexpr std::string_view kTorn = "skipping a malformed timeline.jsonl line (torn append)";
constexpr std::string_view kUnknown = "carrying an unrecognized timeline.jsonl row (written by another app version)";

TEST(TimelineFormat, ExactCompactRows) {
  TimelineEntry s{SnapshotMeta{"t1", "agent \"q\"", -3, {"dir/ü.txt", "tab\there", std::string("\x01", 1)}, {"x"}}};
  EXPECT_EQ(*timeline::encode_entry(s),
            R"({"type":"snapshot","tree":"t1","actor":"agent \"q\"","at_micros":-3,)"
            R"("paths":["dir/ü.txt","tab\there","\u0001"],"deleted":["x"]})");
  TimelineEntry r{RestoreMeta{"t0", {"a\\b"}, "operator", 42}};
  EXPECT_EQ(*timeline::encode_entry(r), R"({"type":"restore","from":"t0","scope_paths":["a\\b"],"actor":"operator","at_micros":42})");
  EXPECT_EQ(*timeline::decode_entry(*timeline::encode_entry(s)), s);
  EXPECT_EQ(*timeline::decode_entry(*timeline::encode_entry(r)), r);
}

TEST(TimelineFormat, WhatDecodesAndWhatDoesNot) {
  struct Case {
    const char* line;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"deleted":[],"paths":[],"at_micros":1,"actor":"a","tree":"t","type":"snapshot"})", true},
      {R"({"type":"restore","from":"t","scope_paths":[],"actor":"a","at_micros":-9223372036854775808,"extra":{"x":[1]}})", true},
      {R"({"type":"restore","from":"t","scope_paths":[],"actor":"a","at_micros":9223372036854775808})", false},
      {R"({"type":"checkpoint","tree":"t"})", false},
      {R"({"type":"Snapshot","tree":"t","actor":"a","at_micros":1,"paths":[],"deleted":[]})", false},
      {R"({"type":"snapshot","tree":"t","actor":"a","at_micros":1,"paths":[]})", false},
      {R"({"type":"snapshot","tree":"t","actor":"a","at_micros":1.5,"paths":[],"deleted":[]})", false},
      {R"({"type":"snapshot","tree":"t","actor":"a","at_micros":1e3,"paths":[],"deleted":[]})", false},
      {R"({"type":"snapshot","tree":"t","tree":"u","actor":"a","at_micros":1,"paths":[],"deleted":[]})", false},
      {R"({"type":"snapshot","type":"snapshot","tree":"t","actor":"a","at_micros":1,"paths":[],"deleted":[]})", false},
      {R"({"type":"snapshot","tree":7,"actor":"a","at_micros":1,"paths":[],"deleted":[]})", false},
      {R"({"type":"snapshot","tree":"t","actor":"a","at_micros":1,"paths":[1],"deleted":[]})", false},
      {R"("just a string")", false},
      // The positional form of a tagged value is valid for the JSON kit, but a row is always an object.
      {R"(["snapshot","t","a",1,[],[]])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(timeline::decode_entry(c.line).has_value(), c.decodes) << c.line;
}

// A timeline written by an earlier build (its own row encoder) reads back as the same entries, and each
// entry encodes to the very line on disk: stores written before keep working byte for byte.
TEST(TimelineFile, ReadsAndReproducesAFileWrittenByTheEarlierEncoder) {
  const fs::path fixture =
      fs::path(CORVANE_SOURCE_DIR) / "tests/snapshot/fixtures/timeline-written-before-the-json-kit.jsonl";
  const std::string text = testkit::read_file(fixture);
  const std::vector<TimelineEntry> want = {
      TimelineEntry{SnapshotMeta{"4b825dc642cb6eb9a060e54bf8d69288fbee4904",
                                 "agent-7",
                                 1734400000123456,
                                 {"src/main.cpp", "docs/ü ñ.md", "dir with space/a\"q\".txt", "back\\slash",
                                  "tab\tnl\ncr\r", std::string("\x01\x1f\x7f", 3)},
                                 {"back\\slash"}}},
      TimelineEntry{RestoreMeta{"4b825dc642cb6eb9a060e54bf8d69288fbee4904", {}, "operator", 1734400000999999}},
      TimelineEntry{SnapshotMeta{"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", "", 0, {}, {}}},
      TimelineEntry{RestoreMeta{"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391",
                                {"a/b.txt", "\xf0\x9f\x98\x80.txt"},
                                "agent \\ \"x\"",
                                std::numeric_limits<std::int64_t>::min()}},
      TimelineEntry{SnapshotMeta{"0123456789abcdef0123456789abcdef01234567", "a/b\b\f",
                                 std::numeric_limits<std::int64_t>::max(), {"x"}, {"x"}}},
  };
  auto rows = timeline::read_rows(fixture);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), want.size());
  std::string reencoded;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*rows)[i].entry, want[i]) << i;
    reencoded += *timeline::encode_entry(want[i]) + "\n";
  }
  EXPECT_EQ(reencoded, text);
}

TEST(TimelineFile, AppendReadRoundTripCreatesFolders) {
  testkit::TempDir dir;
  const fs::path path = dir / "store" / "deep" / "timeline.jsonl";
  auto none = timeline::read_entries(path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(path.parent_path()));  // reading creates nothing

  std::vector<TimelineEntry> written;
  for (int i = 0; i < 50; ++i) written.push_back(i % 3 == 2 ? rest("t" + std::to_string(i)) : snap("t" + std::to_string(i)));
  for (const auto& e : written) ASSERT_TRUE(timeline::append_entry(path, e));
  auto read = timeline::read_entries(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, written);
  const std::string text = testkit::read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
}

TEST(TimelineFile, TornCrlfBlankAndUnknownLines) {
  testkit::TempDir dir;
  const fs::path path = dir / "timeline.jsonl";
  const std::string row1 = *timeline::encode_entry(snap("t1"));
  const std::string row2 = *timeline::encode_entry(rest("t1"));
  const std::string unknown = R"({"type":"checkpoint","tree":"t9"})";
  testkit::write_file(path, "\n   \r\n" + row1 + "\r\n\t\n" + unknown + "\n" + "42\n" + row1 + row2 + "\n" + row2 +
                                "\r\n" + row1.substr(0, 30));
  log::Capture cap;
  auto rows = timeline::read_rows(path);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].text, row1);
  EXPECT_EQ((*rows)[0].entry, snap("t1"));
  EXPECT_EQ((*rows)[1].text, unknown);
  EXPECT_FALSE((*rows)[1].entry);
  EXPECT_EQ((*rows)[2].text, "42");  // valid JSON, not a row: carried
  EXPECT_FALSE((*rows)[2].entry);
  EXPECT_EQ((*rows)[3].text, row2);  // the CR of its CRLF is gone
  // Two rows run together and the half-written last line are the torn ones; blank lines log nothing.
  EXPECT_EQ(count_warnings(cap, kTorn), 2u);
  EXPECT_EQ(count_warnings(cap, kUnknown), 2u);

  auto entries = timeline::read_entries(path);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<TimelineEntry>{snap("t1"), rest("t1")}));
}

TEST(TimelineFile, LastLineWithoutLineEndIsARow) {
  testkit::TempDir dir;
  testkit::write_file(dir / "timeline.jsonl", *timeline::encode_entry(snap("t1")));
  auto entries = timeline::read_entries(dir / "timeline.jsonl");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST(TimelineFile, NonUtf8IsRefused) {
  testkit::TempDir dir;
  const fs::path path = dir / "timeline.jsonl";
  ASSERT_TRUE(timeline::append_entry(path, snap("t1")));
  const std::string before = testkit::read_file(path);

  // Appending a row whose path is not UTF-8 writes nothing.
  auto bad = timeline::append_entry(path, snap("t2", {"ok.txt", "bad\xff.txt"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SnapshotError::Kind::Io);
  EXPECT_EQ(bad.error().message(), "snapshot io error: path contains invalid UTF-8 characters");
  EXPECT_EQ(testkit::read_file(path), before);

  // One invalid byte anywhere fails the whole read.
  testkit::write_file(path, before + "{\"x\":\"\xc3\x28\"}\n");
  auto read = timeline::read_rows(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SnapshotError::Kind::Io);
}

TEST(TimelineFile, RewriteKeepsPresentAndUnknownRowsThroughAScratchFile) {
  testkit::TempDir dir;
  const fs::path path = dir / "timeline.jsonl";
  const fs::path scratch = dir / "timeline.jsonl.tmp";
  // Whatever an interrupted rewrite left behind neither disturbs reads nor survives the next rewrite.
  testkit::write_file(scratch, "leftover garbage\n");
  const std::string unknown = R"({"z":1,  "type":"later-version"})";
  testkit::write_file(path, "  " + *timeline::encode_entry(snap("keep")) + "  \r\n\n" + unknown + "\n" +
                                *timeline::encode_entry(snap("gone")) + "\n" + *timeline::encode_entry(rest("gone")) + "\n" +
                                *timeline::encode_entry(rest("keep")) + "\n" + *timeline::encode_entry(snap("absent")) +
                                "\n{torn");
  auto rows = timeline::read_rows(path);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(timeline::rewrite_rows(path, *rows, {{"keep", true}, {"gone", false}}));
  EXPECT_EQ(testkit::read_file(path), *timeline::encode_entry(snap("keep")) + "\n" + unknown + "\n" +
                                          *timeline::encode_entry(rest("keep")) + "\n");
  EXPECT_FALSE(fs::exists(scratch));  // renamed over the timeline

  // An empty presence map keeps only the unknown rows; no rows at all gives an empty file.
  rows = timeline::read_rows(path);
  ASSERT_TRUE(timeline::rewrite_rows(path, *rows, {}));
  EXPECT_EQ(testkit::read_file(path), unknown + "\n");
  const fs::path fresh = dir / "other" / "timeline.jsonl";
  fs::create_directories(fresh.parent_path());
  ASSERT_TRUE(timeline::rewrite_rows(fresh, {}, {}));
  EXPECT_EQ(fs::file_size(fresh), 0u);
}

}  // namespace
}  // namespace corvane::snapshot
