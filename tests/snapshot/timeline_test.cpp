// The timeline file: row format, append, the two readers and the rewrite.
#include <gtest/gtest.h>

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
  EXPECT_EQ(*index::encode_entry(s),
            R"({"type":"snapshot","tree":"t1","actor":"agent \"q\"","at_micros":-3,)"
            R"("paths":["dir/ü.txt","tab\there","\u0001"],"deleted":["x"]})");
  TimelineEntry r{RestoreMeta{"t0", {"a\\b"}, "operator", 42}};
  EXPECT_EQ(*index::encode_entry(r), R"({"type":"restore","from":"t0","scope_paths":["a\\b"],"actor":"operator","at_micros":42})");
  EXPECT_EQ(*index::decode_entry(*index::encode_entry(s)), s);
  EXPECT_EQ(*index::decode_entry(*index::encode_entry(r)), r);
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
  };
  for (const auto& c : cases) EXPECT_EQ(index::decode_entry(c.line).has_value(), c.decodes) << c.line;
}

TEST(TimelineFile, AppendReadRoundTripCreatesFolders) {
  testkit::TempDir dir;
  const fs::path path = dir / "store" / "deep" / "timeline.jsonl";
  auto none = index::read_entries(path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(path.parent_path()));  // reading creates nothing

  std::vector<TimelineEntry> written;
  for (int i = 0; i < 50; ++i) written.push_back(i % 3 == 2 ? rest("t" + std::to_string(i)) : snap("t" + std::to_string(i)));
  for (const auto& e : written) ASSERT_TRUE(index::append_entry(path, e));
  auto read = index::read_entries(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, written);
  const std::string text = testkit::read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
}

TEST(TimelineFile, TornCrlfBlankAndUnknownLines) {
  testkit::TempDir dir;
  const fs::path path = dir / "timeline.jsonl";
  const std::string row1 = *index::encode_entry(snap("t1"));
  const std::string row2 = *index::encode_entry(rest("t1"));
  const std::string unknown = R"({"type":"checkpoint","tree":"t9"})";
  testkit::write_file(path, "\n   \r\n" + row1 + "\r\n\t\n" + unknown + "\n" + "42\n" + row1 + row2 + "\n" + row2 +
                                "\r\n" + row1.substr(0, 30));
  log::Capture cap;
  auto rows = index::read_rows(path);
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

  auto entries = index::read_entries(path);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<TimelineEntry>{snap("t1"), rest("t1")}));
}

TEST(TimelineFile, LastLineWithoutLineEndIsARow) {
  testkit::TempDir dir;
  testkit::write_file(dir / "timeline.jsonl", *index::encode_entry(snap("t1")));
  auto entries = index::read_entries(dir / "timeline.jsonl");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST(TimelineFile, NonUtf8IsRefused) {
  testkit::TempDir dir;
  const fs::path path = dir / "timeline.jsonl";
  ASSERT_TRUE(index::append_entry(path, snap("t1")));
  const std::string before = testkit::read_file(path);

  // Appending a row whose path is not UTF-8 writes nothing.
  auto bad = index::append_entry(path, snap("t2", {"ok.txt", "bad\xff.txt"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SnapshotError::Kind::Io);
  EXPECT_EQ(bad.error().message(), "snapshot io error: path contains invalid UTF-8 characters");
  EXPECT_EQ(testkit::read_file(path), before);

  // One invalid byte anywhere fails the whole read.
  testkit::write_file(path, before + "{\"x\":\"\xc3\x28\"}\n");
  auto read = index::read_rows(path);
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
  testkit::write_file(path, "  " + *index::encode_entry(snap("keep")) + "  \r\n\n" + unknown + "\n" +
                                *index::encode_entry(snap("gone")) + "\n" + *index::encode_entry(rest("gone")) + "\n" +
                                *index::encode_entry(rest("keep")) + "\n" + *index::encode_entry(snap("absent")) +
                                "\n{torn");
  auto rows = index::read_rows(path);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(index::rewrite_rows(path, *rows, {{"keep", true}, {"gone", false}}));
  EXPECT_EQ(testkit::read_file(path), *index::encode_entry(snap("keep")) + "\n" + unknown + "\n" +
                                          *index::encode_entry(rest("keep")) + "\n");
  EXPECT_FALSE(fs::exists(scratch));  // renamed over the timeline

  // An empty presence map keeps only the unknown rows; no rows at all gives an empty file.
  rows = index::read_rows(path);
  ASSERT_TRUE(index::rewrite_rows(path, *rows, {}));
  EXPECT_EQ(testkit::read_file(path), unknown + "\n");
  const fs::path fresh = dir / "other" / "timeline.jsonl";
  fs::create_directories(fresh.parent_path());
  ASSERT_TRUE(index::rewrite_rows(fresh, {}, {}));
  EXPECT_EQ(fs::file_size(fresh), 0u);
}

}  // namespace
}  // namespace corvane::snapshot
