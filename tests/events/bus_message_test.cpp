// Bus messages, their audiences, expected replies and attachments: written forms, read forms, display texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/bus_message.h"
#include "events/wire_check.h"

namespace corvane::events::bus_message_test {

using wire_check::golden;
using wire_check::run_golden;
using wire_check::run_reads;

const std::string kBlob = "blake3-" + std::string(64, '0');

// A message that uses every kind of audience and attachment.
BusMessage full_message() {
  BusMessage m;
  m.audience = {Audience{Audience::Handle{"impl-2"}}, Audience{Audience::Role{AgentRole::Leader}},
                Audience{Audience::Type{AgentType::UiDesigner}}, Audience{Audience::All{}}, Audience{Audience::User{}},
                Audience{Audience::AllOrchestrators{}}};
  m.body = "see the \"diff\"";
  m.expected = Expected{ExpectedKind::Answer, "which approach?"};
  m.references = {ArtifactRef{ArtifactRef::Path{"src/main.cpp"}},
                  ArtifactRef{ArtifactRef::Offload{OffloadRef{kBlob, 12, "first line"}}}};
  m.reply_to = 7;
  m.sender_role = AgentRole::Worker;
  m.sent_at_epoch_micros = 1700000000000000;
  return m;
}

const std::string kFullText =
    R"({"audience":[{"Handle":"impl-2"},{"Role":"Leader"},{"Type":"UiDesigner"},"All","User","AllOrchestrators"],)"
    R"("body":"see the \"diff\"","expected":{"kind":"Answer","detail":"which approach?"},)"
    R"("references":[{"Path":"src/main.cpp"},{"Offload":{"offload_ref":")" +
    kBlob + R"(","size_bytes":12,"preview":"first line"}}],)"
    R"("reply_to":7,"expires_at_epoch_micros":null,"sender_role":"Worker","sent_at_epoch_micros":1700000000000000})";

const std::string kMinimalText =
    R"({"audience":[],"body":"","expected":{"kind":"None","detail":null},"references":[],"reply_to":null,)"
    R"("expires_at_epoch_micros":null,"sender_role":"Orchestrator","sent_at_epoch_micros":-1})";

BusMessage minimal_message() {
  BusMessage m;
  m.sent_at_epoch_micros = -1;
  return m;
}

TEST(BusMessage, GoldenForms) {
  BusMessage related = full_message();
  related.relation = SenderRelation::DirectSupervisor;
  related.expires_at_epoch_micros = 1700000060000000;
  std::string related_text = kFullText;
  related_text.replace(related_text.find(R"("expires_at_epoch_micros":null)"), 30,
                       R"("expires_at_epoch_micros":1700000060000000)");
  related_text.insert(related_text.size() - 1, R"(,"relation":"DirectSupervisor")");
  run_golden({
      golden(full_message(), kFullText),
      golden(related, related_text),
      golden(minimal_message(), kMinimalText),
      golden(Audience{Audience::Handle{""}}, R"({"Handle":""})"),
      golden(Audience{Audience::Role{AgentRole::Oru}}, R"({"Role":"Oru"})"),
      golden(Audience{Audience::Type{AgentType::PlanReviewerIndustryStandards}},
             R"({"Type":"PlanReviewerIndustryStandards"})"),
      golden(Audience{Audience::All{}}, R"("All")"),
      golden(Audience{Audience::User{}}, R"("User")"),
      golden(Audience{Audience::AllOrchestrators{}}, R"("AllOrchestrators")"),
      golden(Expected{ExpectedKind::Ack, std::nullopt}, R"({"kind":"Ack","detail":null})"),
      golden(ArtifactRef{ArtifactRef::Path{"../outside/notes.md"}}, R"({"Path":"../outside/notes.md"})"),
      golden(ArtifactRef{ArtifactRef::Offload{OffloadRef{kBlob, 0, ""}}},
             R"({"Offload":{"offload_ref":")" + kBlob + R"(","size_bytes":0,"preview":""}})"),
  });
}

TEST(BusMessage, RelationIsTheOnlyKeyEverLeftOut) {
  auto keys_of = [](const BusMessage& m) {
    auto doc = json::from_json<nlohmann::json>(json::to_json(m));
    EXPECT_TRUE(doc.has_value());
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    return keys;
  };
  BusMessage m = minimal_message();
  EXPECT_EQ(keys_of(m).size(), 8u);
  m.relation = SenderRelation::Peer;
  auto keys = keys_of(m);
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_TRUE(json::to_json(m).ends_with(R"("sent_at_epoch_micros":-1,"relation":"Peer"})"));
}

TEST(BusMessage, ReadForms) {
  // Optional keys left out, or null, read as absent.
  const std::string bare =
      R"({"sent_at_epoch_micros":-1,"sender_role":"Orchestrator","references":[],"priority":{"x":[1,2]},)"
      R"("expected":{"kind":"None"},"body":"","audience":[]})";
  wire_check::expect_reads_as(bare, minimal_message());
  wire_check::expect_reads_as(kMinimalText.substr(0, kMinimalText.size() - 1) + R"(,"relation":null})",
                              minimal_message());
  // The positional form may stop after the eighth value.
  const std::string eight = R"([[],"",["None",null],[],null,null,"Orchestrator",-1])";
  wire_check::expect_reads_as(eight, minimal_message());
  BusMessage peer = minimal_message();
  peer.relation = SenderRelation::Peer;
  wire_check::expect_reads_as(R"([[],"",["None",null],[],null,null,"Orchestrator",-1,"Peer"])", peer);
  run_reads<BusMessage>({
      {R"([[],"",["None",null],[],null,null,"Orchestrator"])",
       "invalid length 7, expected struct BusMessage with 9 elements at line 1 column 49"},
      {R"([[],"",["None",null],[],null,null,"Orchestrator",-1,null,0])", "trailing characters at line 1 column 58"},
      {R"({"body":"","expected":{"kind":"None"},"references":[],"sender_role":"Worker","sent_at_epoch_micros":1})",
       "missing field `audience` at line 1 column 102"},
      {R"({"audience":[],"body":"","expected":{"kind":"None"},"sender_role":"Worker","sent_at_epoch_micros":1})",
       "missing field `references` at line 1 column 100"},
      {R"({"audience":[],"body":"","expected":{"kind":"None"},"references":[],"sender_role":"Worker"})",
       "missing field `sent_at_epoch_micros` at line 1 column 91"},
      {R"({"body":"a","body":"a"})", "duplicate field `body` at line 1 column 18"},
      {R"({"relation":null,"relation":"Peer"})", "duplicate field `relation` at line 1 column 27"},
      {R"({"relation":"PeerObserver"})",
       "unknown variant `PeerObserver`, expected one of `DirectSupervisor`, `OrganizationalAncestor`, `Dispatcher`, "
       "`DirectReport`, `Descendant`, `Delegate`, `Peer` at line 1 column 26"},
      {R"({"reply_to":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {R"({"expected":null})", "invalid type: null, expected struct Expected at line 1 column 16"},
      {R"({"audience":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"("hello")", "invalid type: string \"hello\", expected struct BusMessage at line 1 column 7"},
  });
}

TEST(BusMessage, AudienceAndReferenceReadForms) {
  auto audience = json::from_json<std::vector<Audience>>(R"(["All",{"User":null},{"Handle":"h"},{"Role":{"Leader":null}}])");
  ASSERT_TRUE(audience.has_value()) << audience.error().message();
  EXPECT_EQ(*audience, (std::vector<Audience>{Audience{Audience::All{}}, Audience{Audience::User{}},
                                              Audience{Audience::Handle{"h"}},
                                              Audience{Audience::Role{AgentRole::Leader}}}));
  run_reads<Audience>({
      {R"("Handle")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"("Everyone")",
       "unknown variant `Everyone`, expected one of `Handle`, `Role`, `Type`, `All`, `User`, `AllOrchestrators` at line 1 "
       "column 10"},
      {R"({"all":null})",
       "unknown variant `all`, expected one of `Handle`, `Role`, `Type`, `All`, `User`, `AllOrchestrators` at line 1 "
       "column 6"},
      {R"({"All":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"Handle":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"Type":"ui-designer"})", "unknown variant `ui-designer`, expected one of `Orchestrator`, `Leader`, "
                                    "`Designer`, `Planner`, `Implementer`, `Auditor`, `Inspector`, `Documenter`, "
                                    "`UiDesigner`, `Verifier`, `PlanVerifierGaps`, `PlanVerifierScopeCreep`, "
                                    "`DesignVerifierGaps`, `DesignVerifierScopeCreep`, `Explorer`, `AuditRunner`, "
                                    "`CheapCoder`, `Adjudicator`, `WorkflowReviewer`, `Researcher`, `DesignReviewer`, "
                                    "`PlanReviewerOverengineering`, `PlanReviewerGaps`, `PlanReviewerContracts`, "
                                    "`PlanReviewerIndustryStandards`, `PartyPooper`, `Detective`, `BugHunter`, "
                                    "`Observer`, `AllRounder` at line 1 column 21"},
  });
  wire_check::expect_reads_as(R"({"Offload":["x",3,"p"]})", ArtifactRef{ArtifactRef::Offload{OffloadRef{"x", 3, "p"}}});
  run_reads<ArtifactRef>({
      {R"("Path")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"({"Link":"x"})", "unknown variant `Link`, expected `Offload` or `Path` at line 1 column 7"},
      {R"({"Offload":{"offload_ref":"x","size_bytes":3}})", "missing field `preview` at line 1 column 45"},
  });
  run_reads<Expected>({
      {R"({"kind":null})", "expected value at line 1 column 9"},
      {R"({"kind":"none"})", "unknown variant `none`, expected one of `None`, `Ack`, `Answer` at line 1 column 14"},
      {R"(["Ack"])", "invalid length 1, expected struct Expected with 2 elements at line 1 column 7"},
      {R"({"detail":"d"})", "missing field `kind` at line 1 column 14"},
      {R"({"kind":"Ack","kind":"Ack"})", "duplicate field `kind` at line 1 column 20"},
  });
}

TEST(BusMessage, AudienceDisplayTexts) {
  const Audience user{Audience::User{}};
  const Audience leaders{Audience::Role{AgentRole::Leader}};
  const Audience impl2{Audience::Handle{"impl-2"}};
  const Audience all{Audience::All{}};
  const Audience orchestrators{Audience::AllOrchestrators{}};
  const Audience implementers{Audience::Type{AgentType::Implementer}};
  const Audience ui_designers{Audience::Type{AgentType::UiDesigner}};
  struct Case {
    std::vector<Audience> list;
    std::string_view phrase;
  } cases[] = {
      {{}, "no one"},
      {{all}, "everyone the sender can reach"},
      {{impl2}, "impl-2"},
      {{user, orchestrators}, "the operator and every orchestrator"},
      {{user, leaders, impl2}, "the operator, every leader and impl-2"},
      {{implementers, ui_designers, all, impl2}, "every implementer, every ui-designer, everyone the sender can reach and impl-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Audience::describe_list(c.list), c.phrase);
}

TEST(BusMessage, WithReferencesReplacesTheList) {
  BusMessage m = BusMessage::with_references(full_message(), {ArtifactRef{ArtifactRef::Path{"b"}}});
  EXPECT_EQ(m.references, std::vector<ArtifactRef>{ArtifactRef{ArtifactRef::Path{"b"}}});
  EXPECT_EQ(m.body, full_message().body);
  EXPECT_TRUE(BusMessage::with_references(m, {}).references.empty());
}

// The constructors fill audience, body and expected reply only; a message built so is written with every
// other key empty and sent_at 0, whatever the message it is compared with was built from.
TEST(BusMessage, Constructors) {
  const Expected ack{ExpectedKind::Ack, std::nullopt};
  const std::string empty_rest =
      R"("references":[],"reply_to":null,"expires_at_epoch_micros":null,"sender_role":"Orchestrator",)"
      R"("sent_at_epoch_micros":0})";
  std::string body = "acked";
  BusMessage one = BusMessage::to_one(Audience{Audience::Handle{"lead-1"}}, body, ack);
  body = "changed";  // the message holds its own copy
  EXPECT_EQ(json::to_json(one), R"({"audience":[{"Handle":"lead-1"}],"body":"acked","expected":)"
                                R"({"kind":"Ack","detail":null},)" + empty_rest);
  EXPECT_EQ(one, BusMessage::to_one(Audience{Audience::Handle{"lead-1"}}, "acked", ack));
  EXPECT_EQ(one, BusMessage::make({Audience{Audience::Handle{"lead-1"}}}, "acked", ack));
  EXPECT_NE(one, BusMessage::to_one(Audience{Audience::User{}}, "acked", ack));

  const Expected answer{ExpectedKind::Answer, "which?"};
  BusMessage none = BusMessage::make({}, "", answer);
  EXPECT_TRUE(none.audience.empty());
  EXPECT_EQ(json::to_json(none), R"({"audience":[],"body":"","expected":{"kind":"Answer","detail":"which?"},)" +
                                     empty_rest);

  std::vector<Audience> many = {Audience{Audience::User{}}, Audience{Audience::Role{AgentRole::Leader}}};
  BusMessage list = BusMessage::make(many, "hi", Expected{});
  EXPECT_EQ(list.audience, many);
  EXPECT_EQ(list, BusMessage::make(many, "hi", Expected{}));
}

}  // namespace corvane::events::bus_message_test
