// Wake-binding directives: carrying the running binding over, the forms (with the bindings read from their
// buffered form), the loader's silent readers and the choices of a settings save.
#include "settings/document/wake_directive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"

namespace corvane::settings::wake_directive_test {

using D = WakeBindingDirective;

ModelBinding b(std::string model) { return ModelBinding{std::move(model), "u", std::nullopt, EndpointKind::OpenRouter}; }

TEST(WakeDirective, InheritCurrentTakesWhatTheSessionRuns) {
  const ModelBinding A = b("m/a"), B = b("m/b"), C = b("m/c"), N = b("m/new");
  struct Row {
    std::string name;
    D directive;
    std::optional<D> older;
    D expected;
  };
  const std::vector<Row> rows = {
      {"no older directive", D{D::Set{N, B}}, std::nullopt, D{D::Set{N, B}}},
      {"set after set keeps its binding, takes the older outgoing", D{D::Set{N, B}}, D{D::Set{C, A}}, D{D::Set{N, A}}},
      {"set after pin moves from the pinned binding", D{D::Set{N, B}}, D{D::Pin{A}}, D{D::Set{N, A}}},
      {"set after clear", D{D::Set{N, B}}, D{D::Clear{A}}, D{D::Set{N, A}}},
      {"pin after clear pins the clear's outgoing", D{D::Pin{B}}, D{D::Clear{A}}, D{D::Pin{A}}},
      {"pin after set pins what still runs", D{D::Pin{B}}, D{D::Set{C, A}}, D{D::Pin{A}}},
      {"pin after pin", D{D::Pin{B}}, D{D::Pin{A}}, D{D::Pin{A}}},
      {"clear after set", D{D::Clear{B}}, D{D::Set{C, A}}, D{D::Clear{A}}},
      {"clear after pin", D{D::Clear{B}}, D{D::Pin{A}}, D{D::Clear{A}}},
      {"clear after clear", D{D::Clear{B}}, D{D::Clear{A}}, D{D::Clear{A}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(D::inherit_current(row.directive, row.older), row.expected) << row.name;
  }
}

struct FormRow {
  std::string input;
  std::string result;  // "=" and the compact writing, or the refusal
};

TEST(WakeDirective, FormsWithBindingsReadFromTheirBufferedForm) {
  const std::string m = R"({"model":"m","upstream":"u"})";
  const std::vector<FormRow> rows = {
      {R"({"binding":)" + m + R"(,"kind":"pin"})", R"(={"kind":"pin","binding":{"model":"m","upstream":"u"}})"},
      {R"({"kind":"pin","binding":)" + m + R"(,"outgoing":{"model":"x","upstream":"y"},"note":1})",
       R"(={"kind":"pin","binding":{"model":"m","upstream":"u"}})"},
      {R"(["set",)" + m + R"(,["o","v","low","kimi_plan"]])",
       R"(={"kind":"set","binding":{"model":"m","upstream":"u"},"outgoing":{"model":"o","upstream":"v","effort":"low","kind":"kimi_plan"}})"},
      {R"(["clear",)" + m + "]", R"(={"kind":"clear","outgoing":{"model":"m","upstream":"u"}})"},
      // A memberless object as the kind reads as the default kind, here only.
      {R"({"kind":"clear","outgoing":{"model":"m","upstream":"u","kind":{}}})",
       R"(={"kind":"clear","outgoing":{"model":"m","upstream":"u"}})"},
      {R"(["pin",["m","u",null,{}]])", R"(={"kind":"pin","binding":{"model":"m","upstream":"u"}})"},
      {R"(["pin",["m","u",null,"openrouter","x"]])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["pin",["m",5,null,"openrouter","x"]])", "invalid type: integer `5`, expected a string"},
      {R"(["pin",["m"]])", "invalid length 1, expected struct ModelBinding with 4 elements"},
      {R"({"kind":"pin","binding":"m"})", "invalid type: string \"m\", expected struct ModelBinding"},
      {R"({"kind":"set","binding":)" + m + "}", "missing field `outgoing`"},
      {R"({"kind":"set"})", "missing field `binding`"},
      {R"({"binding":)" + m + "}", "missing field `kind`"},
      {R"({"kind":"Pin"})", "unknown variant `Pin`, expected one of `clear`, `pin`, `set`"},
      {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier"},
      {"[]", "missing field `kind`"},
      {R"(["clear"])", "invalid length 0, expected struct variant WakeBindingDirective::Clear with 1 element"},
      {R"(["set",)" + m + "]", "invalid length 1, expected struct variant WakeBindingDirective::Set with 2 elements"},
      {R"(["clear",)" + m + "," + m + "]", "invalid length 2, expected 1 element in sequence"},
      {R"("pin")", "invalid type: string \"pin\", expected internally tagged enum WakeBindingDirective"},
  };
  for (const FormRow& row : rows) {
    auto value = json::parse_document(row.input);
    ASSERT_TRUE(value) << row.input;
    auto d = D::from_json(*value);
    EXPECT_EQ(d ? "=" + json::to_json(*d) : d.error().message(), row.result) << row.input;
  }
}

TEST(WakeDirective, LoaderReadersDropBadMembersSilently) {
  auto pending = json::parse_document(
      R"({"s2":{"kind":"unknown"},"s1":{"kind":"clear","outgoing":{"model":"m","upstream":"u"}},"s3":5,"Leader":["pin",["m","u"]]})");
  ASSERT_TRUE(pending);
  const auto map = wake_directives::read_pending(&*pending);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.contains("s1"));
  EXPECT_TRUE(map.contains("Leader")) << "keys are kept as written";
  for (const char* other : {"[]", "\"x\"", "null"}) {
    auto v = json::parse_document(other);
    EXPECT_TRUE(wake_directives::read_pending(&*v).empty()) << other;
  }
  EXPECT_TRUE(wake_directives::read_pending(nullptr).empty());

  auto committed = json::parse_document(R"({"leader":["t1","t2"],"nobody":["x"],"planner":["a",1],"oru":"t"})");
  ASSERT_TRUE(committed);
  const auto tx = wake_directives::read_committed(&*committed);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx.at(ModelRole::Leader), (std::vector<std::string>{"t1", "t2"}));
}

TEST(WakeDirective, ChoicesOfASettingsSave) {
  EXPECT_TRUE(wake_directives::read_choices(nullptr)->empty());
  const std::vector<FormRow> rows = {
      {"null", "={}"},
      {R"({"leader":"keepExisting","oru":{"moveAll":null}})", R"(={"oru":"moveAll","leader":"keepExisting"})"},
      {R"({"leader":"moveall"})", "unknown variant `moveall`, expected `moveAll` or `keepExisting`"},
      {R"({"Leader":"moveAll"})", "unknown variant `Leader`, expected one of `oru`, `orchestrator`, `leader`, "
                                  "`planner`, `designer`, `implementer`, `researcher`, `design_reviewer`, "
                                  "`plan_reviewer`, `auditor`, `inspector`, `party_pooper`, `detective`, "
                                  "`documenter`, `ui_designer`, `bug_hunter`, `all_rounder`, `verifier`, "
                                  "`plan_verifier`, `design_verifier`, `explorer`, `cheap_coder`, `audit_runner`, "
                                  "`adjudicator`, `workflow_reviewer`, `custom_agent`, `observer`, `consolidator`, "
                                  "`auto_mode_safety`"},
      {R"({"leader":{}})", "invalid value: map, expected map with a single key"},
      {"[]", "invalid type: sequence, expected a map"},
  };
  for (const FormRow& row : rows) {
    auto value = json::parse_document(row.input);
    ASSERT_TRUE(value);
    auto c = wake_directives::read_choices(&*value);
    EXPECT_EQ(c ? "=" + json::to_json(*c) : c.error().message(), row.result) << row.input;
  }
}

}  // namespace corvane::settings::wake_directive_test
