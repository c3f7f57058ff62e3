#pragma once
// A pull reader over one JSON text held in memory. It tokenises on demand, reports every fault with a line
// and a byte column, counts nesting against an allowance, and classifies numbers as unsigned, negative or
// floating point. Typed decoders (field readers, the record and enumeration engines) are built on it.
//
// Positions: a fault is placed either at the bytes consumed so far (`error`) or one byte further, at the
// byte being looked at (`peek_error`), never beyond the end of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/decode_error.h"
#include "base/try.h"

namespace corvane::json {

// The fixed syntax messages of the reader.
namespace msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

// A JSON number as the reader classified it.
struct Number {
  enum class Class : std::uint8_t {
    Unsigned,  // no sign, fraction or exponent, at most 18446744073709551615
    Negative,  // a minus sign, no fraction or exponent, at least -9223372036854775808, not -0
    Float,     // every other valid number, -0 and integers beyond 64 bits included
  };
  Class cls = Class::Unsigned;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  Number() : u(0) {}
};

class Reader {
 public:
  // Nesting levels per text: entering a container when one level remains fails, so 127 may be open.
  static constexpr int kDepthAllowance = 128;

  // `text` must remain live while this Reader and any view it returned are in use.
  explicit Reader(std::string_view text, int depth_allowance = kDepthAllowance)
      : in_(text), depth_(depth_allowance) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips the four whitespace characters and returns the next byte without consuming it, or -1 at the end.
  int peek() {
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++pos_;
    }
    return -1;
  }
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // Set when the text is the rendering of a value that was parsed whole before (the document road of
  // roads.h): the engines then refuse as a reader of such a value does, where its shape is already known
  // (a unit enumeration's object of no or several members, a positional record with elements to spare).
  void set_value_road(bool on) { value_road_ = on; }
  bool value_road() const { return value_road_; }
  std::string_view text() const { return in_; }

  // --- failures -------------------------------------------------------------------------------------
  DecodeError error(DecodeError::Kind kind, std::string_view detail) const { return error_at(pos_, kind, detail); }
  DecodeError error(std::string_view syntax_detail) const { return error(DecodeError::Kind::Syntax, syntax_detail); }
  DecodeError peek_error(std::string_view syntax_detail) const {
    return error_at(pos_ < in_.size() ? pos_ + 1 : pos_, DecodeError::Kind::Syntax, syntax_detail);
  }
  DecodeError error_at(std::size_t offset, DecodeError::Kind kind, std::string_view detail) const;
  // A failure raised by a decoder, not yet placed.
  static DecodeError unplaced(DecodeError::Kind kind, std::string detail);
  // Gives an unplaced failure the reader's current position; a placed one is left alone.
  void place(DecodeError& e) const;

  // Describes the value ahead for an invalid-type failure ("invalid type: <found>, expected <expecting>"),
  // consuming a scalar it describes; a malformed value gives its syntax failure instead.
  DecodeError invalid_type(std::string_view expecting);

  // --- tokens ---------------------------------------------------------------------------------------
  // Takes one nesting level before a container's opening byte is consumed.
  Status enter() {
    if (--depth_ == 0) return std::unexpected(peek_error(msg::kRecursionLimit));
    return {};
  }
  void leave() { ++depth_; }

  // The opening quote has been consumed. Returns the unescaped text: a view of the input when the string
  // holds no escape, else of the reader's scratch buffer (valid until the next string is read).
  Result<std::string_view> string_body();
  // As string_body() but builds nothing.
  Status skip_string_body();
  // At '-' or a digit.
  Result<Number> number();
  // The first byte of a literal has been consumed; checks the rest ("ull", "rue", "alse").
  Status literal_rest(std::string_view rest);

  // Skips one value of any depth, checking its syntax. Iterative and free of the nesting allowance.
  Status skip_value();

  // Inside an array: true when another element follows (comma consumed), false at ']' (not consumed).
  Result<bool> next_element(bool& first);
  // Inside an object: the next key (unescaped, quotes consumed), or false at '}' (not consumed).
  Result<bool> next_key(bool& first, std::string_view& key);
  Status colon();
  // After the last element or member: consume the closing byte.
  Status end_array();
  Status end_object();
  // After the top-level value: only whitespace may remain.
  Status end();

 private:
  Status scan_string(bool build, std::string_view* out);
  Status unicode_escape(bool build);
  Result<std::uint16_t> hex4();
  Status scan_number(Number* out);

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_;
  bool value_road_ = false;
  std::string scratch_;
};

// Found-value descriptions used inside invalid-type and invalid-value messages.
std::string describe(const Number& n);
std::string describe_string(std::string_view s);

// Runs `decode` over `text` with a fresh allowance, then requires the end of the text; every failure comes
// back placed. `decode` is any callable Reader& -> Result<T>.
template <class F>
auto decode_text(std::string_view text, F&& decode) -> decltype(decode(std::declval<Reader&>())) {
  Reader r(text);
  auto value = decode(r);
  if (!value) {
    r.place(value.error());
    return value;
  }
  TRY(r.end());
  return value;
}

}  // namespace corvane::json
