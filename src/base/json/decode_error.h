#pragma once
// The one failure of reading wire JSON: a message and the place where the reader stood.
#include <cstdint>
#include <expected>
#include <string>

namespace corvane::json {

struct DecodeError {
  enum class Kind : std::uint8_t {
    Syntax,          // malformed JSON or an exhausted nesting allowance
    InvalidType,     // a value of the wrong JSON kind
    InvalidValue,    // an integer outside its reader's range
    InvalidLength,   // the positional form ended before a field
    MissingField,
    DuplicateField,
    UnknownVariant,
    Custom,          // a reader's own refusal (UUID, digest)
  };

  Kind kind = Kind::Syntax;
  std::string detail;  // the message without its position
  std::uint32_t line = 0;
  std::uint32_t column = 0;  // bytes within the line: the count consumed on it when the fault was found
  // False while a failure raised by a decoder has not yet been given the reader's position; every failure
  // that leaves the kit's entry points is positioned.
  bool positioned = false;

  // The full text: detail, " at line ", line, " column ", column; the detail alone when line is 0 (a
  // failure of the document road, which has no position in any text).
  std::string message() const;
};

template <class T>
using Result = std::expected<T, DecodeError>;
using Status = std::expected<void, DecodeError>;

}  // namespace corvane::json
