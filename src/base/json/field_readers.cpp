#include <charconv>
#include <limits>

#include "base/json/codec.h"
#include "base/try.h"

namespace corvane::json::de {

namespace {

// A number where an integer of some range is expected; anything else is an invalid type.
Result<Number> integer_number(Reader& r, std::string_view expecting) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.invalid_type(expecting));
  auto n = TRY(r.number());
  if (n.cls == Number::Class::Float) {
    return std::unexpected(r.error(DecodeError::Kind::InvalidType,
                                   "invalid type: " + describe(n) + ", expected " + std::string(expecting)));
  }
  return n;
}

DecodeError invalid_value(Reader& r, const Number& n, std::string_view expecting) {
  return r.error(DecodeError::Kind::InvalidValue,
                 "invalid value: " + describe(n) + ", expected " + std::string(expecting));
}

// The character of a digest text as it is shown in a refusal: the byte as a Latin-1 character, quoted.
std::string quoted_char(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
        out += "\\u{";
        out.append(buf, r.ptr);
        out += '}';
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  out += '\'';
  return out;
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::uint64_t> u64(Reader& r) {
  auto n = TRY(integer_number(r, "u64"));
  if (n.cls == Number::Class::Negative) return std::unexpected(invalid_value(r, n, "u64"));
  return n.u;
}

Result<std::uint32_t> u32(Reader& r) {
  auto n = TRY(integer_number(r, "u32"));
  if (n.cls == Number::Class::Negative || n.u > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_value(r, n, "u32"));
  }
  return static_cast<std::uint32_t>(n.u);
}

Result<std::int64_t> i64(Reader& r) {
  auto n = TRY(integer_number(r, "i64"));
  if (n.cls == Number::Class::Negative) return n.i;
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(invalid_value(r, n, "i64"));
  }
  return static_cast<std::int64_t>(n.u);
}

Result<bool> boolean(Reader& r) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c == 't' || c == 'f') {
    r.bump();
    TRY(r.literal_rest(c == 't' ? "rue" : "alse"));
    return c == 't';
  }
  return std::unexpected(r.invalid_type("a boolean"));
}

namespace {
Result<std::string_view> string_expecting(Reader& r, std::string_view expecting) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c != '"') return std::unexpected(r.invalid_type(expecting));
  r.bump();
  return r.string_body();
}
}  // namespace

Result<std::string_view> string_view(Reader& r) { return string_expecting(r, "a string"); }

Result<std::string> string(Reader& r) {
  auto s = TRY(string_expecting(r, "a string"));
  return std::string(s);
}

Result<CompactString> short_str(Reader& r) {
  auto s = TRY(string_expecting(r, "a string"));
  return CompactString(s);
}

Result<Uuid> uuid(Reader& r) {
  auto s = TRY(string_expecting(r, "a formatted UUID string"));
  std::string why;
  auto id = Uuid::parse_detailed(s, &why);
  if (!id) return std::unexpected(r.error(DecodeError::Kind::Custom, "UUID parsing failed: " + why));
  return *id;
}

Result<hash::Digest32> hex_digest32(Reader& r) {
  auto s = TRY(string_expecting(r, "a hex encoded string"));
  std::string_view text = s;
  if (text.size() % 2 != 0) return std::unexpected(r.error(DecodeError::Kind::Custom, "Odd number of digits"));
  if (text.size() != 64) return std::unexpected(r.error(DecodeError::Kind::Custom, "Invalid string length"));
  hash::Digest32 out{};
  for (std::size_t i = 0; i < 64; ++i) {
    int v = hex_digit(static_cast<unsigned char>(text[i]));
    if (v < 0) {
      return std::unexpected(r.error(DecodeError::Kind::Custom, "Invalid character " +
                                                                    quoted_char(static_cast<unsigned char>(text[i])) +
                                                                    " at position " + std::to_string(i)));
    }
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

Status unit_null(Reader& r, std::string_view expecting) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c == 'n') {
    r.bump();
    return r.literal_rest("ull");
  }
  return std::unexpected(r.invalid_type(expecting));
}

Result<bool> null_or_value(Reader& r) {
  if (r.peek() != 'n') return false;
  r.bump();
  TRY(r.literal_rest("ull"));
  return true;
}

}  // namespace corvane::json::de
