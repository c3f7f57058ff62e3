#pragma once
// Calculator: one arithmetic expression evaluated in double precision and returned as text. Pure: it
// touches nothing, so the gate has nothing to check, and a call finishes without waiting.
//
//   calculator::evaluate("2 * (3 + 4)^2");   // 98
//   calculator::format(0.1 + 0.2);           // "0.30000000000000004"
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace corvane::tools {

struct CalcError {
  enum class Kind : std::uint8_t {
    Empty,
    UnexpectedCharacter,  // `text` holds the character
    InvalidNumber,        // `text` holds the token
    EndedUnexpectedly,
    MissingClosingParen,
    OperatorWhereValueExpected,
    TrailingInput,
    DivisionByZero,
    RemainderByZero,
    NotFinite,
    NestedTooDeeply,
    TooLong,
  };
  Kind kind = Kind::Empty;
  std::string text;

  std::string message() const;
  friend bool operator==(const CalcError&, const CalcError&) = default;
};

class Calculator final : public Tool {
 public:
  Calculator();

  std::string_view name() const override { return "Calculator"; }
  std::string_view description() const override;
  // `expression` required.
  const nlohmann::json& input_schema() const override { return schema_; }
  // Nothing to gate, whatever the arguments.
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // The formatted number, or a failed output with the CalcError's message; InvalidArguments "missing
  // required string `expression`" when there is no string to evaluate.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
};

namespace calculator {

// The most bytes an expression may hold.
inline constexpr std::size_t kMaxBytes = 4096;

// The value of `expression`: + - * / % ^, parentheses, unary signs, decimal and scientific literals.
// Only the final value must be finite. Recursion is bounded by a fixed depth budget (50 nested pairs of
// parentheses, 252 signs, a chain of 127 powers).
std::expected<double, CalcError> evaluate(std::string_view expression);

// "0" for either zero; a whole number below 1e15 in magnitude as a plain integer; anything else as the
// shortest text that reads back as the same double, always positional (never an exponent).
std::string format(double value);

}  // namespace calculator

}  // namespace corvane::tools
