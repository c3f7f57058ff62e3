#include "tools/frontmatter.h"

#include <algorithm>

#include "base/utf8.h"

namespace corvane::tools::frontmatter {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) { return utf8::trim_white_space(s); }

// One line without its line feed and the carriage returns before it.
std::string_view strip_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_delimiter(std::string_view line) { return trim(strip_cr(line)) == "---"; }

std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) {
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    lines.push_back(strip_cr(text.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

Frontmatter split(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const auto whole = [&] { return Frontmatter{{}, std::string(text)}; };
  const auto first_lf = text.find('\n');
  if (first_lf == std::string_view::npos || !is_delimiter(text.substr(0, first_lf))) return whole();
  std::size_t at = first_lf + 1;
  while (at < text.size()) {
    const auto lf = text.find('\n', at);
    const auto line = text.substr(at, lf == std::string_view::npos ? text.npos : lf - at);
    if (is_delimiter(line)) {
      Frontmatter out;
      out.fields = parse_fields(text.substr(first_lf + 1, at - first_lf - 1));
      out.body = lf == std::string_view::npos ? std::string() : std::string(text.substr(lf + 1));
      return out;
    }
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return whole();
}

FrontmatterFields parse_fields(std::string_view frontmatter_text) {
  FrontmatterFields fields;
  const auto lines = lines_of(frontmatter_text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = trim(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, colon)));
    const auto value = trim(line.substr(colon + 1));
    if (!value.empty() && value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      FrontmatterValue::List items;
      auto inner = value.substr(1, value.size() - 2);
      while (true) {
        const auto comma = inner.find(',');
        auto item = unquote(trim(inner.substr(0, comma)));
        if (!item.empty()) items.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
      }
      fields[std::move(key)] = {std::move(items)};
    } else if (!value.empty()) {
      fields[std::move(key)] = {unquote(value)};
    } else {
      FrontmatterValue::List items;
      while (i + 1 < lines.size()) {
        const auto next = trim(lines[i + 1]);
        if (next.size() <= 1 || !next.starts_with("- ")) break;
        items.push_back(unquote(trim(next.substr(2))));
        ++i;
      }
      fields[std::move(key)] = items.empty() ? FrontmatterValue{std::string()} : FrontmatterValue{std::move(items)};
    }
  }
  return fields;
}

std::optional<std::vector<std::string>> get_list(const FrontmatterFields& fields, std::string_view key) {
  const auto it = fields.find(std::string(key));
  if (it == fields.end()) return std::nullopt;
  if (const auto* list = std::get_if<FrontmatterValue::List>(&it->second.value)) return *list;
  return std::vector<std::string>{std::get<FrontmatterValue::Scalar>(it->second.value)};
}

std::string render_extra_fields(const FrontmatterFields& fields, std::span<const std::string_view> excluded) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (std::find(excluded.begin(), excluded.end(), key) != excluded.end()) continue;
    if (const auto* scalar = std::get_if<FrontmatterValue::Scalar>(&value.value)) {
      out += key + ": " + quote_scalar(*scalar) + "\n";
      continue;
    }
    const auto& list = std::get<FrontmatterValue::List>(value.value);
    if (list.empty()) {
      out += key + ": []\n";
      continue;
    }
    out += key + ":\n";
    for (const auto& item : list) out += "- " + quote_scalar(item) + "\n";
  }
  return out;
}

std::string sanitize_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '"') {
      out += '\'';
    } else {
      out += c;
    }
  }
  return out;
}

std::string quote_scalar(std::string_view text) { return "\"" + sanitize_value(trim(text)) + "\""; }

}  // namespace corvane::tools::frontmatter
