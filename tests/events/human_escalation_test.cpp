// Escalations and rulings: written forms, read forms and refusals.
#include <string>

#include <gtest/gtest.h>

#include "events/human_escalation.h"
#include "events/wire_check.h"

namespace corvane::events::human_escalation_test {

using wire_check::golden;
using wire_check::run_golden;
using wire_check::run_reads;
using HE = HumanEscalation;

Ruling operator_ruling() {
  return Ruling{12, std::nullopt, RulerProvenance{RulerProvenance::Operator{}},
                RulingResolution{RulingResolution::Adjudication{AdjudicationDecision::Proceed}}, "looks safe",
                1700000000000000};
}

TEST(HumanEscalation, GoldenForms) {
  const Ruling agent_ruling{-1, 13, RulerProvenance{RulerProvenance::Agent{"lead-1", AgentRole::Leader}},
                            RulingResolution{RulingResolution::Adjudication{AdjudicationDecision::Abort}}, "",
                            -1700000000000000};
  run_golden({
      golden(HE{HE::CannotVerify{"no test runner", std::nullopt}},
             R"({"CannotVerify":{"reason":"no test runner","missing_input":null}})"),
      golden(HE{HE::CannotVerify{"r", ArtifactRef{ArtifactRef::Path{"build/log.txt"}}}},
             R"({"CannotVerify":{"reason":"r","missing_input":{"Path":"build/log.txt"}}})"),
      golden(HE{HE::AgentEscalation{"which schema?"}}, R"({"AgentEscalation":{"summary":"which schema?"}})"),
      golden(HE{HE::GatedAction{"Bash", "deletes files", std::nullopt, std::nullopt}},
             R"({"GatedAction":{"tool":"Bash","summary":"deletes files","basis_fingerprint":null,"action":null}})"),
      golden(HE{HE::GatedAction{"Bash", "s", "fp:1", "rm -rf build"}},
             R"({"GatedAction":{"tool":"Bash","summary":"s","basis_fingerprint":"fp:1","action":"rm -rf build"}})"),
      golden(HE{HE::ReservedAction{"Bash", "push", ApprovalFloor::Operator, std::nullopt}},
             R"({"ReservedAction":{"tool":"Bash","reason":"push","floor":"Operator","action":null}})"),
      golden(HE{HE::ReservedAction{"Write", "r", ApprovalFloor::Leader, "write x"}},
             R"({"ReservedAction":{"tool":"Write","reason":"r","floor":"Leader","action":"write x"}})"),
      golden(operator_ruling(),
             R"({"escalation_seq":12,"pending_tool_use_seq":null,"ruler":"Operator",)"
             R"("resolution":{"Adjudication":"Proceed"},"rationale":"looks safe","decided_at_epoch_micros":1700000000000000})"),
      golden(agent_ruling,
             R"({"escalation_seq":-1,"pending_tool_use_seq":13,"ruler":{"Agent":{"handle":"lead-1","role":"Leader"}},)"
             R"("resolution":{"Adjudication":"Abort"},"rationale":"","decided_at_epoch_micros":-1700000000000000})"),
      golden(RulerProvenance{RulerProvenance::Corvane{}}, R"("Corvane")"),
  });
}

TEST(HumanEscalation, ReadFormsOfTheBodies) {
  const HE gated{HE::GatedAction{"t", "s", std::nullopt, std::nullopt}};
  wire_check::expect_reads_as(R"({"GatedAction":{"summary":"s","tool":"t"}})", gated);
  wire_check::expect_reads_as(R"({"GatedAction":["t","s"]})", gated);
  wire_check::expect_reads_as(R"({"GatedAction":["t","s",null]})", gated);
  wire_check::expect_reads_as(R"({"GatedAction":["t","s","fp"]})", HE{HE::GatedAction{"t", "s", "fp", std::nullopt}});
  wire_check::expect_reads_as(R"({"AgentEscalation":["s"]})", HE{HE::AgentEscalation{"s"}});
  wire_check::expect_reads_as(R"({"CannotVerify":{"reason":"r"}})", HE{HE::CannotVerify{"r", std::nullopt}});
  wire_check::expect_reads_as(R"({"CannotVerify":["r",null]})", HE{HE::CannotVerify{"r", std::nullopt}});
  const HE reserved{HE::ReservedAction{"t", "r", ApprovalFloor::Operator, std::nullopt}};
  wire_check::expect_reads_as(R"({"ReservedAction":["t","r","Operator"]})", reserved);
  wire_check::expect_reads_as(R"({"ReservedAction":{"tool":"t","reason":"r","floor":{"Operator":null}}})", reserved);
  run_reads<HE>({
      {R"("AgentEscalation")", "invalid type: unit variant, expected struct variant at line 1 column 17"},
      {R"({"AgentEscalation":{}})", "missing field `summary` at line 1 column 21"},
      {R"({"GatedAction":["t"]})",
       "invalid length 1, expected struct variant HumanEscalation::GatedAction with 4 elements at line 1 column 20"},
      {R"({"GatedAction":{"summary":"s"}})", "missing field `tool` at line 1 column 30"},
      {R"({"GatedAction":{"tool":"t","summary":"s","action":null,"action":"x"}})",
       "duplicate field `action` at line 1 column 63"},
      {R"({"GatedAction":{"tool":"t","summary":"s"},"x":1})", "expected value at line 1 column 41"},
      {R"({"CannotVerify":["r"]})",
       "invalid length 1, expected struct variant HumanEscalation::CannotVerify with 2 elements at line 1 column 21"},
      {R"({"CannotVerify":{"reason":"r","missing_input":"Path"}})",
       "invalid type: unit variant, expected newtype variant at line 1 column 53"},
      {R"({"CannotVerify":{"reason":"r","missing_input":{"Url":"x"}}})",
       "unknown variant `Url`, expected `Offload` or `Path` at line 1 column 52"},
      {R"({"ReservedAction":["t","r"]})",
       "invalid length 2, expected struct variant HumanEscalation::ReservedAction with 4 elements at line 1 column 27"},
      {R"({"ReservedAction":{"tool":"t","reason":"r"}})", "missing field `floor` at line 1 column 43"},
      {R"({"ReservedAction":{"tool":"t","reason":"r","floor":"leader"}})",
       "unknown variant `leader`, expected one of `Leader`, `Orchestrator`, `Operator` at line 1 column 59"},
      {R"({"gatedAction":{"tool":"t","summary":"s"}})",
       "unknown variant `gatedAction`, expected one of `CannotVerify`, `AgentEscalation`, `GatedAction`, "
       "`ReservedAction` at line 1 column 14"},
      {R"({"AgentEscalation":{"summary":5}})", "invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"({"AgentEscalation":"s"})",
       "invalid type: string \"s\", expected struct variant HumanEscalation::AgentEscalation at line 1 column 22"},
  });
}

TEST(HumanEscalation, RulingReadForms) {
  const std::string tail = R"("ruler":"Operator","resolution":{"Adjudication":"Proceed"},"rationale":"looks safe",)"
                           R"("decided_at_epoch_micros":1700000000000000})";
  wire_check::expect_reads_as(R"({"escalation_seq":12,)" + tail, operator_ruling());
  wire_check::expect_reads_as(R"({"pending_tool_use_seq":null,"escalation_seq":12,)" + tail, operator_ruling());
  wire_check::expect_reads_as(
      R"([12,null,{"Operator":null},{"Adjudication":{"Proceed":null}},"looks safe",1700000000000000])", operator_ruling());
  Ruling by_agent = operator_ruling();
  by_agent.ruler = RulerProvenance{RulerProvenance::Agent{"h", AgentRole::Worker}};
  wire_check::expect_reads_as(
      R"([12,null,{"Agent":["h","Worker"]},{"Adjudication":"Proceed"},"looks safe",1700000000000000])", by_agent);
  run_reads<Ruling>({
      // The defaulted second field is passed over, so the first missing one is the ruler.
      {"[5]", "invalid length 2, expected struct Ruling with 6 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Ruling with 6 elements at line 1 column 2"},
      {R"([5,null,"Operator",{"Adjudication":"Abort"},"r"])",
       "invalid length 5, expected struct Ruling with 6 elements at line 1 column 48"},
      {R"({"escalation_seq":5.0})", "invalid type: floating point `5.0`, expected i64 at line 1 column 21"},
      {R"({"decided_at_epoch_micros":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46"},
      {R"({"escalation_seq":1,"rationale":"r","decided_at_epoch_micros":1})", "missing field `ruler` at line 1 column 64"},
      {R"({"ruler":"Agent"})", "invalid type: unit variant, expected struct variant at line 1 column 17"},
      {R"({"ruler":{"Agent":{"handle":"h"}}})", "missing field `role` at line 1 column 32"},
      {R"({"ruler":"operator"})",
       "unknown variant `operator`, expected one of `Operator`, `Agent`, `Corvane` at line 1 column 19"},
      {R"({"resolution":"Proceed"})", "unknown variant `Proceed`, expected `Adjudication` at line 1 column 23"},
      {R"({"resolution":{"Proceed":null}})", "unknown variant `Proceed`, expected `Adjudication` at line 1 column 24"},
      {R"({"resolution":"Adjudication"})", "invalid type: unit variant, expected newtype variant at line 1 column 29"},
      {R"({"resolution":{"Adjudication":"Maybe"}})",
       "unknown variant `Maybe`, expected `Proceed` or `Abort` at line 1 column 37"},
  });
  wire_check::expect_reads_as(R"({"Corvane":null})", RulerProvenance{RulerProvenance::Corvane{}});
  wire_check::expect_reads_as(R"("Operator")", RulerProvenance{RulerProvenance::Operator{}});
}

}  // namespace corvane::events::human_escalation_test
