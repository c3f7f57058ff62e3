// Calculator: the evaluator's table of results and failures, the depth budget at its edges, the byte
// limit, number formatting, and the tool's call.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/async/async_testkit.h"
#include "tools/calculator.h"
#include "tools/registry.h"

namespace corvane::tools::calculator_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;

// The text the tool would answer: the number, or the failure's message.
std::string eval(std::string_view expression) {
  auto v = calculator::evaluate(expression);
  return v ? calculator::format(*v) : v.error().message();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string expression;
  std::string answer;
};

TEST(Calculator, ResultsAndFailures) {
  const Case cases[] = {
      {"2 * (3 + 4)", "14"},
      {"1.5e3 / 2", "750"},
      {"2 * (3 + 4)^2", "98"},
      {"-2^2", "-4"},
      {"2^3^2", "512"},
      {"2^-1", "0.5"},
      {"(2)^3", "8"},
      {"--3", "3"},
      {"+-+3", "-3"},
      {"-5 % 2", "-1"},
      {"5 % -2", "1"},
      {"0 * -1", "0"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"1/3", "0.3333333333333333"},
      {"10^15", "1000000000000000"},
      {"10^21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"-1e15", "-1000000000000000"},
      {"999999999999999", "999999999999999"},
      {"5. + .5", "5.5"},
      {"1.5E-1", "0.15"},
      {"\t1\r\n+\n2 ", "3"},
      {"1/(10^400)", "0"},
      {"1e400 - 1e400", "the result is not a finite number"},
      {"1/0", "division by zero"},
      {"0/0", "division by zero"},
      {"1 % 0", "remainder by zero"},
      {"1 % -0", "remainder by zero"},
      {"10^400", "the result is not a finite number"},
      {"10^400 - 10^400", "the result is not a finite number"},
      {"", "the expression is empty"},
      {"   ", "the expression is empty"},
      {"1 +", "the expression ended unexpectedly"},
      {"-", "the expression ended unexpectedly"},
      {"(1", "missing closing `)`"},
      {"(1 2", "missing closing `)`"},
      {"1 2", "unexpected trailing input after the expression"},
      {"2e3.5", "unexpected trailing input after the expression"},
      {"1)", "unexpected trailing input after the expression"},
      {"* 2", "an operator appeared where a value was expected"},
      {"()", "an operator appeared where a value was expected"},
      {"2 ^ * 3", "an operator appeared where a value was expected"},
      {"x + 1", "unexpected character `x` in expression"},
      {"1 + x", "unexpected character `x` in expression"},
      {"1e", "`1e` is not a valid number"},
      {"1e+", "`1e+` is not a valid number"},
      {"1.2.3", "`1.2.3` is not a valid number"},
      {".", "`.` is not a valid number"},
      // Tokenising comes first: a bad character after a syntax fault is what is reported.
      {"(1 2 \xC3\xA9", "unexpected character `\xC3\xA9` in expression"},
      // Only the four ASCII blanks separate; a no-break space is a character like any other.
      {"1\xC2\xA0+ 1", "unexpected character `\xC2\xA0` in expression"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expression), c.answer) << c.expression;
}

TEST(Calculator, DepthBudgetEdges) {
  const std::string deep = "the expression is nested too deeply";
  EXPECT_EQ(eval(repeat("(", 50) + "1" + repeat(")", 50)), "1");
  EXPECT_EQ(eval(repeat("(", 51) + "1" + repeat(")", 51)), deep);
  EXPECT_EQ(eval(repeat("-", 252) + "1"), "1");
  EXPECT_EQ(eval(repeat("-", 253) + "1"), deep);
  EXPECT_EQ(eval(repeat("+", 252) + "1"), "1");
  EXPECT_EQ(eval(repeat("+", 253) + "1"), deep);
  // The budget runs out whether or not a value follows.
  EXPECT_EQ(eval(repeat("-", 253)), deep);
  EXPECT_EQ(eval("1" + repeat("^1", 126)), "1");
  EXPECT_EQ(eval("1" + repeat("^1", 127)), deep);
}

TEST(Calculator, ByteLimitIsCheckedBeforeAnythingElse) {
  std::string exact = "1" + std::string(calculator::kMaxBytes - 1, ' ');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(eval(exact), "1");
  EXPECT_EQ(eval(exact + " "), "the expression is too long");
  // Refused for its length even when its text could never evaluate.
  EXPECT_EQ(eval(std::string(4097, 'x')), "the expression is too long");
  EXPECT_EQ(eval(std::string(4096, 'x')), "unexpected character `x` in expression");
}

TEST(Calculator, FormatsNumbers) {
  const std::pair<double, std::string> cases[] = {
      {-0.0, "0"},       {0.0, "0"},        {14.0, "14"},     {-3.0, "-3"},
      {1e15, "1000000000000000"},           {123456.5, "123456.5"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1e21, "1" + std::string(21, '0')},
      {-2.5e-3, "-0.0025"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(calculator::format(value), text) << value;
}

// "ok: <text>", "failed: <text>" or "error: <message>".
std::string call(json args) {
  Calculator tool;
  asio::io_context io;
  core::ToolContext ctx;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    auto calling = tool.call(std::move(args), ctx, async::CancellationToken());
    core::ToolResult r = co_await std::move(calling);
    if (!r) {
      out = "error: " + r.error().message();
      co_return;
    }
    EXPECT_EQ(r->is_failure(), r->failure_reason == std::get<core::ToolBody::Inline>(r->body.value).text);
    out = (r->is_failure() ? "failed: " : "ok: ") + std::get<core::ToolBody::Inline>(r->body.value).text;
  });
  io.run();
  return out.value_or("unfinished");
}

TEST(Calculator, CallReadsTheExpressionUnchanged) {
  EXPECT_EQ(call(json{{"expression", " 2 * (3 + 4) "}}), "ok: 14");
  EXPECT_EQ(call(json{{"expression", "1/0"}}), "failed: division by zero");
  EXPECT_EQ(call(json{{"expression", ""}}), "failed: the expression is empty");
  EXPECT_EQ(call(json::object()), "error: invalid arguments for `Calculator`: missing required string `expression`");
  EXPECT_EQ(call(json{{"expression", 5}}), "error: invalid arguments for `Calculator`: missing required string `expression`");

  Calculator tool;
  EXPECT_EQ(tool.gate_subject(json{{"expression", "1"}}), core::GateSubject{core::GateSubject::Nothing{}});
  EXPECT_EQ(tool.input_schema().dump(),
            R"({"properties":{"expression":{"description":"The arithmetic expression to evaluate, e.g. `2 * (3 + 4)`. )"
            R"(Maximum 4,096 UTF-8 bytes.","type":"string"}},"required":["expression"],"type":"object"})");
  EXPECT_FALSE(registry::is_pending("Calculator"));
  EXPECT_NE(ToolRegistry::with_defaults(EgressPolicy()).find("Calculator"), nullptr);
}

}  // namespace
}  // namespace corvane::tools::calculator_test
