#include "snapshot/timeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json/internally_tagged.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/try.h"
#include "snapshot/engine.h"
#include "snapshot/text.h"

namespace corvane::snapshot {

const std::string& TimelineEntry::tree_id() const {
  if (const auto* s = snapshot()) return s->tree;
  return std::get<RestoreMeta>(value).from;
}

namespace timeline {

namespace {

constexpr json::FieldDesc kSnapshotFields[] = {
    json::field<&SnapshotMeta::tree>("tree"),
    json::field<&SnapshotMeta::actor>("actor"),
    json::field<&SnapshotMeta::at_micros>("at_micros"),
    json::field<&SnapshotMeta::paths>("paths"),
    json::field<&SnapshotMeta::deleted>("deleted"),
};
constexpr json::RecordDesc kSnapshot = json::record("struct SnapshotMeta", kSnapshotFields);

constexpr json::FieldDesc kRestoreFields[] = {
    json::field<&RestoreMeta::from>("from"),
    json::field<&RestoreMeta::scope_paths>("scope_paths"),
    json::field<&RestoreMeta::actor>("actor"),
    json::field<&RestoreMeta::at_micros>("at_micros"),
};
constexpr json::RecordDesc kRestore = json::record("struct RestoreMeta", kRestoreFields);

constexpr std::string_view kTypeNames[] = {"snapshot", "restore"};
constexpr json::TaggedVariantDesc kTypeVariants[] = {json::tagged_struct("snapshot", kSnapshot),
                                                     json::tagged_struct("restore", kRestore)};
constexpr json::InternallyTaggedDesc kEntry = json::internally_tagged<&TimelineEntry::value>(
    "type", "internally tagged enum TimelineEntry", json::EnumDesc{"TimelineEntry", kTypeNames}, kTypeVariants);

// Valid JSON of any kind: what an unrecognised row must at least be.
bool is_json_value(std::string_view line) {
  return json::decode_text(line, [](json::Reader& r) -> json::Status { return r.skip_value(); }).has_value();
}

SnapshotError invalid_utf8(std::string_view what) {
  return SnapshotError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                           std::string(what) + " contains invalid UTF-8 characters");
}

SnapshotError errno_error(int err = errno) { return SnapshotError::io({err, std::generic_category()}); }

// A row with a text that is not UTF-8 would make the whole file unreadable, so it is never written.
std::expected<void, SnapshotError> check_texts(const TimelineEntry& entry) {
  auto all_valid = [](const std::vector<std::string>& list) {
    return std::all_of(list.begin(), list.end(), [](const std::string& p) { return text::is_valid_utf8(p); });
  };
  const bool paths_ok = entry.snapshot() ? all_valid(entry.snapshot()->paths) && all_valid(entry.snapshot()->deleted)
                                         : all_valid(entry.restore()->scope_paths);
  if (!paths_ok) return std::unexpected(invalid_utf8("path"));
  if (!text::is_valid_utf8(entry.tree_id())) return std::unexpected(invalid_utf8("tree id"));
  const std::string& actor = entry.snapshot() ? entry.snapshot()->actor : entry.restore()->actor;
  if (!text::is_valid_utf8(actor)) return std::unexpected(invalid_utf8("actor"));
  return {};
}

// write(2) until everything is out; the errno of a failure.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, SnapshotError> read_whole(const std::filesystem::path& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error());
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_error(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::expected<std::string, SnapshotError> encode_entry(const TimelineEntry& entry) {
  TRY(check_texts(entry));
  return json::to_json(entry);
}

std::expected<TimelineEntry, std::string> decode_entry(std::string_view line) {
  auto entry = json::decode_text(line, [](json::Reader& r) -> json::Result<TimelineEntry> {
    // The kit also reads the positional (array) form of a tagged value; a row is only ever an object.
    if (r.peek() != '{') {
      return std::unexpected(json::Reader::unplaced(json::DecodeError::Kind::InvalidType, "a row is not a JSON object"));
    }
    TimelineEntry e;
    TRY(json::Codec<TimelineEntry>::read(r, e));
    return e;
  });
  if (!entry) return std::unexpected(entry.error().message());
  return std::move(*entry);
}

std::expected<void, SnapshotError> append_entry(const std::filesystem::path& path, const TimelineEntry& entry) {
  if (path.has_parent_path()) TRY(engine::ensure_private_folder(path.parent_path()));
  std::string row = TRY(encode_entry(entry));
  row.push_back('\n');
  // One write(2) on an O_APPEND descriptor, so a row lands whole at the end unless the write itself fails.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errno_error());
  auto written = write_all(fd, row);
  ::close(fd);
  TRY_MAP(written, errno_error);
  return {};
}

std::expected<std::vector<TimelineRow>, SnapshotError> read_rows(const std::filesystem::path& path) {
  std::vector<TimelineRow> rows;
  auto content = read_whole(path);
  if (!content) {
    const auto& code = content.error().code;
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return rows;
    return std::unexpected(content.error());
  }
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(SnapshotError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                             "stream did not contain valid UTF-8"));
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto cut = rest.find('\n');
    std::string_view line = text::trim_unicode(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (line.empty()) continue;
    auto entry = decode_entry(line);
    if (entry) {
      rows.push_back({std::string(line), std::move(*entry)});
    } else if (is_json_value(line)) {
      log::warn("corvane_snapshot", "carrying an unrecognized timeline.jsonl row (written by another app version)",
                {{"error", entry.error()}});
      rows.push_back({std::string(line), std::nullopt});
    } else {
      log::warn("corvane_snapshot", "skipping a malformed timeline.jsonl line (torn append)", {{"error", entry.error()}});
    }
  }
  return rows;
}

std::expected<std::vector<TimelineEntry>, SnapshotError> read_entries(const std::filesystem::path& path) {
  auto rows = TRY(read_rows(path));
  std::vector<TimelineEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows)
    if (row.entry) out.push_back(std::move(*row.entry));
  return out;
}

std::expected<void, SnapshotError> rewrite_rows(const std::filesystem::path& path, const std::vector<TimelineRow>& rows,
                                                const std::unordered_map<std::string, bool>& present) {
  std::filesystem::path scratch = path;
  scratch.replace_extension("jsonl.tmp");
  std::string content;
  for (const auto& row : rows) {
    if (row.entry) {
      const auto it = present.find(row.entry->tree_id());
      if (it == present.end() || !it->second) continue;
    }
    content += row.text;
    content += '\n';
  }
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errno_error());
  auto written = write_all(fd, content);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  TRY_MAP(written, errno_error);
  if (closed != 0) return std::unexpected(errno_error(closed));
  if (::rename(scratch.c_str(), path.c_str()) != 0) return std::unexpected(errno_error());
  return {};
}

}  // namespace timeline

const json::RecordDesc& SnapshotMeta::json_record() { return timeline::kSnapshot; }
const json::RecordDesc& RestoreMeta::json_record() { return timeline::kRestore; }
const json::InternallyTaggedDesc& TimelineEntry::json_internally_tagged() { return timeline::kEntry; }

}  // namespace corvane::snapshot
