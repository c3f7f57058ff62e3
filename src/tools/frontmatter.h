#pragma once
// The header of a definition file: a "---" line, "key: value" lines, a closing "---" line, then the body.
// Values are one text (a scalar) or a list, written "[a, b]" or as "- item" lines under an empty value.
// The reader never fails: a line it cannot use is skipped, and a file without a whole header is all body.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::tools {

struct FrontmatterValue {
  using Scalar = std::string;
  using List = std::vector<std::string>;
  std::variant<Scalar, List> value;

  bool is_list() const { return std::holds_alternative<List>(value); }
  friend bool operator==(const FrontmatterValue&, const FrontmatterValue&) = default;
};

using FrontmatterFields = std::map<std::string, FrontmatterValue>;  // keys ordered bytewise

struct Frontmatter {
  FrontmatterFields fields;
  std::string body;  // after the closing line; the whole text (less a byte-order mark) without a header
};

namespace frontmatter {

Frontmatter split(std::string_view text);
FrontmatterFields parse_fields(std::string_view frontmatter_text);
// A list's items; a scalar as a one-item list (the empty text included); nothing when the key is absent.
std::optional<std::vector<std::string>> get_list(const FrontmatterFields& fields, std::string_view key);
// The lines of every key not excluded, in key order, in the form the reader takes back.
std::string render_extra_fields(const FrontmatterFields& fields, std::span<const std::string_view> excluded);
// Tabs and line ends as spaces, double quotes as apostrophes; everything else (white space at the ends
// included) as it is.
std::string sanitize_value(std::string_view text);
// The value trimmed and sanitised, in double quotes: one line that the reader takes back unchanged.
std::string quote_scalar(std::string_view text);

}  // namespace frontmatter

}  // namespace corvane::tools
