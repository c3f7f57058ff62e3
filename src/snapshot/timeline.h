#pragma once
// The timeline of a snapshot store: "timeline.jsonl", one compact JSON row per line, oldest first.
// Captures and restores append; only the garbage collection rewrites, keeping each kept row's text as read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "snapshot/error.h"

namespace corvane::json {
struct RecordDesc;
struct InternallyTaggedDesc;
}  // namespace corvane::json

namespace corvane::snapshot {

struct SnapshotMeta {
  std::string tree;
  std::string actor;
  std::int64_t at_micros = 0;
  std::vector<std::string> paths;
  std::vector<std::string> deleted;
  bool operator==(const SnapshotMeta&) const = default;
  static const json::RecordDesc& json_record();
};

struct RestoreMeta {
  std::string from;
  std::vector<std::string> scope_paths;
  std::string actor;
  std::int64_t at_micros = 0;
  bool operator==(const RestoreMeta&) const = default;
  static const json::RecordDesc& json_record();
};

// One row: a snapshot ("type":"snapshot") or a restore ("type":"restore").
struct TimelineEntry {
  std::variant<SnapshotMeta, RestoreMeta> value;

  bool is_snapshot() const { return std::holds_alternative<SnapshotMeta>(value); }
  const SnapshotMeta* snapshot() const { return std::get_if<SnapshotMeta>(&value); }
  const RestoreMeta* restore() const { return std::get_if<RestoreMeta>(&value); }
  // The tree a row names: "tree" of a snapshot, "from" of a restore.
  const std::string& tree_id() const;
  bool operator==(const TimelineEntry&) const = default;
  // The row's wire form: "type" first, then the variant's members in declaration order.
  static const json::InternallyTaggedDesc& json_internally_tagged();
};

// A line as read: its trimmed text, and its entry unless it is valid JSON of another app version.
struct TimelineRow {
  std::string text;
  std::optional<TimelineEntry> entry;
};

namespace timeline {

// The compact JSON text of an entry, without a line end. Fails with Io ("path contains invalid UTF-8
// characters") when a text of the row is not valid UTF-8, since such a row would make the whole file
// unreadable.
std::expected<std::string, SnapshotError> encode_entry(const TimelineEntry& entry);

// Decodes one line as a row of this version; the error text says why not.
std::expected<TimelineEntry, std::string> decode_entry(std::string_view line);

// Appends one row, creating the file and its folders when missing. Not locked: callers hold the store lock.
std::expected<void, SnapshotError> append_entry(const std::filesystem::path& path, const TimelineEntry& entry);

// Every kept line in file order. A missing file reads as no rows. Blank lines are skipped silently; a line
// that is not JSON (a torn append) is skipped with a warning; valid JSON that is not a row is kept without
// an entry. A file that is not UTF-8 fails with Io.
std::expected<std::vector<TimelineRow>, SnapshotError> read_rows(const std::filesystem::path& path);

// The recognised entries of read_rows, in file order.
std::expected<std::vector<TimelineEntry>, SnapshotError> read_entries(const std::filesystem::path& path);

// Replaces the file through "timeline.jsonl.tmp" and a rename: unrecognised rows stay, a row stays when
// `present` maps its tree to true, every other row goes.
std::expected<void, SnapshotError> rewrite_rows(const std::filesystem::path& path, const std::vector<TimelineRow>& rows,
                                                const std::unordered_map<std::string, bool>& present);

}  // namespace timeline
}  // namespace corvane::snapshot
