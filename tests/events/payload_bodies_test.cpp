// The bodies of the run, session, project and pause, tool and file, turn, escalation and question, bus
// and observer payloads: one golden row per variant through the envelope, then the read forms each body
// accepts and refuses (defaults, left-out keys, array forms, ranges).
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/event_payload.h"

namespace corvane::events::payload_bodies_test {

using EP = EventPayload;

const std::string kRunText = "0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6";
const std::string kChildText = "0190a5c1-2b3c-7d4e-8f90-000000000002";
const std::string kBlob = "blake3-" + std::string(64, 'c');

Uuid uuid_of(const std::string& text) { return *Uuid::parse(text); }

hash::Digest32 counting_digest() {
  hash::Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}
hash::Digest32 filled_digest(std::uint8_t b) {
  hash::Digest32 d{};
  d.fill(b);
  return d;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

BusMessage sample_message() {
  BusMessage m;
  m.audience = {Audience{Audience::Handle{"impl-2"}}, Audience{Audience::User{}}};
  m.body = "ready for review";
  m.expected = Expected{ExpectedKind::Ack, std::nullopt};
  m.references = {ArtifactRef{ArtifactRef::Path{"src/main.cpp"}}};
  m.reply_to = 7;
  m.sender_role = AgentRole::Worker;
  m.sent_at_epoch_micros = 1700000000000000;
  return m;
}
const std::string kMessageText =
    R"({"audience":[{"Handle":"impl-2"},"User"],"body":"ready for review","expected":{"kind":"Ack","detail":null},)"
    R"("references":[{"Path":"src/main.cpp"}],"reply_to":7,"expires_at_epoch_micros":null,"sender_role":"Worker",)"
    R"("sent_at_epoch_micros":1700000000000000})";

UserQuestion sample_question() {
  return UserQuestion{"q1", "Auth method", "Which one?", {QuestionOption{"OAuth", "via the browser"}}, true};
}
const std::string kQuestionText =
    R"({"questionId":"q1","header":"Auth method","prompt":"Which one?",)"
    R"("options":[{"label":"OAuth","description":"via the browser"}],"multiSelect":true})";

struct GoldenRow {
  EventPayload value;
  std::string_view kind;
  std::string text;
};

// Written text exact, read back equal, written again identical, kind as stored beside it.
void check_golden(const std::vector<GoldenRow>& rows) {
  for (const GoldenRow& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.value.kind(), row.kind);
    auto text = row.value.to_json();
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, row.text);
    auto back = EventPayload::from_json(row.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == row.value) << "read back differs";
    EXPECT_EQ(back->to_json().value_or("<refused>"), row.text);
  }
}

std::vector<GoldenRow> golden_rows() {
  using HE = HumanEscalation;
  using PS = PromptSource;
  using PLT = ProjectLifecycleTransition;
  const std::string text_with_escapes = std::string("q\"b\\n\nt\tc") + '\x01' + "d\x7f" + "é/" + '\x1f';
  nlohmann::json args = {{"command", "ls -la"}, {"b", 1}, {"a", {true, nullptr, -2.5}}};
  nlohmann::json details = nlohmann::json::array({{{"type", "reasoning.text"}, {"text", "t"}}, {{"signature", "s"}}});
  return {
      {EP{EP::RunStarted{uuid_of(kRunText)}}, "run.started", R"({"RunStarted":{"run_id":")" + kRunText + R"("}})"},
      {EP{EP::RunFinished{uuid_of(kRunText), RunOutcome{RunOutcome::Completed{}}}}, "run.finished",
       R"({"RunFinished":{"run_id":")" + kRunText + R"(","outcome":"Completed"}})"},
      {EP{EP::RunFinished{uuid_of(kRunText), RunOutcome{RunOutcome::Failed{"tests red"}}}}, "run.finished",
       R"({"RunFinished":{"run_id":")" + kRunText + R"(","outcome":{"Failed":{"reason":"tests red"}}}})"},
      // kind OpenRouter is left out; any other kind is a fourth key.
      {EP{EP::SessionModelBindingChanged{}}, "session.model_binding.changed",
       R"({"SessionModelBindingChanged":{"model":null,"upstream":null,"effort":null}})"},
      {EP{EP::SessionModelBindingChanged{"grok-4", "xai", "high", EndpointKind::XaiPlan}}, "session.model_binding.changed",
       R"({"SessionModelBindingChanged":{"model":"grok-4","upstream":"xai","effort":"high","kind":"xai_plan"}})"},
      {EP{EP::SessionRoleBindingPrepared{"tx-1", "m", "u", std::nullopt}}, "session.role_binding.prepared",
       R"({"SessionRoleBindingPrepared":{"transaction_id":"tx-1","model":"m","upstream":"u","effort":null}})"},
      {EP{EP::SessionContextUsageUpdated{4294967295u}}, "session.context_usage.updated",
       R"({"SessionContextUsageUpdated":{"tokens":4294967295}})"},
      {EP{EP::SessionPermissionModeSet{"s1", PermissionMode::RulesOnly, true, "desktop"}}, "session.permission_mode.set",
       R"({"SessionPermissionModeSet":{"session":"s1","mode":"rules_only","subtree":true,"origin":"desktop"}})"},
      {EP{EP::SessionPermissionModeSet{"s1", std::nullopt, false, "desktop"}}, "session.permission_mode.set",
       R"({"SessionPermissionModeSet":{"session":"s1","mode":null,"subtree":false,"origin":"desktop"}})"},
      {EP{EP::SessionTitleSet{"s1", std::nullopt}}, "session.title.set",
       R"({"SessionTitleSet":{"session":"s1","title":null}})"},
      {EP{EP::SessionArchived{"s1", true}}, "session.archived", R"({"SessionArchived":{"session":"s1","archived":true}})"},
      {EP{EP::Compaction{{7, 3, 7}, "handoff", std::nullopt, ""}}, "compaction",
       R"({"Compaction":{"evicted_from_frame_seqs":[7,3,7],"frame_handoff_text":"handoff","prev_frame_seq":null,"frame_head":""}})"},
      {EP{EP::Compaction{{}, "", 41, "head"}}, "compaction",
       R"({"Compaction":{"evicted_from_frame_seqs":[],"frame_handoff_text":"","prev_frame_seq":41,"frame_head":"head"}})"},
      // Object members of args come out in ascending key order.
      {EP{EP::ToolUseAppended{"Bash", "call_1", args}}, "tool.use.appended",
       R"({"ToolUseAppended":{"tool":"Bash","call_id":"call_1","args":{"a":[true,null,-2.5],"b":1,"command":"ls -la"}}})"},
      {EP{EP::ToolUseAppended{"Read", "c", nullptr}}, "tool.use.appended",
       R"({"ToolUseAppended":{"tool":"Read","call_id":"c","args":null}})"},
      {EP{EP::ToolResultAppended{5, "ok\n", ToolStatus{ToolStatus::Ok{}}}}, "tool.result.appended",
       R"({"ToolResultAppended":{"caused_by":5,"result_inline":"ok\n","status":"Ok"}})"},
      {EP{EP::ToolResultOffloaded{-1, OffloadRef{kBlob, 70000, "head"}, ToolStatus{ToolStatus::Failed{"exit 1"}}, ""}},
       "tool.result.offloaded",
       R"({"ToolResultOffloaded":{"caused_by":-1,"offload":{"offload_ref":")" + kBlob +
           R"(","size_bytes":70000,"preview":"head"},"status":{"Failed":{"reason":"exit 1"}},"result_inline_head":""}})"},
      {EP{EP::FileChanged{"src/a.rs", counting_digest(), filled_digest(0xab), FileChangeKind::Modified}}, "file.changed",
       R"({"FileChanged":{"path":"src/a.rs","prev_hash":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
       R"("next_hash":")" + repeated("ab", 32) + R"(","kind":"Modified"}})"},
      {EP{EP::EscalationParked{HE{HE::AgentEscalation{"which schema?"}}, 1700000000000000, std::nullopt}}, "escalation.parked",
       R"({"EscalationParked":{"reason":{"AgentEscalation":{"summary":"which schema?"}},"parked_at_epoch_micros":1700000000000000,)"
       R"("pending_tool_use_seq":null}})"},
      {EP{EP::AwaitingHumanEntered{HE{HE::GatedAction{"Bash", "deletes", "fp", std::nullopt}}, -17}}, "awaiting_human.entered",
       R"({"AwaitingHumanEntered":{"reason":{"GatedAction":{"tool":"Bash","summary":"deletes","basis_fingerprint":"fp",)"
       R"("action":null}},"frozen_at_epoch_micros":-17}})"},
      {EP{EP::RulingApplied{Ruling{12, 13, RulerProvenance{RulerProvenance::Agent{"lead-1", AgentRole::Leader}},
                                   RulingResolution{RulingResolution::Adjudication{AdjudicationDecision::Abort}}, "no", 99}}},
       "ruling.applied",
       R"({"RulingApplied":{"ruling":{"escalation_seq":12,"pending_tool_use_seq":13,"ruler":{"Agent":{"handle":"lead-1",)"
       R"("role":"Leader"}},"resolution":{"Adjudication":"Abort"},"rationale":"no","decided_at_epoch_micros":99}}})"},
      {EP{EP::Spawn{uuid_of(kChildText), ChildRole::Observer, "agent_loop"}}, "spawn",
       R"({"Spawn":{"child_task_id":")" + kChildText + R"(","child_role":"Observer","spawn_method":"agent_loop"}})"},
      {EP{EP::PromptReceived{PS{PS::Operator{"desktop"}}, "hi", {}, std::nullopt}}, "prompt.received",
       R"({"PromptReceived":{"source":{"Operator":{"channel":"desktop"}},"body":"hi","client_refs":[],"sent_at_epoch_micros":null}})"},
      {EP{EP::PromptReceived{PS{PS::Corvane{WakeReason::Mail, CompactString("lead-1")}}, "", {"r1", "r2"}, -5}}, "prompt.received",
       R"({"PromptReceived":{"source":{"Corvane":{"reason":"Mail","accountable_agent":"lead-1"}},"body":"",)"
       R"("client_refs":["r1","r2"],"sent_at_epoch_micros":-5}})"},
      {EP{EP::AssistantThinkingAppended{"hmm", true}}, "assistant.thinking.appended",
       R"({"AssistantThinkingAppended":{"content":"hmm","headline":true}})"},
      {EP{EP::AssistantTextAppended{text_with_escapes}}, "assistant.text.appended",
       std::string(R"({"AssistantTextAppended":{"content":"q\"b\\n\nt\tc\u0001d)") + "\x7f" + R"(é/\u001f"}})"},
      {EP{EP::AgentMessage{sample_message()}}, "bus.agent_message", R"({"AgentMessage":)" + kMessageText + "}"},
      {EP{EP::OutboundSend{sample_message()}}, "bus.outbound_send", R"({"OutboundSend":)" + kMessageText + "}"},
      {EP{EP::Ack{sample_message()}}, "bus.ack", R"({"Ack":)" + kMessageText + "}"},
      {EP{EP::FileFreed{"docs/notes.txt"}}, "file.freed", R"({"FileFreed":{"path":"docs/notes.txt"}})"},
      {EP{EP::ContextInjected{41, "note"}}, "context.injected", R"({"ContextInjected":{"caused_by":41,"text":"note"}})"},
      {EP{EP::TodoWritten{}}, "todo.written", R"({"TodoWritten":{"items":[]}})"},
      {EP{EP::TodoWritten{{TodoItem{"Run tests", TodoStatus::InProgress, "Running tests"}}}}, "todo.written",
       R"({"TodoWritten":{"items":[{"content":"Run tests","status":"InProgress","active_form":"Running tests"}]}})"},
      // correction_of is left out when absent and is the fifth key otherwise.
      {EP{EP::ObserverVerdict{"task-1", "impl-2", ObserverVerdictKind::ApproachChurn, "loops", std::nullopt}}, "observer.verdict",
       R"({"ObserverVerdict":{"task":"task-1","target":"impl-2","kind":"ApproachChurn","reason":"loops"}})"},
      {EP{EP::ObserverVerdict{"task-1", "impl-2", ObserverVerdictKind::RuleViolation, "r", 41}}, "observer.verdict",
       R"({"ObserverVerdict":{"task":"task-1","target":"impl-2","kind":"RuleViolation","reason":"r","correction_of":41}})"},
      {EP{EP::ObserverNudgeDelivered{"impl-2", {}}}, "observer.nudge.delivered",
       R"({"ObserverNudgeDelivered":{"target":"impl-2","origin_seqs":[]}})"},
      {EP{EP::ObserverNudgeDelivered{"impl-2", {3, -1}}}, "observer.nudge.delivered",
       R"({"ObserverNudgeDelivered":{"target":"impl-2","origin_seqs":[3,-1]}})"},
      {EP{EP::SessionScope{}}, "session.scope", R"({"SessionScope":{"project_id":null,"agent_type":null,"workflow":null}})"},
      {EP{EP::SessionScope{uuid_of(kRunText), AgentType::UiDesigner, CompactString("wf-1")}}, "session.scope",
       R"({"SessionScope":{"project_id":")" + kRunText + R"(","agent_type":"UiDesigner","workflow":"wf-1"}})"},
      // An empty tool list is a list, not absence.
      {EP{EP::CustomSubagentIdentity{"reviewer", "You review.", std::vector<std::string>{}}}, "custom_subagent.identity",
       R"({"CustomSubagentIdentity":{"name":"reviewer","system_prompt":"You review.","tools":[]}})"},
      {EP{EP::CustomSubagentIdentity{"reviewer", "", std::nullopt}}, "custom_subagent.identity",
       R"({"CustomSubagentIdentity":{"name":"reviewer","system_prompt":"","tools":null}})"},
      {EP{EP::AssistantInterrupted{"stopped by the operator"}}, "assistant.interrupted",
       R"({"AssistantInterrupted":{"reason":"stopped by the operator"}})"},
      {EP{EP::TurnFailed{"auth failed", TurnFailureKind::Auth, std::nullopt}}, "turn.failed",
       R"({"TurnFailed":{"reason":"auth failed","kind":"Auth","plan_provider":null}})"},
      {EP{EP::TurnFailed{"slow down", TurnFailureKind::PlanRateLimited, PlanProviderKind::Kimi}}, "turn.failed",
       R"({"TurnFailed":{"reason":"slow down","kind":"PlanRateLimited","plan_provider":"kimi"}})"},
      {EP{EP::UserQuestionPosed{{sample_question()}, 5}}, "user_question.posed",
       R"({"UserQuestionPosed":{"questions":[)" + kQuestionText + R"(],"posed_at_epoch_micros":5}})"},
      {EP{EP::UserQuestionPosed{{}, 0}}, "user_question.posed",
       R"({"UserQuestionPosed":{"questions":[],"posed_at_epoch_micros":0}})"},
      // source is left out when absent, and comes first when present.
      {EP{EP::UserAnswerReceived{std::nullopt, {UserAnswer{"q1", {"OAuth"}, std::nullopt}}, 6}}, "user_question.answered",
       R"({"UserAnswerReceived":{"answers":[{"questionId":"q1","selected":["OAuth"],"freeText":null}],"answered_at_epoch_micros":6}})"},
      {EP{EP::UserAnswerReceived{PS{PS::Operator{"desktop"}}, {}, 6}}, "user_question.answered",
       R"({"UserAnswerReceived":{"source":{"Operator":{"channel":"desktop"}},"answers":[],"answered_at_epoch_micros":6}})"},
      {EP{EP::AssistantReasoningDetails{details}}, "assistant.reasoning_details",
       R"({"AssistantReasoningDetails":{"details":[{"text":"t","type":"reasoning.text"},{"signature":"s"}]}})"},
      {EP{EP::AssistantReasoningDetails{nullptr}}, "assistant.reasoning_details",
       R"({"AssistantReasoningDetails":{"details":null}})"},
      {EP{EP::ProjectLifecycleChanged{PLT{PLT::Created{"Demo", "/home/me/demo"}}}}, "project.lifecycle.changed",
       R"({"ProjectLifecycleChanged":{"transition":{"Created":{"name":"Demo","path":"/home/me/demo"}}}})"},
      {EP{EP::ProjectLifecycleChanged{PLT{PLT::Archived{}}}}, "project.lifecycle.changed",
       R"({"ProjectLifecycleChanged":{"transition":"Archived"}})"},
      {EP{EP::ProjectFileRestored{"4b825dc6", {}, true}}, "project.file.restored",
       R"({"ProjectFileRestored":{"tree":"4b825dc6","paths":[],"whole":true}})"},
      {EP{EP::ProjectFileRestored{"4b825dc6", {"a.txt", "dir/b.txt"}, false}}, "project.file.restored",
       R"({"ProjectFileRestored":{"tree":"4b825dc6","paths":["a.txt","dir/b.txt"],"whole":false}})"},
      // session is left out when absent (three keys); present, it is the third of four.
      {EP{EP::PauseDecision{std::nullopt, CompactString("wf-1"), std::nullopt, true}}, "pause.decision",
       R"({"PauseDecision":{"project":null,"workflow":"wf-1","paused":true}})"},
      {EP{EP::PauseDecision{uuid_of(kRunText), std::nullopt, CompactString("impl-2"), false}}, "pause.decision",
       R"({"PauseDecision":{"project":")" + kRunText + R"(","workflow":null,"session":"impl-2","paused":false}})"},
      {EP{EP::PauseParkedSessions{}}, "pause.parked_sessions", R"({"PauseParkedSessions":{"handles":[]}})"},
      {EP{EP::PauseParkedSessions{{"impl-2", "lead-1"}}}, "pause.parked_sessions",
       R"({"PauseParkedSessions":{"handles":["impl-2","lead-1"]}})"},
      {EP{EP::PermissionPostureChanged{PermissionMode::AcceptAll, "safety-degrade"}}, "permission.posture.changed",
       R"({"PermissionPostureChanged":{"mode":"accept_all","origin":"safety-degrade"}})"},
  };
}

TEST(PayloadBodies, GoldenRows) { check_golden(golden_rows()); }

TEST(PayloadBodies, GoldenTableCoversEveryVariantOfTheseGroups) {
  const std::set<std::string_view> expected = {
      "RunStarted", "RunFinished", "Spawn", "SessionScope", "CustomSubagentIdentity", "SessionModelBindingChanged",
      "SessionRoleBindingPrepared", "SessionContextUsageUpdated", "SessionPermissionModeSet", "SessionTitleSet",
      "SessionArchived", "PermissionPostureChanged", "PauseDecision", "PauseParkedSessions", "ProjectLifecycleChanged",
      "ObserverVerdict", "ObserverNudgeDelivered", "PromptReceived", "ToolUseAppended", "ToolResultAppended",
      "ToolResultOffloaded", "FileChanged", "FileFreed", "ProjectFileRestored", "ContextInjected", "TodoWritten",
      "TurnFailed", "AssistantThinkingAppended", "AssistantTextAppended", "AssistantInterrupted",
      "AssistantReasoningDetails", "Compaction", "EscalationParked", "AwaitingHumanEntered", "RulingApplied",
      "UserQuestionPosed", "UserAnswerReceived", "AgentMessage", "OutboundSend", "Ack"};
  ASSERT_EQ(expected.size(), 40u);
  std::set<std::string_view> covered;
  for (const GoldenRow& row : golden_rows()) covered.insert(row.value.variant_name());
  EXPECT_EQ(covered, expected);
}

// ---- read forms -------------------------------------------------------------------------------------

std::string outcome(std::string_view text) {
  auto p = EventPayload::from_json(text);
  return p ? std::string("ok") : p.error().message();
}

struct ReadCase {
  std::string text;
  std::string outcome;  // "ok" or the full message with its position
};

void check_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

void expect_reads_as(std::string_view text, const EventPayload& expected) {
  auto p = EventPayload::from_json(text);
  ASSERT_TRUE(p.has_value()) << text << ": " << p.error().message();
  EXPECT_TRUE(*p == expected) << text;
}

TEST(PayloadBodies, LeftOutAndDefaultedKeysReadBackTheirState) {
  using PS = PromptSource;
  struct Case {
    std::string text;
    EventPayload expected;
  };
  const std::vector<Case> cases = {
      // Missing kind is OpenRouter; three array elements too.
      {R"({"SessionModelBindingChanged":{}})", EP{EP::SessionModelBindingChanged{}}},
      {R"({"SessionModelBindingChanged":["m","u",null]})", EP{EP::SessionModelBindingChanged{"m", "u", std::nullopt}}},
      {R"({"SessionModelBindingChanged":{"upstream":"openrouter"}})",
       EP{EP::SessionModelBindingChanged{std::nullopt, "openrouter", std::nullopt}}},
      {R"({"SessionTitleSet":{"session":"s"}})", EP{EP::SessionTitleSet{"s", std::nullopt}}},
      {R"({"SessionTitleSet":{"session":"s","title":null}})", EP{EP::SessionTitleSet{"s", std::nullopt}}},
      {R"({"SessionTitleSet":["s",null]})", EP{EP::SessionTitleSet{"s", std::nullopt}}},
      {R"({"SessionScope":[null,null,null]})", EP{EP::SessionScope{}}},
      {R"({"SessionScope":{}})", EP{EP::SessionScope{}}},
      {R"({"CustomSubagentIdentity":{"name":"n","system_prompt":"p"}})", EP{EP::CustomSubagentIdentity{"n", "p", std::nullopt}}},
      // UUIDs in the other textual forms read as the same id.
      {R"({"RunStarted":{"run_id":"0190A5C1-2B3C-7D4E-8F90-A1B2C3D4E5F6"}})", EP{EP::RunStarted{uuid_of(kRunText)}}},
      {R"({"RunStarted":{"run_id":"0190a5c12b3c7d4e8f90a1b2c3d4e5f6"}})", EP{EP::RunStarted{uuid_of(kRunText)}}},
      {R"({"RunStarted":{"run_id":"{0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6}"}})", EP{EP::RunStarted{uuid_of(kRunText)}}},
      {R"({"PauseDecision":{"paused":true}})", EP{EP::PauseDecision{std::nullopt, std::nullopt, std::nullopt, true}}},
      {R"({"PauseDecision":{"project":null,"workflow":null,"session":null,"paused":false}})", EP{EP::PauseDecision{}}},
      {R"({"ObserverVerdict":["t","x","MissingContext","r"]})",
       EP{EP::ObserverVerdict{"t", "x", ObserverVerdictKind::MissingContext, "r", std::nullopt}}},
      {R"({"ObserverVerdict":{"task":"t","target":"x","kind":"MissingContext","reason":"r","correction_of":null}})",
       EP{EP::ObserverVerdict{"t", "x", ObserverVerdictKind::MissingContext, "r", std::nullopt}}},
      {R"({"EscalationParked":[{"AgentEscalation":{"summary":"s"}},1]})",
       EP{EP::EscalationParked{HumanEscalation{HumanEscalation::AgentEscalation{"s"}}, 1, std::nullopt}}},
      {R"({"EscalationParked":{"reason":{"AgentEscalation":["s"]},"parked_at_epoch_micros":1}})",
       EP{EP::EscalationParked{HumanEscalation{HumanEscalation::AgentEscalation{"s"}}, 1, std::nullopt}}},
      {R"({"UserAnswerReceived":{"source":null,"answers":[],"answered_at_epoch_micros":2}})",
       EP{EP::UserAnswerReceived{std::nullopt, {}, 2}}},
      {R"({"UserAnswerReceived":[{"Operator":{"channel":"c"}},[],2]})",
       EP{EP::UserAnswerReceived{PS{PS::Operator{"c"}}, {}, 2}}},
      {R"({"TurnFailed":["r","Other",null]})", EP{EP::TurnFailed{"r", TurnFailureKind::Other, std::nullopt}}},
      {R"({"Compaction":[[],"",null,""]})", EP{EP::Compaction{}}},
      {R"({"Compaction":{"frame_head":"","evicted_from_frame_seqs":[],"frame_handoff_text":""}})", EP{EP::Compaction{}}},
      // Unknown keys are skipped whatever their shape; writing the result drops them.
      {R"({"FileFreed":{"note":{"a":[1,{"b":[]}]},"path":"p","x":null}})", EP{EP::FileFreed{"p"}}},
      {R"({"ToolUseAppended":["Read","c",{"b":1,"a":2,"a":3}]})",
       EP{EP::ToolUseAppended{"Read", "c", nlohmann::json{{"a", 3}, {"b", 1}}}}},
      {R"({"Ack":[[],"b",{"kind":"None","detail":null},[],null,null,"Oru",0]})",
       EP{EP::Ack{BusMessage{{}, "b", Expected{}, {}, std::nullopt, std::nullopt, AgentRole::Oru, 0, std::nullopt}}}},
      {" \t\n{\"FileFreed\" : {\"path\":\"p\"}}\r\n ", EP{EP::FileFreed{"p"}}},
  };
  for (const Case& c : cases) expect_reads_as(c.text, c.expected);
}

TEST(PayloadBodies, AgentTypeTakesItsJsonNameOnly) {
  EXPECT_EQ(outcome(R"({"SessionScope":{"agent_type":"UiDesigner"}})"), "ok");
  EXPECT_TRUE(outcome(R"({"SessionScope":{"agent_type":"ui-designer"}})")
                  .starts_with("unknown variant `ui-designer`, expected one of `Orchestrator`, `Leader`,"));
}

TEST(PayloadBodies, RefusedBodies) {
  check_reads({
      // Not optional, so null is no value of the enumeration.
      {R"({"SessionModelBindingChanged":{"kind":null}})", "expected value at line 1 column 39"},
      {R"({"SessionModelBindingChanged":{"kind":"openai"}})",
       "unknown variant `openai`, expected one of `openrouter`, `openai_plan`, `xai_plan`, `kimi_plan`, `minimax_plan` at line 1 column 46"},
      {R"({"SessionModelBindingChanged":["m","u"]})",
       "invalid length 2, expected struct variant EventPayload::SessionModelBindingChanged with 4 elements at line 1 column 39"},
      {R"({"SessionModelBindingChanged":{"model":null,"model":"m"}})", "duplicate field `model` at line 1 column 51"},
      {R"({"SessionRoleBindingPrepared":{"model":"m","upstream":"u"}})",
       "missing field `transaction_id` at line 1 column 58"},
      {R"({"SessionContextUsageUpdated":{"tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"SessionContextUsageUpdated":{"tokens":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {R"({"SessionPermissionModeSet":{"session":"s","mode":"auto","origin":"desktop"}})",
       "missing field `subtree` at line 1 column 76"},
      {R"({"SessionPermissionModeSet":{"session":"s","mode":"Auto","subtree":false,"origin":"d"}})",
       "unknown variant `Auto`, expected one of `auto`, `rules_only`, `accept_all` at line 1 column 56"},
      {R"({"SessionTitleSet":{"title":"t"}})", "missing field `session` at line 1 column 32"},
      {R"({"SessionTitleSet":["s"]})",
       "invalid length 1, expected struct variant EventPayload::SessionTitleSet with 2 elements at line 1 column 24"},
      {R"({"SessionScope":[null,null]})",
       "invalid length 2, expected struct variant EventPayload::SessionScope with 3 elements at line 1 column 27"},
      {R"({"RunStarted":{}})", "missing field `run_id` at line 1 column 16"},
      {R"({"RunStarted":[]})",
       "invalid length 0, expected struct variant EventPayload::RunStarted with 1 element at line 1 column 16"},
      {R"({"RunStarted":5})", "invalid type: integer `5`, expected struct variant EventPayload::RunStarted at line 1 column 15"},
      {R"({"RunFinished":{"run_id":"0190a5c1-2b3c-7d4e-8f90-a1b2c3d4e5f6","outcome":{"Cancelled":{}}}})",
       "missing field `by_actor` at line 1 column 89"},
      {R"({"Spawn":{"child_task_id":"0190a5c1-2b3c-7d4e-8f90-000000000002","child_role":"subagent","spawn_method":""}})",
       "unknown variant `subagent`, expected one of `SubAgent`, `Leader`, `Peer`, `Observer` at line 1 column 88"},
      {R"({"PermissionPostureChanged":{"mode":null,"origin":"desktop"}})", "expected value at line 1 column 37"},
      {R"({"PermissionPostureChanged":{"origin":"desktop"}})", "missing field `mode` at line 1 column 48"},
      {R"({"PauseDecision":[null,null]})",
       "invalid length 3, expected struct variant EventPayload::PauseDecision with 4 elements at line 1 column 28"},
      {R"({"PauseDecision":[null,null,null]})",
       "invalid length 3, expected struct variant EventPayload::PauseDecision with 4 elements at line 1 column 33"},
      {R"({"PauseDecision":{"project":null,"workflow":null,"session":null}})", "missing field `paused` at line 1 column 64"},
      {R"({"PauseParkedSessions":{"handles":null}})", "invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"ObserverVerdict":["t","x","MissingContext"]})",
       "invalid length 3, expected struct variant EventPayload::ObserverVerdict with 5 elements at line 1 column 45"},
      {R"({"ObserverVerdict":["t","x","MissingContext","r",null,1]})", "trailing characters at line 1 column 55"},
      {R"({"ObserverVerdict":{"correction_of":null,"correction_of":1}})", "duplicate field `correction_of` at line 1 column 56"},
      {R"({"ObserverNudgeDelivered":{"origin_seqs":[1]}})", "missing field `target` at line 1 column 45"},
      {R"({"ObserverNudgeDelivered":{"target":"t","origin_seqs":[1,"2"]}})",
       "invalid type: string \"2\", expected i64 at line 1 column 60"},
      {R"({"PromptReceived":{"source":{"Operator":{"channel":"c"}},"body":"b","sent_at_epoch_micros":null}})",
       "missing field `client_refs` at line 1 column 96"},
      {R"({"TurnFailed":["r","Auth"]})",
       "invalid length 2, expected struct variant EventPayload::TurnFailed with 3 elements at line 1 column 26"},
      {R"({"TurnFailed":{"reason":"r","kind":"Auth","plan_provider":"openai_plan"}})",
       "unknown variant `openai_plan`, expected one of `openai`, `xai`, `kimi`, `minimax` at line 1 column 71"},
      {R"({"AssistantThinkingAppended":{"content":"c"}})", "missing field `headline` at line 1 column 44"},
      {R"({"AssistantThinkingAppended":{"content":"c","headline":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 61"},
      {R"({"AssistantReasoningDetails":{}})", "missing field `details` at line 1 column 31"},
      {R"({"Compaction":[[],"",null]})",
       "invalid length 3, expected struct variant EventPayload::Compaction with 4 elements at line 1 column 26"},
      {R"({"Compaction":{"evicted_from_frame_seqs":[9223372036854775808],"frame_handoff_text":"","frame_head":""}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 61"},
      {R"({"Compaction":{"evicted_from_frame_seqs":[3.0],"frame_handoff_text":"","frame_head":""}})",
       "invalid type: floating point `3.0`, expected i64 at line 1 column 45"},
      {R"({"ToolUseAppended":{"tool":"Read","call_id":"c"}})", "missing field `args` at line 1 column 48"},
      {R"({"ToolResultAppended":{"caused_by":1,"result_inline":"","status":"Failed"}})",
       "invalid type: unit variant, expected struct variant at line 1 column 74"},
      {R"({"FileChanged":{"path":"p","prev_hash":")" + std::string(63, 'a') +
           R"(","next_hash":"","kind":"Created"}})",
       "Odd number of digits at line 1 column 104"},
      {R"({"FileChanged":{"path":"p","next_hash":")" + std::string(64, 'F') + R"(","kind":"Created"}})",
       "missing field `prev_hash` at line 1 column 123"},
      {R"({"FileChanged":{"path":"p","prev_hash":")" + std::string(64, 'a') + R"(","next_hash":")" + std::string(64, 'a') +
           R"(","kind":"Deleted"}})",
       "unknown variant `Deleted`, expected one of `Created`, `Modified`, `Removed` at line 1 column 201"},
      {R"({"EscalationParked":[{"AgentEscalation":{"summary":"s"}}]})",
       "invalid length 1, expected struct variant EventPayload::EscalationParked with 3 elements at line 1 column 57"},
      {R"({"EscalationParked":{"reason":"AgentEscalation","parked_at_epoch_micros":1}})",
       "invalid type: unit variant, expected struct variant at line 1 column 47"},
      {R"({"UserAnswerReceived":[]})",
       "invalid length 1, expected struct variant EventPayload::UserAnswerReceived with 3 elements at line 1 column 24"},
      {R"({"UserAnswerReceived":[null]})",
       "invalid length 1, expected struct variant EventPayload::UserAnswerReceived with 3 elements at line 1 column 28"},
      {R"({"UserQuestionPosed":{"questions":null,"posed_at_epoch_micros":1}})",
       "invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"ProjectLifecycleChanged":{"transition":"Created"}})",
       "invalid type: unit variant, expected struct variant at line 1 column 51"},
      {R"({"ProjectFileRestored":{"tree":"t","paths":[],"whole":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 55"},
      {R"({"AgentMessage":"hello"})", "invalid type: string \"hello\", expected struct BusMessage at line 1 column 23"},
      {R"({"Ack":{"message":{}}})", "missing field `audience` at line 1 column 21"},
      {R"({"OutboundSend":[[],"b",{"kind":"None","detail":null},[],null,null,"Oru"]})",
       "invalid length 7, expected struct BusMessage with 9 elements at line 1 column 73"},
  });
}

}  // namespace corvane::events::payload_bodies_test
