// Workflow payloads: exact texts, the defaulted phase kind, generic phases written with sorted keys,
// design sources and the content hash refusals.
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/payload_check.h"

namespace corvane::events::payloads_workflow_test {

using payload_check::counting_digest;
using payload_check::Golden;
using payload_check::kCountingHex;

const std::string WH = std::string(kCountingHex);

TEST(WorkflowPayloads, GoldenTexts) {
  nlohmann::json phases = nlohmann::json::object();
  phases["phases"] = nlohmann::json::array({nlohmann::json{{"name", "plan"}, {"kind", "planning"}}});
  phases["id"] = "wf-1";
  payload_check::run_golden({
      Golden{{payload::WorkflowComposed{"wf-1", 4294967295u, phases}}, "workflow.composed",
             R"({"WorkflowComposed":{"workflow_id":"wf-1","revision":4294967295,"phases":{"id":"wf-1","phases":[{"kind":"planning","name":"plan"}]}}})"},
      Golden{{payload::WorkflowComposed{"wf-1", 0, nullptr}}, "workflow.composed",
             R"({"WorkflowComposed":{"workflow_id":"wf-1","revision":0,"phases":null}})"},
      Golden{{payload::WorkflowWorkspaceBound{"wf-1", std::nullopt}}, "workflow.workspace.bound",
             R"({"WorkflowWorkspaceBound":{"workflow_id":"wf-1","isolated":null}})"},
      Golden{{payload::WorkflowWorkspaceBound{"wf-1", IsolatedWorkflowWorkspace{"/w/t", "wf/1", "main", "abc"}}},
             "workflow.workspace.bound",
             R"({"WorkflowWorkspaceBound":{"workflow_id":"wf-1","isolated":{"worktree_dir":"/w/t","branch":"wf/1","target_branch":"main","base_commit":"abc"}}})"},
      Golden{{payload::WorkflowReviewed{"wf-1", 2, ReviewVerdict{ReviewVerdict::Rejected{{"gap", "risk"}}}}},
             "workflow.reviewed",
             R"({"WorkflowReviewed":{"workflow_id":"wf-1","revision":2,"verdict":{"verdict":"rejected","findings":["gap","risk"]}}})"},
      Golden{{payload::WorkflowReviewed{"wf-1", 0, ReviewVerdict{ReviewVerdict::Approved{}}}}, "workflow.reviewed",
             R"({"WorkflowReviewed":{"workflow_id":"wf-1","revision":0,"verdict":{"verdict":"approved"}}})"},
      Golden{{payload::WorkflowPhaseEntered{"wf-1", "plan", "planning"}}, "workflow.phase.entered",
             R"({"WorkflowPhaseEntered":{"workflow_id":"wf-1","phase":"plan","kind":"planning"}})"},
      Golden{{payload::WorkflowPhaseEntered{"wf-1", "plan", ""}}, "workflow.phase.entered",
             R"({"WorkflowPhaseEntered":{"workflow_id":"wf-1","phase":"plan","kind":""}})"},
      Golden{{payload::WorkflowPhaseCompleted{"wf-1", "plan", PhaseOutcome{PhaseOutcome::Completed{}}}},
             "workflow.phase.completed",
             R"({"WorkflowPhaseCompleted":{"workflow_id":"wf-1","phase":"plan","outcome":"Completed"}})"},
      Golden{{payload::WorkflowPhaseCompleted{"wf-1", "plan", PhaseOutcome{PhaseOutcome::Skipped{"not needed"}}}},
             "workflow.phase.completed",
             R"({"WorkflowPhaseCompleted":{"workflow_id":"wf-1","phase":"plan","outcome":{"Skipped":{"reason":"not needed"}}}})"},
      Golden{{payload::WorkflowPhaseApproved{"wf-1", "plan"}}, "workflow.phase.approved",
             R"({"WorkflowPhaseApproved":{"workflow_id":"wf-1","phase":"plan"}})"},
      Golden{{payload::WorkflowPhaseReturned{"wf-1", "plan", "redo \\ the\ttable"}}, "workflow.phase.returned",
             R"({"WorkflowPhaseReturned":{"workflow_id":"wf-1","phase":"plan","reason":"redo \\ the\ttable"}})"},
      Golden{{payload::ArtifactCommitted{"wf-1", "design", {"a.md", "b/c.md"}, counting_digest(), DesignSource{"s-9", 41}}},
             "workflow.artifact.committed",
             R"({"ArtifactCommitted":{"workflow_id":"wf-1","kind":"design","paths":["a.md","b/c.md"],"content_hash":")" + WH +
                 R"(","design_source":{"designer":"s-9","design_seq":41}}})"},
      Golden{{payload::ArtifactCommitted{"wf-1", "notes", {}, counting_digest(), std::nullopt}},
             "workflow.artifact.committed",
             R"({"ArtifactCommitted":{"workflow_id":"wf-1","kind":"notes","paths":[],"content_hash":")" + WH +
                 R"(","design_source":null}})"},
      Golden{{payload::WorkflowEnded{"wf-1", WorkflowEndState{WorkflowEndState::Completed{}}}}, "workflow.ended",
             R"({"WorkflowEnded":{"workflow_id":"wf-1","state":"Completed"}})"},
      Golden{{payload::WorkflowEnded{"wf-1", WorkflowEndState{WorkflowEndState::Cancelled{"build"}}}}, "workflow.ended",
             R"({"WorkflowEnded":{"workflow_id":"wf-1","state":{"Cancelled":{"phase":"build"}}}})"},
  });
}

TEST(WorkflowPhaseEnteredKind, MissingKindReadsEmptyAndIsWrittenBack) {
  payload::WorkflowPhaseEntered empty{"w", "p", ""};
  payload_check::expect_reads_as(R"({"WorkflowPhaseEntered":{"workflow_id":"w","phase":"p"}})", {empty});
  payload_check::expect_reads_as(R"({"WorkflowPhaseEntered":["w","p"]})", {empty});
  EXPECT_EQ(*EventPayload{empty}.to_json(), R"({"WorkflowPhaseEntered":{"workflow_id":"w","phase":"p","kind":""}})");
  payload_check::run_reads({
      {R"({"WorkflowPhaseEntered":["w"]})", "invalid length 1, expected struct variant EventPayload::WorkflowPhaseEntered with 3 elements at line 1 column 29"},
      {R"({"WorkflowPhaseEntered":{"workflow_id":"w","kind":"k"}})", "missing field `phase` at line 1 column 54"},
  });
}

TEST(WorkflowPayloads, ReadForms) {
  payload::ArtifactCommitted plain{"w", "k", {"p"}, counting_digest(), std::nullopt};
  payload_check::expect_reads_as(R"({"ArtifactCommitted":["w","k",["p"],")" + WH + R"(",null]})", {plain});
  std::string upper = WH;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  payload_check::expect_reads_as(
      R"({"ArtifactCommitted":{"design_source":null,"content_hash":")" + upper + R"(","paths":["p"],"kind":"k","workflow_id":"w"}})",
      {plain});
  // The definition is kept whatever its shape; only its nesting is bounded.
  payload_check::expect_reads_as(R"({"WorkflowComposed":{"workflow_id":"w","revision":1,"phases":[]}})",
                                 {payload::WorkflowComposed{"w", 1, nlohmann::json::array()}});
  std::string g_at_10 = WH;
  g_at_10[10] = 'g';
  std::string deep(140, '[');
  deep += std::string(140, ']');
  payload_check::run_reads({
      {R"({"ArtifactCommitted":["w","k",["p"],")" + WH + R"("]})", "invalid length 4, expected struct variant EventPayload::ArtifactCommitted with 5 elements at line 1 column 103"},
      {R"({"ArtifactCommitted":["w","k",null,")" + WH + R"(",null]})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"ArtifactCommitted":["w","k",[],")" + WH.substr(1) + R"(",null]})", "Odd number of digits at line 1 column 98"},
      {R"({"ArtifactCommitted":["w","k",[],")" + WH.substr(2) + R"(",null]})", "Invalid string length at line 1 column 97"},
      {R"({"ArtifactCommitted":["w","k",[],")" + WH + R"(00",null]})", "Invalid string length at line 1 column 101"},
      {R"({"ArtifactCommitted":["w","k",[],")" + g_at_10 + R"(",null]})", "Invalid character 'g' at position 10 at line 1 column 99"},
      {R"({"ArtifactCommitted":["w","k",[],")" + WH + R"(",{"designer":"s"}]})", "missing field `design_seq` at line 1 column 116"},
      {R"({"WorkflowComposed":{"workflow_id":"w","revision":4294967296,"phases":1}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      {R"({"WorkflowComposed":{"workflow_id":"w","revision":1.0,"phases":1}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 53"},
      {R"({"WorkflowComposed":{"workflow_id":"w","revision":1}})", "missing field `phases` at line 1 column 52"},
      {R"({"WorkflowComposed":{"workflow_id":"w","revision":1,"phases":)" + deep + "}}", "recursion limit exceeded at line 1 column 187"},
      {R"({"WorkflowReviewed":{"workflow_id":"w","revision":1,"verdict":null}})", "invalid type: null, expected internally tagged enum ReviewVerdict at line 1 column 66"},
      {R"({"WorkflowPhaseCompleted":{"workflow_id":"w","phase":"p","outcome":null}})", "expected value at line 1 column 68"},
      {R"({"WorkflowPhaseReturned":{"workflow_id":"w"}})", "missing field `phase` at line 1 column 44"},
      {R"({"WorkflowEnded":{"workflow_id":"w","state":{"Cancelled":{"reason":"x"}}}})", "missing field `phase` at line 1 column 71"},
      {R"({"WorkflowEnded":["w"]})", "invalid length 1, expected struct variant EventPayload::WorkflowEnded with 2 elements at line 1 column 22"},
  });
}

}  // namespace corvane::events::payloads_workflow_test
