#include "snapshot/timeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/log/log.h"
#include "snapshot/engine.h"
#include "snapshot/text.h"

namespace corvane::snapshot {

const std::string& TimelineEntry::tree_id() const {
  if (const auto* s = snapshot()) return s->tree;
  return std::get<RestoreMeta>(value).from;
}

namespace index {

namespace {

// A JSON value as far as a row needs it. Objects keep every member in order so that a repeated name can
// be told from a single one.
struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  std::string str;            // String, or the literal text of a Number
  bool integral = false;      // Number without fraction or exponent
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
};

class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : s_(s) {}

  // One value followed only by space, tab, carriage return or line feed.
  std::expected<JsonValue, std::string> parse_document() {
    skip_ws();
    auto v = parse_value(0);
    if (!v) return v;
    skip_ws();
    if (pos_ != s_.size()) return error("trailing characters");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 128;

  std::unexpected<std::string> error(std::string_view what) const {
    return std::unexpected(std::string(what) + " at column " + std::to_string(pos_ + 1));
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::expected<JsonValue, std::string> parse_value(int depth) {
    if (depth > kMaxDepth) return error("nesting too deep");
    if (pos_ >= s_.size()) return error("EOF while parsing a value");
    const char c = s_[pos_];
    JsonValue v;
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"') {
      auto str = parse_string();
      if (!str) return std::unexpected(str.error());
      v.type = JsonValue::Type::String;
      v.str = std::move(*str);
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    for (auto [word, type, b] : {std::tuple{"true", JsonValue::Type::Bool, true},
                                 std::tuple{"false", JsonValue::Type::Bool, false},
                                 std::tuple{"null", JsonValue::Type::Null, false}}) {
      std::string_view w(word);
      if (s_.substr(pos_, w.size()) == w) {
        pos_ += w.size();
        v.type = type;
        v.integral = b;
        return v;
      }
    }
    return error("expected value");
  }

  std::expected<JsonValue, std::string> parse_object(int depth) {
    ++pos_;
    JsonValue v;
    v.type = JsonValue::Type::Object;
    skip_ws();
    if (eat('}')) return v;
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return error("expected a member name");
      auto name = parse_string();
      if (!name) return std::unexpected(name.error());
      skip_ws();
      if (!eat(':')) return error("expected `:`");
      skip_ws();
      auto member = parse_value(depth + 1);
      if (!member) return member;
      v.members.emplace_back(std::move(*name), std::move(*member));
      skip_ws();
      if (eat(',')) continue;
      if (eat('}')) return v;
      return error("expected `,` or `}`");
    }
  }

  std::expected<JsonValue, std::string> parse_array(int depth) {
    ++pos_;
    JsonValue v;
    v.type = JsonValue::Type::Array;
    skip_ws();
    if (eat(']')) return v;
    for (;;) {
      skip_ws();
      auto item = parse_value(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skip_ws();
      if (eat(',')) continue;
      if (eat(']')) return v;
      return error("expected `,` or `]`");
    }
  }

  std::expected<JsonValue, std::string> parse_number() {
    const std::size_t start = pos_;
    eat('-');
    if (eat('0')) {
    } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return error("invalid number");
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return error("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!eat('+')) eat('-');
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return error("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    JsonValue v;
    v.type = JsonValue::Type::Number;
    v.integral = integral;
    v.str = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  static void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<char32_t> hex4() {
    if (s_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  std::expected<std::string, std::string> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return error("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      switch (s_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return error("invalid escape");
          char32_t cp = *hi;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!(eat('\\') && eat('u'))) return error("lone leading surrogate");
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return error("invalid low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error("lone trailing surrogate");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Looks a required member up, refusing a missing or repeated one.
std::expected<const JsonValue*, std::string> member(const JsonValue& obj, std::string_view name) {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k != name) continue;
    if (found != nullptr) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = &v;
  }
  if (found == nullptr) return std::unexpected("missing field `" + std::string(name) + "`");
  return found;
}

std::expected<std::string, std::string> string_member(const JsonValue& obj, std::string_view name) {
  auto v = member(obj, name);
  if (!v) return std::unexpected(v.error());
  if ((*v)->type != JsonValue::Type::String) return std::unexpected("field `" + std::string(name) + "` is not a string");
  return (*v)->str;
}

std::expected<std::int64_t, std::string> int_member(const JsonValue& obj, std::string_view name) {
  auto v = member(obj, name);
  if (!v) return std::unexpected(v.error());
  const std::string bad = "field `" + std::string(name) + "` is not a signed 64-bit integer";
  if ((*v)->type != JsonValue::Type::Number || !(*v)->integral) return std::unexpected(bad);
  std::int64_t out = 0;
  const std::string& t = (*v)->str;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || p != t.data() + t.size()) return std::unexpected(bad);
  return out;
}

std::expected<std::vector<std::string>, std::string> strings_member(const JsonValue& obj, std::string_view name) {
  auto v = member(obj, name);
  if (!v) return std::unexpected(v.error());
  const std::string bad = "field `" + std::string(name) + "` is not an array of strings";
  if ((*v)->type != JsonValue::Type::Array) return std::unexpected(bad);
  std::vector<std::string> out;
  for (const auto& item : (*v)->items) {
    if (item.type != JsonValue::Type::String) return std::unexpected(bad);
    out.push_back(item.str);
  }
  return out;
}

#define ROW_TRY(decl, expr)                           \
  auto CORVANE_ROW_R = (expr);                        \
  if (!CORVANE_ROW_R) return std::unexpected(CORVANE_ROW_R.error()); \
  decl = std::move(*CORVANE_ROW_R)

std::expected<TimelineEntry, std::string> entry_from(const JsonValue& obj) {
  if (obj.type != JsonValue::Type::Object) return std::unexpected(std::string("a row is not a JSON object"));
  auto type = string_member(obj, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "snapshot") {
    SnapshotMeta m;
    {
      ROW_TRY(m.tree, string_member(obj, "tree"));
    }
    {
      ROW_TRY(m.actor, string_member(obj, "actor"));
    }
    {
      ROW_TRY(m.at_micros, int_member(obj, "at_micros"));
    }
    {
      ROW_TRY(m.paths, strings_member(obj, "paths"));
    }
    {
      ROW_TRY(m.deleted, strings_member(obj, "deleted"));
    }
    return TimelineEntry{std::move(m)};
  }
  if (*type == "restore") {
    RestoreMeta m;
    {
      ROW_TRY(m.from, string_member(obj, "from"));
    }
    {
      ROW_TRY(m.scope_paths, strings_member(obj, "scope_paths"));
    }
    {
      ROW_TRY(m.actor, string_member(obj, "actor"));
    }
    {
      ROW_TRY(m.at_micros, int_member(obj, "at_micros"));
    }
    return TimelineEntry{std::move(m)};
  }
  return std::unexpected("unknown variant `" + *type + "`, expected `snapshot` or `restore`");
}

#undef ROW_TRY

void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void put_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    put_string(out, list[i]);
  }
  out += ']';
}

SnapshotError invalid_utf8(std::string_view what) {
  return SnapshotError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                           std::string(what) + " contains invalid UTF-8 characters");
}

SnapshotError io_from_errno() { return SnapshotError::io({errno, std::generic_category()}); }

std::expected<void, SnapshotError> check_texts(const TimelineEntry& entry) {
  auto all_valid = [](const std::vector<std::string>& list) {
    for (const auto& p : list)
      if (!text::is_valid_utf8(p)) return false;
    return true;
  };
  if (const auto* s = entry.snapshot()) {
    if (!all_valid(s->paths) || !all_valid(s->deleted)) return std::unexpected(invalid_utf8("path"));
    if (!text::is_valid_utf8(s->tree)) return std::unexpected(invalid_utf8("tree id"));
    if (!text::is_valid_utf8(s->actor)) return std::unexpected(invalid_utf8("actor"));
  } else if (const auto* r = entry.restore()) {
    if (!all_valid(r->scope_paths)) return std::unexpected(invalid_utf8("path"));
    if (!text::is_valid_utf8(r->from)) return std::unexpected(invalid_utf8("tree id"));
    if (!text::is_valid_utf8(r->actor)) return std::unexpected(invalid_utf8("actor"));
  }
  return {};
}

// write(2) until everything is out.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::string, SnapshotError> encode_entry(const TimelineEntry& entry) {
  if (auto ok = check_texts(entry); !ok) return std::unexpected(ok.error());
  std::string out;
  if (const auto* s = entry.snapshot()) {
    out += R"({"type":"snapshot","tree":)";
    put_string(out, s->tree);
    out += R"(,"actor":)";
    put_string(out, s->actor);
    out += R"(,"at_micros":)";
    out += std::to_string(s->at_micros);
    out += R"(,"paths":)";
    put_strings(out, s->paths);
    out += R"(,"deleted":)";
    put_strings(out, s->deleted);
    out += '}';
  } else {
    const auto& r = std::get<RestoreMeta>(entry.value);
    out += R"({"type":"restore","from":)";
    put_string(out, r.from);
    out += R"(,"scope_paths":)";
    put_strings(out, r.scope_paths);
    out += R"(,"actor":)";
    put_string(out, r.actor);
    out += R"(,"at_micros":)";
    out += std::to_string(r.at_micros);
    out += '}';
  }
  return out;
}

std::expected<TimelineEntry, std::string> decode_entry(std::string_view line) {
  auto doc = JsonParser(line).parse_document();
  if (!doc) return std::unexpected(doc.error());
  return entry_from(*doc);
}

std::expected<void, SnapshotError> append_entry(const std::filesystem::path& path, const TimelineEntry& entry) {
  if (path.has_parent_path()) {
    if (auto ok = engine::ensure_private_folder(path.parent_path()); !ok) return ok;
  }
  auto json = encode_entry(entry);
  if (!json) return std::unexpected(json.error());
  json->push_back('\n');
  // One write(2) on an O_APPEND descriptor, so a row lands whole at the end unless the write itself fails.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_from_errno());
  const bool ok = write_all(fd, *json);
  const int saved = errno;
  ::close(fd);
  if (!ok) return std::unexpected(SnapshotError::io({saved, std::generic_category()}));
  return {};
}

std::expected<std::vector<TimelineRow>, SnapshotError> read_rows(const std::filesystem::path& path) {
  std::vector<TimelineRow> rows;
  std::string content;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return rows;
      return std::unexpected(io_from_errno());
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int saved = errno;
        ::close(fd);
        return std::unexpected(SnapshotError::io({saved, std::generic_category()}));
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (!text::is_valid_utf8(content)) {
    return std::unexpected(SnapshotError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                             "stream did not contain valid UTF-8"));
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    auto cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    line = text::trim_unicode(line);
    if (line.empty()) continue;
    auto entry = decode_entry(line);
    if (entry) {
      rows.push_back({std::string(line), std::move(*entry)});
      continue;
    }
    if (JsonParser(line).parse_document()) {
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
  auto rows = read_rows(path);
  if (!rows) return std::unexpected(rows.error());
  std::vector<TimelineEntry> out;
  out.reserve(rows->size());
  for (auto& row : *rows)
    if (row.entry) out.push_back(std::move(*row.entry));
  return out;
}

std::expected<void, SnapshotError> rewrite_rows(const std::filesystem::path& path, const std::vector<TimelineRow>& rows,
                                                const std::unordered_map<std::string, bool>& present) {
  std::filesystem::path scratch = path;
  scratch.replace_extension("jsonl.tmp");
  std::string content;
  for (const auto& row : rows) {
    bool keep = true;
    if (row.entry) {
      auto it = present.find(row.entry->tree_id());
      keep = it != present.end() && it->second;
    }
    if (!keep) continue;
    content += row.text;
    content += '\n';
  }
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_from_errno());
  const bool ok = write_all(fd, content);
  const int saved = errno;
  if (::close(fd) != 0 && ok) return std::unexpected(io_from_errno());
  if (!ok) return std::unexpected(SnapshotError::io({saved, std::generic_category()}));
  if (::rename(scratch.c_str(), path.c_str()) != 0) return std::unexpected(io_from_errno());
  return {};
}

}  // namespace index
}  // namespace corvane::snapshot
