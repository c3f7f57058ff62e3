// The small helpers tools share: the required-string reader, the failed output and the note on withheld
// paths.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/read_gate.h"
#include "tools/tool_args.h"
#include "tools/tool_output.h"

namespace corvane::tools::tool_helpers_test {

using nlohmann::json;

TEST(ToolArgs, RequireStrTakesAnyStringAndRefusesTheRest) {
  struct Case {
    json args;
    std::string expected;
  };
  const std::string refused = "error: invalid arguments for `Calculator`: missing required string `expression`";
  const Case cases[] = {
      {json{{"expression", "1+2"}}, "ok: 1+2"},
      {json{{"expression", ""}}, "ok: "},
      {json{{"expression", "  spaced  "}}, "ok:   spaced  "},
      {json{{"expression", 5}}, refused},
      {json{{"expression", nullptr}}, refused},
      {json{{"other", "x"}}, refused},
      {json::array({"expression"}), refused},
      {json("expression"), refused},
  };
  for (const auto& c : cases) {
    auto r = tool_args::require_str(c.args, "expression", "Calculator");
    EXPECT_EQ(r ? "ok: " + std::string(*r) : "error: " + r.error().message(), c.expected) << c.args.dump();
  }
}

TEST(ToolOutputHelpers, AFailedOutputCarriesOnlyItsMessage) {
  for (const auto& out : {tool_output::error_from_message("no such file"), tool_output::error_from_str("no such file")}) {
    EXPECT_EQ(out, core::ToolOutput::failed("no such file"));
    EXPECT_EQ(std::get<core::ToolBody::Inline>(out.body.value).text, "no such file");
    EXPECT_EQ(out.failure_reason, "no such file");
    core::ToolOutput bare = out;
    bare.body = {};
    bare.failure_reason.reset();
    EXPECT_EQ(bare, core::ToolOutput{});
  }
}

TEST(ReadGate, WithheldPathsNote) {
  struct Case {
    std::uint64_t denied;
    std::uint64_t needs_approval;
    std::string note;
  };
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, "\n\n(1 path was withheld by an operator rule and not read.)"},
      {0, 1, "\n\n(1 path needs approval to read and was withheld; read it directly to request approval.)"},
      {0, 3, "\n\n(3 paths need approval to read and were withheld; read one directly to request approval.)"},
      {2, 1,
       "\n\n(2 paths were withheld by an operator rule and not read.)"
       "\n\n(1 path needs approval to read and was withheld; read it directly to request approval.)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_gate::withheld_paths_note(c.denied, c.needs_approval), c.note);
}

}  // namespace corvane::tools::tool_helpers_test
