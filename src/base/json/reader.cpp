#include "base/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/writer.h"
#include "base/try.h"
#include "base/utf8.h"

namespace corvane::json {

std::string DecodeError::message() const {
  if (line == 0) return detail;
  std::string out = detail;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

DecodeError Reader::error_at(std::size_t offset, DecodeError::Kind kind, std::string_view detail) const {
  DecodeError e;
  e.kind = kind;
  e.detail.assign(detail);
  std::string_view before = in_.substr(0, offset);
  std::size_t last_nl = before.rfind('\n');
  std::size_t start_of_line = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  std::uint32_t lines = 1;
  for (std::size_t i = 0; i < start_of_line; ++i) lines += in_[i] == '\n';
  e.line = lines;
  e.column = static_cast<std::uint32_t>(offset - start_of_line);
  e.positioned = true;
  return e;
}

DecodeError Reader::unplaced(DecodeError::Kind kind, std::string detail) {
  DecodeError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

void Reader::place(DecodeError& e) const {
  if (e.positioned) return;
  DecodeError at = error_at(pos_, e.kind, {});
  e.line = at.line;
  e.column = at.column;
  e.positioned = true;
}

std::string describe(const Number& n) {
  switch (n.cls) {
    case Number::Class::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Class::Negative:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Class::Float: {
      char buf[32];
      std::size_t len = format_double(n.f, buf);
      return "floating point `" + std::string(buf, len) + "`";
    }
  }
  return {};
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    bool control = false;
    if (c < 0x20 || c == 0x7F) {
      code = c;
      control = true;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      code = static_cast<unsigned char>(s[i + 1]);  // U+0080..U+009F
      control = true;
      ++i;
    }
    if (control) {
      char buf[16];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code, 16);
      out += "\\u{";
      out.append(buf, end);
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

DecodeError Reader::invalid_type(std::string_view expecting) {
  std::string found;
  int c = peek();
  switch (c) {
    case -1:
      return peek_error(msg::kEofValue);
    case 'n':
    case 't':
    case 'f': {
      bump();
      std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto st = literal_rest(rest); !st) return std::move(st.error());
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      bump();
      auto s = string_body();
      if (!s) return std::move(s.error());
      found = describe_string(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = number();
        if (!n) return std::move(n.error());
        found = describe(*n);
        break;
      }
      return peek_error(msg::kExpectedValue);
  }
  std::string detail = "invalid type: ";
  detail += found;
  detail += ", expected ";
  detail += expecting;
  return error(DecodeError::Kind::InvalidType, detail);
}

Status Reader::literal_rest(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return std::unexpected(error(msg::kEofValue));
    char got = in_[pos_++];
    if (got != expected) return std::unexpected(error(msg::kExpectedIdent));
  }
  return {};
}

// ----------------------------------------------------------------------------------------------------
// strings

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0 when it is malformed.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  return utf8::decode_at(std::string_view(reinterpret_cast<const char*>(p), avail), 0).length;
}

}  // namespace

Result<std::uint16_t> Reader::hex4() {
  if (pos_ + 4 > in_.size()) {
    pos_ = in_.size();
    return std::unexpected(error(msg::kEofString));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(static_cast<unsigned char>(in_[pos_]));
    ++pos_;
    if (v < 0) return std::unexpected(error(msg::kInvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

Status Reader::unicode_escape(bool build) {
  auto first = TRY(hex4());
  std::uint32_t n = first;
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(msg::kLoneSurrogate));
  if (n >= 0xD800 && n <= 0xDBFF) {
    // A leading surrogate must be followed at once by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (pos_ >= in_.size()) return std::unexpected(error(msg::kEofString));
      if (in_[pos_++] != expected) return std::unexpected(error(msg::kUnexpectedEndOfHexEscape));
    }
    auto second = TRY(hex4());
    std::uint32_t n2 = second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(msg::kLoneSurrogate));
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  if (build) utf8::encode(static_cast<char32_t>(n), scratch_);
  return {};
}

Status Reader::scan_string(bool build, std::string_view* out) {
  const std::size_t size = in_.size();
  const char* const base = in_.data();
  // The position lives in a local while scanning (members would be reloaded around every append); pos_ is
  // brought up to date before anything that reads it.
  std::size_t i = pos_;
  std::size_t start = i;
  bool escaped = false;
  bool bad_utf8 = false;
  if (build) scratch_.clear();
  auto fail = [&](std::size_t at, std::string_view detail) -> Status {
    pos_ = at;
    return std::unexpected(error(detail));
  };
  for (;;) {
    // Runs of plain ASCII are the common case: eight bytes at a time while none of them is a quote, a
    // backslash, a control byte or a non-ASCII byte.
    while (i + 8 <= size) {
      std::uint64_t v;
      std::memcpy(&v, base + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      const std::uint64_t quote = v ^ (kOnes * '"');
      const std::uint64_t backslash = v ^ (kOnes * '\\');
      const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                    ((v - kOnes * 0x20) & ~v) | v;
      if (special & kHigh) break;
      i += 8;
    }
    while (i < size) {
      unsigned char c = static_cast<unsigned char>(base[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (i >= size) return fail(i, msg::kEofString);
    unsigned char c = static_cast<unsigned char>(base[i]);
    if (c == '"') {
      std::string_view run(base + start, i - start);
      ++i;
      if (bad_utf8) return fail(i, msg::kInvalidCodePoint);
      pos_ = i;
      if (build) {
        if (escaped) {
          scratch_.append(run);
          *out = scratch_;
        } else {
          *out = run;
        }
      }
      return {};
    }
    if (c == '\\') {
      if (build) scratch_.append(base + start, i - start);
      escaped = true;
      ++i;
      if (i >= size) return fail(i, msg::kEofString);
      char e = base[i++];
      char decoded;
      switch (e) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
          pos_ = i;
          TRY(unicode_escape(build));
          i = start = pos_;
          continue;
        }
        default:
          return fail(i, msg::kInvalidEscape);
      }
      if (build) scratch_ += decoded;
      start = i;
      continue;
    }
    if (c < 0x20) return fail(i + 1, msg::kControlCharacter);
    std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(base + i), size - i);
    if (len == 0) {
      bad_utf8 = true;  // reported once the string is complete, like any other invalid text
      len = 1;
    }
    i += len;
  }
}

Result<std::string_view> Reader::string_body() {
  std::string_view out;
  TRY(scan_string(true, &out));
  return out;
}

Status Reader::skip_string_body() { return scan_string(false, nullptr); }

// ----------------------------------------------------------------------------------------------------
// numbers

namespace {
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

Status Reader::scan_number(Number* out) {
  const std::size_t size = in_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size) return std::unexpected(error(msg::kEofValue));
  const std::size_t int_start = pos_;
  char c = in_[pos_];
  if (c == '0') {
    ++pos_;
    if (pos_ < size && is_digit(in_[pos_])) return std::unexpected(peek_error(msg::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    ++pos_;
    while (pos_ < size && is_digit(in_[pos_])) ++pos_;
  } else {
    ++pos_;
    return std::unexpected(error(msg::kInvalidNumber));
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < size && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= size) return std::unexpected(peek_error(msg::kEofValue));
    if (!is_digit(in_[pos_])) return std::unexpected(peek_error(msg::kInvalidNumber));
    while (pos_ < size && is_digit(in_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < size && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return std::unexpected(error(msg::kEofValue));
    if (!is_digit(in_[pos_++])) return std::unexpected(error(msg::kInvalidNumber));
    while (pos_ < size && is_digit(in_[pos_])) ++pos_;
    is_float = true;
  }
  if (out == nullptr) return {};

  if (!is_float) {
    std::uint64_t sig = 0;
    bool overflow = false;
    for (std::size_t i = int_start; i < int_end; ++i) {
      unsigned d = static_cast<unsigned>(in_[i] - '0');
      if (sig > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      sig = sig * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out->cls = Number::Class::Unsigned;
        out->u = sig;
      } else if (sig == 0) {
        out->cls = Number::Class::Float;
        out->f = -0.0;
      } else if (sig <= (std::uint64_t{1} << 63)) {
        out->cls = Number::Class::Negative;
        out->i = static_cast<std::int64_t>(0 - sig);
      } else {
        out->cls = Number::Class::Float;
        out->f = -static_cast<double>(sig);
      }
      return {};
    }
  }
  // Floating point, correctly rounded from the whole text.
  double value = 0;
  auto [end, ec] = std::from_chars(in_.data() + start, in_.data() + pos_, value);
  (void)end;
  bool overflowed = std::isinf(value);
  if (ec == std::errc::result_out_of_range) {
    // Too large overflows; too small is zero. Judge by the decimal magnitude of the text.
    long long magnitude = 0;
    bool seen_nonzero = false;
    std::size_t i = int_start;
    long long int_digits_left = static_cast<long long>(int_end - int_start);
    for (; i < int_end; ++i, --int_digits_left) {
      if (in_[i] != '0') {
        magnitude = int_digits_left;
        seen_nonzero = true;
        break;
      }
    }
    std::size_t p = int_end;
    if (!seen_nonzero && p < pos_ && in_[p] == '.') {
      long long k = 0;
      for (++p; p < pos_ && is_digit(in_[p]); ++p, ++k) {
        if (in_[p] != '0') {
          magnitude = -k;
          seen_nonzero = true;
          break;
        }
      }
    }
    std::size_t e = in_.find_first_of("eE", int_end);
    if (e != std::string_view::npos && e < pos_) {
      long long exp = 0;
      bool exp_neg = false;
      std::size_t q = e + 1;
      if (in_[q] == '+' || in_[q] == '-') exp_neg = in_[q++] == '-';
      for (; q < pos_; ++q) exp = exp > 100000000 ? exp : exp * 10 + (in_[q] - '0');
      magnitude += exp_neg ? -exp : exp;
    }
    if (seen_nonzero && magnitude > 0) {
      overflowed = true;
    } else {
      value = negative ? -0.0 : 0.0;
    }
  }
  if (overflowed) return std::unexpected(error(msg::kNumberOutOfRange));
  out->cls = Number::Class::Float;
  out->f = value;
  return {};
}

Result<Number> Reader::number() {
  Number n;
  TRY(scan_number(&n));
  return n;
}

// ----------------------------------------------------------------------------------------------------
// containers

Result<bool> Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    bump();
    c = peek();
    if (c == ']') return std::unexpected(peek_error(msg::kTrailingComma));
    if (c == -1) return std::unexpected(peek_error(msg::kEofList));
    return true;
  }
  if (c == -1) return std::unexpected(peek_error(msg::kEofList));
  if (!first) return std::unexpected(peek_error(msg::kExpectedListCommaOrEnd));
  first = false;
  return true;
}

Result<bool> Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    bump();
    c = peek();
    if (c == '}') return std::unexpected(peek_error(msg::kTrailingComma));
  } else if (c != -1) {
    if (!first) return std::unexpected(peek_error(msg::kExpectedObjectCommaOrEnd));
    first = false;
  }
  if (c == -1) return std::unexpected(peek_error(msg::kEofObject));
  if (c != '"') return std::unexpected(peek_error(msg::kKeyMustBeString));
  bump();
  key = TRY(string_body());
  return true;
}

Status Reader::colon() {
  int c = peek();
  if (c == ':') {
    bump();
    return {};
  }
  return std::unexpected(peek_error(c == -1 ? msg::kEofObject : msg::kExpectedColon));
}

Status Reader::end_array() {
  int c = peek();
  if (c == ']') {
    bump();
    return {};
  }
  if (c == ',') {
    bump();
    int next = peek();
    if (next == ']') return std::unexpected(peek_error(msg::kTrailingComma));
    if (next == -1) return std::unexpected(peek_error(msg::kEofList));
    return std::unexpected(peek_error(msg::kTrailingCharacters));
  }
  if (c == -1) return std::unexpected(peek_error(msg::kEofList));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

Status Reader::end_object() {
  int c = peek();
  if (c == '}') {
    bump();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c == -1) return std::unexpected(peek_error(msg::kEofObject));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

Status Reader::end() {
  if (peek() != -1) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return {};
}

Status Reader::skip_value() {
  // Open containers, innermost last: '[' or '{'. Lives on the heap, so depth costs no stack.
  std::string open;
  for (;;) {
    // A value is expected here.
    int c = peek();
    bool opened = false;
    switch (c) {
      case -1:
        return std::unexpected(peek_error(msg::kEofValue));
      case 'n':
      case 't':
      case 'f':
        bump();
        TRY(literal_rest(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"));
        break;
      case '"':
        bump();
        TRY(skip_string_body());
        break;
      case '[':
        bump();
        if (int n = peek(); n == ']') {
          bump();
        } else if (n == -1) {
          return std::unexpected(peek_error(msg::kEofList));
        } else {
          open += '[';
          opened = true;
        }
        break;
      case '{':
        bump();
        if (int n = peek(); n == '}') {
          bump();
        } else {
          if (n == -1) return std::unexpected(peek_error(msg::kEofObject));
          if (n != '"') return std::unexpected(peek_error(msg::kKeyMustBeString));
          bump();
          TRY(skip_string_body());
          TRY(colon());
          open += '{';
          opened = true;
        }
        break;
      default:
        if (c == '-' || is_digit(c)) {
          TRY(scan_number(nullptr));
          break;
        }
        return std::unexpected(peek_error(msg::kExpectedValue));
    }
    if (opened) continue;
    // A value is complete: close containers until one wants another element or member.
    for (;;) {
      if (open.empty()) return {};
      const bool array = open.back() == '[';
      int n = peek();
      if (n == (array ? ']' : '}')) {
        bump();
        open.pop_back();
        continue;
      }
      if (n == ',') {
        bump();
        int after = peek();
        if (after == (array ? ']' : '}')) return std::unexpected(peek_error(msg::kTrailingComma));
        if (after == -1) return std::unexpected(peek_error(array ? msg::kEofList : msg::kEofObject));
        if (!array) {
          if (after != '"') return std::unexpected(peek_error(msg::kKeyMustBeString));
          bump();
          TRY(skip_string_body());
          TRY(colon());
        }
        break;
      }
      if (n == -1) return std::unexpected(peek_error(array ? msg::kEofList : msg::kEofObject));
      return std::unexpected(
          peek_error(array ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
    }
  }
}

}  // namespace corvane::json
