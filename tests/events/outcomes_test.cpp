// How runs, tool calls, phases, workflows and reviews end: exact written forms and every accepted read form.
#include <string>

#include <gtest/gtest.h>

#include "events/outcomes.h"
#include "events/wire_check.h"

namespace corvane::events::outcomes_test {

using wire_check::golden;
using wire_check::run_golden;
using wire_check::run_reads;

TEST(Outcomes, GoldenForms) {
  run_golden({
      golden(RunOutcome{RunOutcome::Completed{}}, R"("Completed")"),
      golden(RunOutcome{RunOutcome::Failed{"tests failed"}}, R"({"Failed":{"reason":"tests failed"}})"),
      golden(RunOutcome{RunOutcome::Cancelled{"op-1"}}, R"({"Cancelled":{"by_actor":"op-1"}})"),
      golden(RunOutcome{RunOutcome::Escalated{"needs \"a\" call"}}, R"({"Escalated":{"summary":"needs \"a\" call"}})"),
      golden(ToolStatus{ToolStatus::Ok{}}, R"("Ok")"),
      golden(ToolStatus{ToolStatus::Failed{"exit 1\n"}}, R"({"Failed":{"reason":"exit 1\n"}})"),
      golden(PhaseOutcome{PhaseOutcome::Completed{}}, R"("Completed")"),
      golden(PhaseOutcome{PhaseOutcome::Failed{"r"}}, R"({"Failed":{"reason":"r"}})"),
      golden(PhaseOutcome{PhaseOutcome::Skipped{"r"}}, R"({"Skipped":{"reason":"r"}})"),
      golden(WorkflowEndState{WorkflowEndState::Completed{}}, R"("Completed")"),
      golden(WorkflowEndState{WorkflowEndState::Cancelled{"review"}}, R"({"Cancelled":{"phase":"review"}})"),
      golden(ReviewVerdict{ReviewVerdict::Approved{}}, R"({"verdict":"approved"})"),
      golden(ReviewVerdict{ReviewVerdict::Rejected{}}, R"({"verdict":"rejected","findings":[]})"),
      golden(ReviewVerdict{ReviewVerdict::Rejected{{"no tests", "é \u0001"}}},
             "{\"verdict\":\"rejected\",\"findings\":[\"no tests\",\"é \\u0001\"]}"),
  });
}

TEST(Outcomes, ExternallyTaggedReadForms) {
  using RO = RunOutcome;
  wire_check::expect_reads_as(R"({"Completed":null})", RO{RO::Completed{}});
  wire_check::expect_reads_as(R"( { "Cancelled" : [ "op-1" ] } )", RO{RO::Cancelled{"op-1"}});
  wire_check::expect_reads_as(R"({"Cancelled":{"note":{"deep":[1]},"by_actor":"operator"}})", RO{RO::Cancelled{"operator"}});
  wire_check::expect_reads_as(R"({"Ok":null})", ToolStatus{ToolStatus::Ok{}});
  wire_check::expect_reads_as(R"({"Skipped":["r"]})", PhaseOutcome{PhaseOutcome::Skipped{"r"}});
  wire_check::expect_reads_as(R"({"Completed":null})", WorkflowEndState{WorkflowEndState::Completed{}});
  run_reads<RunOutcome>({
      {R"("Failed")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"("completed")",
       "unknown variant `completed`, expected one of `Completed`, `Failed`, `Cancelled`, `Escalated` at line 1 column 11"},
      {R"({"Completed":{}})", "invalid type: map, expected unit at line 1 column 13"},
      {R"({"Completed":[]})", "invalid type: sequence, expected unit at line 1 column 13"},
      {R"({"Completed":null,"x":1})", "expected value at line 1 column 17"},
      {R"({"Failed":[]})", "invalid length 0, expected struct variant RunOutcome::Failed with 1 element at line 1 column 12"},
      {R"({"Failed":{}})", "missing field `reason` at line 1 column 12"},
      {R"({"Failed":{"reason":"a","reason":"b"}})", "duplicate field `reason` at line 1 column 32"},
      {R"({"Failed":"x"})", "invalid type: string \"x\", expected struct variant RunOutcome::Failed at line 1 column 13"},
      {R"({"Failed":{"reason":null}})", "invalid type: null, expected a string at line 1 column 24"},
      {"{}", "expected value at line 1 column 2"},
      {"42", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {R"({"Escalated":{"summary":"s"})", "EOF while parsing an object at line 1 column 28"},
  });
  run_reads<ToolStatus>({
      {R"({"Ok":1})", "invalid type: integer `1`, expected unit at line 1 column 7"},
      {R"("Failed")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"({"Failed":[]})", "invalid length 0, expected struct variant ToolStatus::Failed with 1 element at line 1 column 12"},
      {R"({"Ok":null,"Failed":{"reason":"x"}})", "expected value at line 1 column 10"},
      {R"("ok")", "unknown variant `ok`, expected `Ok` or `Failed` at line 1 column 4"},
  });
  run_reads<PhaseOutcome>({
      {R"({"Failed":[]})", "invalid length 0, expected struct variant PhaseOutcome::Failed with 1 element at line 1 column 12"},
      {R"({"Skipped":{"phase":"p"}})", "missing field `reason` at line 1 column 24"},
  });
  run_reads<WorkflowEndState>({
      // A cancelled workflow names its phase, not a reason; `reason` is skipped as unknown.
      {R"({"Cancelled":{"reason":"x"}})", "missing field `phase` at line 1 column 27"},
      {R"("Cancelled")", "invalid type: unit variant, expected struct variant at line 1 column 11"},
      {R"("Skipped")", "unknown variant `Skipped`, expected `Completed` or `Cancelled` at line 1 column 9"},
  });
}

TEST(Outcomes, SkippedAndFailedWithTheSameReasonStayApart) {
  PhaseOutcome failed{PhaseOutcome::Failed{"r"}};
  PhaseOutcome skipped{PhaseOutcome::Skipped{"r"}};
  EXPECT_FALSE(failed == skipped);
  EXPECT_NE(json::to_json(failed), json::to_json(skipped));
  wire_check::expect_reads_as(json::to_json(skipped), skipped);
}

// An unknown member `x` holding `depth` nested arrays.
std::string verdict_with_nested_member(int depth) {
  return R"({"verdict":"approved","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ReviewVerdictRead, TagMayStandAnywhere) {
  const ReviewVerdict rejected{ReviewVerdict::Rejected{{"a", "b"}}};
  wire_check::expect_reads_as(R"({"verdict":"rejected","findings":["a","b"]})", rejected);
  wire_check::expect_reads_as(R"({"findings":["a","b"],"verdict":"rejected"})", rejected);
  wire_check::expect_reads_as(R"({"note":1,"findings":["a","b"],"x":{"y":[]},"verdict":"rejected"})", rejected);
  // Members of an approval are dropped whatever they hold.
  wire_check::expect_reads_as(R"({"findings":5,"verdict":"approved","extra":{"a":[1]}})",
                              ReviewVerdict{ReviewVerdict::Approved{}});
  // The positional form: the tag first, then the fields.
  wire_check::expect_reads_as(R"(["rejected",["a","b"]])", rejected);
  wire_check::expect_reads_as(R"(["approved"])", ReviewVerdict{ReviewVerdict::Approved{}});
}

TEST(ReviewVerdictRead, Refusals) {
  run_reads<ReviewVerdict>({
      // The tag is read at once: its own faults are placed where it stands.
      {R"({"verdict":"approved","verdict":"approved"})", "duplicate field `verdict` at line 1 column 31"},
      {R"({"verdict":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 12"},
      {R"({"verdict":null})", "invalid type: null, expected variant identifier at line 1 column 15"},
      {R"({"verdict":"Approved"})", "unknown variant `Approved`, expected `approved` or `rejected` at line 1 column 21"},
      // Faults found once the object has closed are placed after it.
      {R"({"findings":[]})", "missing field `verdict` at line 1 column 15"},
      {R"({"verdict":"rejected"})", "missing field `findings` at line 1 column 22"},
      {R"({"verdict":"rejected","findings":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 37"},
      {R"({"verdict":"rejected","findings":[1]})", "invalid type: integer `1`, expected a string at line 1 column 37"},
      {R"({"findings":[],"verdict":"rejected","findings":[]})", "duplicate field `findings` at line 1 column 50"},
      {R"("approved")", "invalid type: string \"approved\", expected internally tagged enum ReviewVerdict at line 1 column 10"},
      {"null", "invalid type: null, expected internally tagged enum ReviewVerdict at line 1 column 4"},
      {"[]", "missing field `verdict` at line 1 column 2"},
      {R"(["approved",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 14"},
      {R"(["rejected"])", "invalid length 0, expected struct variant ReviewVerdict::Rejected with 1 element at line 1 column 12"},
      {R"(["rejected",[],[]])", "invalid length 2, expected 1 element in sequence at line 1 column 18"},
      {R"({"verdict":"approved","x":[1,}})", "expected value at line 1 column 30"},
      {R"({"verdict":"approved")", "EOF while parsing an object at line 1 column 21"},
  });
}

TEST(ReviewVerdictRead, HeldMembersCountAgainstTheNestingAllowance) {
  // The verdict object takes one level, so 126 more may be open inside a held member, not 127.
  EXPECT_EQ(wire_check::outcome<ReviewVerdict>(verdict_with_nested_member(126)), "ok");
  EXPECT_EQ(wire_check::outcome<ReviewVerdict>(verdict_with_nested_member(127)),
            "recursion limit exceeded at line 1 column 153");
  // A record body skips an unknown member without counting it, however deep.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(wire_check::outcome<RunOutcome>(R"({"Cancelled":{"x":)" + deep + R"(,"by_actor":"a"}})"), "ok");
}

}  // namespace corvane::events::outcomes_test
