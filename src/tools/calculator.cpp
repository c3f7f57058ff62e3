#include "tools/calculator.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "tools/catalogue.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace {

using Kind = CalcError::Kind;

CalcError fail(Kind kind, std::string text = {}) { return CalcError{kind, std::move(text)}; }

struct Token {
  char op = 0;  // one of + - * / % ^ ( ), or 0 for a number
  double number = 0;
};

// A literal too large or too small for a double reads as an infinity or zero, as the standard decimal
// rules give it; from_chars reports those as out of range, so strtod decides them (in the C locale,
// whatever the process's).
double read_out_of_range(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::expected<double, CalcError> read_number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::unexpected(fail(Kind::InvalidNumber, std::string(text)));
  if (ec == std::errc::result_out_of_range) return read_out_of_range(std::string(text));
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::expected<std::vector<Token>, CalcError> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '^' || c == '(' || c == ')') {
      tokens.push_back(Token{c, 0});
      ++i;
      continue;
    }
    if (is_digit(c) || c == '.') {
      const std::size_t start = i;
      while (i < s.size() && (is_digit(s[i]) || s[i] == '.')) ++i;
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
      }
      auto value = read_number(s.substr(start, i - start));
      if (!value) return std::unexpected(std::move(value).error());
      tokens.push_back(Token{0, *value});
      continue;
    }
    // One whole character, however many bytes it takes (a malformed byte stands alone).
    const utf8::Sequence seq = utf8::decode_at(s, i);
    const std::size_t len = seq.length != 0 ? seq.length : seq.bad;
    return std::unexpected(fail(Kind::UnexpectedCharacter, std::string(s.substr(i, len))));
  }
  return tokens;
}

// The depth budget counts every level of the descent; the limits below give 50 nested parentheses,
// 252 signs and 127 chained powers.
constexpr int kSumLimit = 256;    // a sum fails above this depth
constexpr int kLevelLimit = 257;  // a product or unary fails at this depth
constexpr int kPrimaryLimit = 255;

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  std::expected<double, CalcError> sum(int depth) {
    if (depth > kSumLimit) return deep();
    auto value = product(depth + 1);
    if (!value) return value;
    double acc = *value;
    while (const Token* t = peek()) {
      if (t->op != '+' && t->op != '-') break;
      ++pos_;
      auto rhs = product(depth + 1);
      if (!rhs) return rhs;
      acc = t->op == '+' ? acc + *rhs : acc - *rhs;
    }
    return acc;
  }

  bool at_end() const { return pos_ >= tokens_.size(); }

 private:
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  static std::unexpected<CalcError> deep() { return std::unexpected(fail(Kind::NestedTooDeeply)); }

  std::expected<double, CalcError> product(int depth) {
    if (depth >= kLevelLimit) return deep();
    auto value = unary(depth + 1);
    if (!value) return value;
    double acc = *value;
    while (const Token* t = peek()) {
      if (t->op != '*' && t->op != '/' && t->op != '%') break;
      ++pos_;
      auto rhs = unary(depth + 1);
      if (!rhs) return rhs;
      if (t->op == '*') {
        acc *= *rhs;
      } else if (*rhs == 0) {
        return std::unexpected(fail(t->op == '/' ? Kind::DivisionByZero : Kind::RemainderByZero));
      } else {
        acc = t->op == '/' ? acc / *rhs : std::fmod(acc, *rhs);
      }
    }
    return acc;
  }

  std::expected<double, CalcError> unary(int depth) {
    if (depth >= kLevelLimit) return deep();
    int level = depth;
    while (const Token* t = peek()) {
      if (t->op != '+') break;
      ++pos_;
      if (++level >= kLevelLimit) return deep();
    }
    if (const Token* t = peek(); t && t->op == '-') {
      ++pos_;
      auto operand = unary(level + 1);
      if (!operand) return operand;
      return -*operand;
    }
    return primary(level);
  }

  std::expected<double, CalcError> primary(int level) {
    if (level >= kPrimaryLimit) return deep();
    const Token* t = peek();
    if (!t) return std::unexpected(fail(Kind::EndedUnexpectedly));
    double value = 0;
    if (t->op == 0) {
      ++pos_;
      value = t->number;
    } else if (t->op == '(') {
      ++pos_;
      auto inner = sum(level + 3);
      if (!inner) return inner;
      const Token* close = peek();
      if (!close) return std::unexpected(fail(Kind::MissingClosingParen));
      ++pos_;
      if (close->op != ')') return std::unexpected(fail(Kind::MissingClosingParen));
      value = *inner;
    } else {
      return std::unexpected(fail(Kind::OperatorWhereValueExpected));
    }
    if (const Token* caret = peek(); caret && caret->op == '^') {
      ++pos_;
      auto exponent = unary(level + 2);
      if (!exponent) return exponent;
      value = std::pow(value, *exponent);
    }
    return value;
  }

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string CalcError::message() const {
  switch (kind) {
    case Kind::Empty: return "the expression is empty";
    case Kind::UnexpectedCharacter: return "unexpected character `" + text + "` in expression";
    case Kind::InvalidNumber: return "`" + text + "` is not a valid number";
    case Kind::EndedUnexpectedly: return "the expression ended unexpectedly";
    case Kind::MissingClosingParen: return "missing closing `)`";
    case Kind::OperatorWhereValueExpected: return "an operator appeared where a value was expected";
    case Kind::TrailingInput: return "unexpected trailing input after the expression";
    case Kind::DivisionByZero: return "division by zero";
    case Kind::RemainderByZero: return "remainder by zero";
    case Kind::NotFinite: return "the result is not a finite number";
    case Kind::NestedTooDeeply: return "the expression is nested too deeply";
    case Kind::TooLong: return "the expression is too long";
  }
  return {};
}

Calculator::Calculator()
    : schema_(nlohmann::json{
          {"type", "object"},
          {"properties",
           {{"expression",
             {{"type", "string"},
              {"description", "The arithmetic expression to evaluate, e.g. `2 * (3 + 4)`. Maximum 4,096 UTF-8 bytes."}}}}},
          {"required", {"expression"}}}) {}

std::string_view Calculator::description() const { return catalogue::description("Calculator"); }

core::GateSubject Calculator::gate_subject(const nlohmann::json&) const { return {core::GateSubject::Nothing{}}; }

asio::awaitable<core::ToolResult> Calculator::call(nlohmann::json args, const core::ToolContext&,
                                                   async::CancellationToken) const {
  auto expression = tool_args::require_str(args, "expression", "Calculator");
  if (!expression) co_return std::unexpected(std::move(expression).error());
  auto value = calculator::evaluate(*expression);
  if (!value) co_return core::ToolOutput::failed(value.error().message());
  co_return core::ToolOutput::inline_text(calculator::format(*value));
}

namespace calculator {

std::expected<double, CalcError> evaluate(std::string_view expression) {
  if (expression.size() > kMaxBytes) return std::unexpected(fail(Kind::TooLong));
  auto tokens = tokenize(expression);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  if (tokens->empty()) return std::unexpected(fail(Kind::Empty));
  Parser parser(*tokens);
  auto value = parser.sum(0);
  if (!value) return value;
  if (!parser.at_end()) return std::unexpected(fail(Kind::TrailingInput));
  if (!std::isfinite(*value)) return std::unexpected(fail(Kind::NotFinite));
  return value;
}

std::string format(double value) {
  if (value == 0) return "0";
  if (std::fabs(value) < 1e15 && std::trunc(value) == value) return std::to_string(static_cast<std::int64_t>(value));
  // The fixed form of to_chars without a precision is the shortest that reads back: never an exponent.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace calculator

}  // namespace corvane::tools
