#include "base/json/roads.h"
#include "base/try.h"

#include <nlohmann/json.hpp>

namespace corvane::json {

namespace {

// The document road's failures have no place in any text.
DecodeError without_position(DecodeError e) {
  e.line = 0;
  e.column = 0;
  e.positioned = true;
  return e;
}

}  // namespace

Result<nlohmann::json> parse_document(std::string_view text) {
  return TRY_MAP(decode_text(text, [](Reader& r) { return de::json_value(r); }), without_position);
}

Status read_from_value(const nlohmann::json& value, const ValueCodec& codec, void* out) {
  // The value is rendered with keys in byte order and read back by the same engines as any text, so one
  // table per type serves both roads; the rendering is exact (floats keep their layout, -0 stays a float).
  std::string text;
  Writer w(text);
  w.value(value);
  Reader r(text);
  r.set_value_road(true);
  TRY_MAP(codec.read(r, out), without_position);
  return {};
}

Status read_document(std::string_view text, const ValueCodec& codec, void* out) {
  auto value = TRY(parse_document(text));
  return read_from_value(value, codec, out);
}

std::string pretty(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copy the string whole; escapes never end it.
        std::size_t j = i + 1;
        while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out.append(compact.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out += c;
          out += compact[++i];
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void write_value(const ValueCodec& codec, const void* in, nlohmann::json& out) {
  std::string text;
  Writer w(text);
  codec.write(w, in);
  // Our own writer's text is well formed and within the nesting allowance of what it was built from.
  Reader r(text, 1 << 30);
  auto value = de::json_value(r);
  out = value ? std::move(*value) : nlohmann::json();
}

}  // namespace corvane::json
