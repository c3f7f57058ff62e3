// Bindings, applied presets, role maps and the settings enumerations on both reading roads: the
// document road (settings.json, parsed whole) and the reply road (text read strictly, with positions).
#include "settings/document/model_binding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/json/roads.h"
#include "settings/document/permission_mode.h"
#include "settings/document/presets.h"

namespace corvane::settings::binding_forms_test {

enum class Target { Binding, Roles, Applied, Endpoint, Provider, Mode, Role, Preset };

template <class T>
std::string decode_as(std::string_view text, bool strict) {
  auto v = strict ? json::from_json<T>(text) : json::from_document<T>(text);
  if (!v) return v.error().message();
  return "=" + json::to_json(*v);
}

std::string decode(Target t, std::string_view text, bool strict) {
  switch (t) {
    case Target::Binding: return decode_as<ModelBinding>(text, strict);
    case Target::Roles: return decode_as<RoleBindings>(text, strict);
    case Target::Applied: return decode_as<AppliedPreset>(text, strict);
    case Target::Endpoint: return decode_as<EndpointKind>(text, strict);
    case Target::Provider: return decode_as<PlanProviderKind>(text, strict);
    case Target::Mode: return decode_as<PermissionMode>(text, strict);
    case Target::Role: return decode_as<ModelRole>(text, strict);
    case Target::Preset: return decode_as<PresetId>(text, strict);
  }
  return {};
}

const std::string kRoleList =
    "one of `oru`, `orchestrator`, `leader`, `planner`, `designer`, `implementer`, `researcher`, "
    "`design_reviewer`, `plan_reviewer`, `auditor`, `inspector`, `party_pooper`, `detective`, `documenter`, "
    "`ui_designer`, `bug_hunter`, `all_rounder`, `verifier`, `plan_verifier`, `design_verifier`, `explorer`, "
    "`cheap_coder`, `audit_runner`, `adjudicator`, `workflow_reviewer`, `custom_agent`, `observer`, "
    "`consolidator`, `auto_mode_safety`";
const std::string kKinds = "one of `openrouter`, `openai_plan`, `xai_plan`, `kimi_plan`, `minimax_plan`";

struct Row {
  Target target;
  std::string input;
  std::string document;  // "=" and the compact writing of the value read, or the refusal
  std::string reply;     // the same on the reply road; empty: the document road's text
};

// Seeded from the edge lists of the binding, role, preset and enumeration forms.
const std::vector<Row>& decode_rows() {
  using T = Target;
  static const std::vector<Row> rows = {
      // Bindings: what reads, and how it writes back.
      {T::Binding, R"({"model":"m","upstream":""})", R"(={"model":"m","upstream":""})", ""},
      {T::Binding, R"({"model":"m","upstream":"u","effort":null,"kind":"xai_plan"})",
       R"(={"model":"m","upstream":"u","kind":"xai_plan"})", ""},
      {T::Binding, R"({"kind":{"xai_plan":null},"upstream":"u","model":"m"})",
       R"(={"model":"m","upstream":"u","kind":"xai_plan"})", ""},
      {T::Binding, R"({"model":"m","upstream":"u","kind":"openrouter"})", R"(={"model":"m","upstream":"u"})", ""},
      {T::Binding, R"({"model":"m","upstream":"u","effort":"high","kind":"kimi_plan"})",
       R"(={"model":"m","upstream":"u","effort":"high","kind":"kimi_plan"})", ""},
      {T::Binding, R"({"model":"m","upstream":"u","effort":""})", R"(={"model":"m","upstream":"u","effort":""})", ""},
      {T::Binding, R"({"model":"","upstream":""})", R"(={"model":"","upstream":""})", ""},
      {T::Binding, R"({"model":"m","note":{"deep":[1,{"x":null}]},"upstream":"u"})", R"(={"model":"m","upstream":"u"})",
       ""},
      {T::Binding, R"(["m","u"])", R"(={"model":"m","upstream":"u"})", ""},
      {T::Binding, R"(["m","u","high"])", R"(={"model":"m","upstream":"u","effort":"high"})", ""},
      {T::Binding, R"(["m","u",null,"minimax_plan"])", R"(={"model":"m","upstream":"u","kind":"minimax_plan"})", ""},
      {T::Binding, R"(["m","u",null,{"xai_plan":null}])", R"(={"model":"m","upstream":"u","kind":"xai_plan"})", ""},
      // Bindings: refusals.
      {T::Binding, R"({"upstream":"u"})", "missing field `model`", "missing field `model` at line 1 column 16"},
      {T::Binding, R"({})", "missing field `model`", "missing field `model` at line 1 column 2"},
      {T::Binding, R"({"model":"m"})", "missing field `upstream`", "missing field `upstream` at line 1 column 13"},
      {T::Binding, R"({"model":"m","upstream":"u","kind":null})", "invalid type: null, expected string or map",
       "expected value at line 1 column 36"},
      {T::Binding, R"({"model":"m","upstream":"u","kind":"openai"})", "unknown variant `openai`, expected " + kKinds,
       "unknown variant `openai`, expected " + kKinds + " at line 1 column 43"},
      {T::Binding, R"({"model":"m","upstream":"u","kind":"OpenRouter"})",
       "unknown variant `OpenRouter`, expected " + kKinds,
       "unknown variant `OpenRouter`, expected " + kKinds + " at line 1 column 47"},
      {T::Binding, R"({"model":"m","upstream":"u","kind":{}})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 37"},
      {T::Binding, R"({"model":"m","upstream":"u","kind":{"xai_plan":null,"kimi_plan":null}})",
       "invalid value: map, expected map with a single key", "expected value at line 1 column 51"},
      {T::Binding, R"({"model":"m","upstream":"u","kind":{"kimi_plan":1}})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit at line 1 column 49"},
      {T::Binding, R"({"model":"m","upstream":"u","kind":{"kimi_plan":{}}})", "invalid type: map, expected unit",
       "invalid type: map, expected unit at line 1 column 48"},
      {T::Binding, R"({"model":"m","upstream":"u","kind":0})", "invalid type: integer `0`, expected string or map",
       "expected value at line 1 column 36"},
      {T::Binding, R"({"model":5,"upstream":"u"})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {T::Binding, R"({"model":null,"upstream":"u"})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 13"},
      {T::Binding, R"({"model":"m","upstream":"u","effort":1.5})",
       "invalid type: floating point `1.5`, expected a string",
       "invalid type: floating point `1.5`, expected a string at line 1 column 40"},
      {T::Binding, R"("m")", R"(invalid type: string "m", expected struct ModelBinding)",
       R"(invalid type: string "m", expected struct ModelBinding at line 1 column 3)"},
      {T::Binding, "null", "invalid type: null, expected struct ModelBinding",
       "invalid type: null, expected struct ModelBinding at line 1 column 4"},
      {T::Binding, "true", "invalid type: boolean `true`, expected struct ModelBinding",
       "invalid type: boolean `true`, expected struct ModelBinding at line 1 column 4"},
      {T::Binding, "5", "invalid type: integer `5`, expected struct ModelBinding",
       "invalid type: integer `5`, expected struct ModelBinding at line 1 column 1"},
      {T::Binding, "[]", "invalid length 0, expected struct ModelBinding with 4 elements",
       "invalid length 0, expected struct ModelBinding with 4 elements at line 1 column 2"},
      {T::Binding, R"(["m"])", "invalid length 1, expected struct ModelBinding with 4 elements",
       "invalid length 1, expected struct ModelBinding with 4 elements at line 1 column 5"},
      {T::Binding, R"(["m","u",null,"xai_plan","x"])", "invalid length 5, expected fewer elements in array",
       "trailing characters at line 1 column 26"},
      // A named key given twice: the document keeps the last, the reply road refuses before the second value.
      {T::Binding, R"({"model":"a","model":"b","upstream":"u"})", R"(={"model":"b","upstream":"u"})",
       "duplicate field `model` at line 1 column 20"},
      // An unknown key given twice is skipped on both roads.
      {T::Binding, R"({"model":"m","x":1,"x":[2],"upstream":"u"})", R"(={"model":"m","upstream":"u"})", ""},
      // Two wrong members: the document road visits keys in byte order, the reply road in text order.
      {T::Binding, R"({"upstream":5,"model":null})", "invalid type: null, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      // A wrong member is reported before a missing field.
      {T::Binding, R"({"effort":5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      // Syntax: the reply road adds the position.
      {T::Binding, R"({"model":"m",})", "trailing comma", "trailing comma at line 1 column 14"},
      {T::Binding, R"({"model":"m","upstream":"u"} x)", "trailing characters", "trailing characters at line 1 column 30"},
      {T::Binding, R"({"model":"m")", "EOF while parsing an object", "EOF while parsing an object at line 1 column 12"},

      // Role-keyed maps.
      {T::Roles, R"({"oru":{"model":"m","upstream":"u"}})", R"(={"oru":{"model":"m","upstream":"u"}})", ""},
      {T::Roles, R"({"auto_mode_safety":["a","b"],"leader":["c","d"],"oru":["e","f"]})",
       R"(={"oru":{"model":"e","upstream":"f"},"leader":{"model":"c","upstream":"d"},"auto_mode_safety":{"model":"a","upstream":"b"}})",
       ""},
      {T::Roles, R"({"oru":["a","b"],"oru":["c","d"]})", R"(={"oru":{"model":"c","upstream":"d"}})", ""},
      {T::Roles, "{}", "={}", ""},
      {T::Roles, R"({"Leader":["a","b"]})", "unknown variant `Leader`, expected " + kRoleList,
       "unknown variant `Leader`, expected " + kRoleList + " at line 1 column 9"},
      {T::Roles, R"({"bug-hunter":["a","b"]})", "unknown variant `bug-hunter`, expected " + kRoleList,
       "unknown variant `bug-hunter`, expected " + kRoleList + " at line 1 column 13"},
      {T::Roles, R"({"oru":"m"})", R"(invalid type: string "m", expected struct ModelBinding)",
       R"(invalid type: string "m", expected struct ModelBinding at line 1 column 10)"},
      {T::Roles, "[]", "invalid type: sequence, expected a map", "invalid type: sequence, expected a map at line 1 column 0"},

      // Applied presets.
      {T::Applied, R"({"id":"balanced"})", R"(={"id":"balanced","bindings":{}})", ""},
      {T::Applied, R"({"id":{"cheaper":null},"dismissed":null})", R"(={"id":"cheaper","bindings":{}})", ""},
      {T::Applied, R"({"id":"better","bindings":{},"dismissed":{"oru":["m","u"]}})",
       R"(={"id":"better","bindings":{},"dismissed":{"oru":{"model":"m","upstream":"u"}}})", ""},
      {T::Applied, R"(["cheaper"])", R"(={"id":"cheaper","bindings":{}})", ""},
      {T::Applied, R"(["cheaper",{"oru":["m","u"]},null])",
       R"(={"id":"cheaper","bindings":{"oru":{"model":"m","upstream":"u"}}})", ""},
      {T::Applied, R"({"bindings":{}})", "missing field `id`", "missing field `id` at line 1 column 15"},
      {T::Applied, R"({"id":"better","bindings":null})", "invalid type: null, expected a map",
       "invalid type: null, expected a map at line 1 column 30"},
      {T::Applied, R"({"id":"better","bindings":{"nope":["m","u"]}})", "unknown variant `nope`, expected " + kRoleList,
       "unknown variant `nope`, expected " + kRoleList + " at line 1 column 33"},
      {T::Applied, R"({"id":"default"})",
       "unknown variant `default`, expected one of `minimum`, `cheaper`, `balanced`, `better`, `openai_plan`",
       "unknown variant `default`, expected one of `minimum`, `cheaper`, `balanced`, `better`, `openai_plan` at line 1 "
       "column 15"},
      {T::Applied, "[]", "invalid length 0, expected struct AppliedPreset with 3 elements",
       "invalid length 0, expected struct AppliedPreset with 3 elements at line 1 column 2"},
      {T::Applied, R"("cheaper")", R"(invalid type: string "cheaper", expected struct AppliedPreset)",
       R"(invalid type: string "cheaper", expected struct AppliedPreset at line 1 column 9)"},

      // Enumerations.
      {T::Endpoint, R"("openai_plan")", R"(="openai_plan")", ""},
      {T::Endpoint, R"({"minimax_plan":null})", R"(="minimax_plan")", ""},
      {T::Endpoint, R"({"xai_plan":null,"kimi_plan":null})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 16"},
      {T::Provider, R"("openai")", R"(="openai")", ""},
      {T::Provider, R"("openai_plan")", "unknown variant `openai_plan`, expected one of `openai`, `xai`, `kimi`, `minimax`",
       "unknown variant `openai_plan`, expected one of `openai`, `xai`, `kimi`, `minimax` at line 1 column 13"},
      {T::Mode, R"({"rules_only":null})", R"(="rules_only")", ""},
      {T::Mode, R"("RulesOnly")", "unknown variant `RulesOnly`, expected one of `auto`, `rules_only`, `accept_all`",
       "unknown variant `RulesOnly`, expected one of `auto`, `rules_only`, `accept_all` at line 1 column 11"},
      {T::Mode, "null", "invalid type: null, expected string or map", "expected value at line 1 column 1"},
      {T::Role, R"("orchestrator")", R"(="orchestrator")", ""},
      {T::Role, R"(" orchestrator")", "unknown variant ` orchestrator`, expected " + kRoleList,
       "unknown variant ` orchestrator`, expected " + kRoleList + " at line 1 column 15"},
      {T::Preset, R"("openai_plan")", R"(="openai_plan")", ""},
      {T::Preset, R"("Balanced")",
       "unknown variant `Balanced`, expected one of `minimum`, `cheaper`, `balanced`, `better`, `openai_plan`",
       "unknown variant `Balanced`, expected one of `minimum`, `cheaper`, `balanced`, `better`, `openai_plan` at line 1 "
       "column 10"},
  };
  return rows;
}

TEST(SettingsDecodeTable, DocumentRoad) {
  for (const Row& row : decode_rows()) {
    EXPECT_EQ(decode(row.target, row.input, false), row.document) << row.input;
  }
}

TEST(SettingsDecodeTable, ReplyRoad) {
  for (const Row& row : decode_rows()) {
    EXPECT_EQ(decode(row.target, row.input, true), row.reply.empty() ? row.document : row.reply) << row.input;
  }
}

TEST(SettingsDecodeTable, FromJsonValueMatchesTheDocumentRoad) {
  // A command argument arrives as a value already; it must read exactly as the same text in settings.json.
  for (const Row& row : decode_rows()) {
    if (row.target != Target::Binding) continue;
    auto value = json::parse_document(row.input);
    if (!value) continue;
    auto b = ModelBinding::from_json(*value);
    EXPECT_EQ(b ? "=" + json::to_json(*b) : b.error().message(), row.document) << row.input;
  }
}

// --- write-then-read identity ------------------------------------------------------------------------

std::string random_text(std::mt19937_64& rng) {
  static const std::string_view kPieces[] = {"a", "Z", "0", "/", "~", ":", "-", "\"", "\\", "\n", "\t",
                                             "\x01", "\x7f", "é", "€", "😀", " ", "{", "]", ","};
  std::string out;
  const std::size_t n = rng() % 12;
  for (std::size_t i = 0; i < n; ++i) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

ModelBinding random_binding(std::mt19937_64& rng) {
  ModelBinding b;
  b.model = random_text(rng);
  b.upstream = random_text(rng);
  if (rng() % 2) b.effort = random_text(rng);
  b.kind = static_cast<EndpointKind>(rng() % 5);
  return b;
}

TEST(SettingsWriteThenRead, RandomBindingsAndRoleMapsOnEveryWriterAndRoad) {
  std::mt19937_64 rng(0x5e771465);
  for (int i = 0; i < 500; ++i) {
    RoleBindings map;
    for (ModelRole role : all_roles()) {
      if (rng() % 3 == 0) map[role] = random_binding(rng);
    }
    const std::string compact = json::to_json(map);
    auto strict = json::from_json<RoleBindings>(compact);
    ASSERT_TRUE(strict) << compact << ": " << strict.error().message();
    EXPECT_EQ(*strict, map) << compact;

    auto pretty = json::from_document<RoleBindings>(json::to_pretty_json(map));
    ASSERT_TRUE(pretty) << pretty.error().message();
    EXPECT_EQ(*pretty, map);

    nlohmann::json value;
    json::to_value(map, value);
    auto back = json::from_value<RoleBindings>(value);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, map);
  }
}

template <class E>
void expect_every_variant_round_trips(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const E e = static_cast<E>(i);
    const std::string text = json::to_json(e);
    auto strict = json::from_json<E>(text);
    auto doc = json::from_document<E>(text);
    ASSERT_TRUE(strict && doc) << text;
    EXPECT_EQ(*strict, e) << text;
    EXPECT_EQ(*doc, e) << text;
  }
}

TEST(SettingsWriteThenRead, EveryEnumerationVariant) {
  expect_every_variant_round_trips<ModelRole>(kModelRoleCount);
  expect_every_variant_round_trips<EndpointKind>(5);
  expect_every_variant_round_trips<PlanProviderKind>(4);
  expect_every_variant_round_trips<PermissionMode>(3);
  expect_every_variant_round_trips<PresetId>(kPresetCount);
}

TEST(SettingsWriteThenRead, AppliedPresetWithAndWithoutDismissed) {
  AppliedPreset p{PresetId::OpenaiPlan, presets::bindings(PresetId::OpenaiPlan), std::nullopt};
  for (int pass = 0; pass < 2; ++pass) {
    auto back = json::from_json<AppliedPreset>(json::to_json(p));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p);
    p.dismissed = presets::bindings(PresetId::Better);
  }
}

// --- role maps: role order as text, byte order as a value ---------------------------------------------

TEST(RoleMapOrder, TextInRoleOrderValueInByteOrder) {
  RoleBindings map;
  for (ModelRole role : {ModelRole::AutoModeSafety, ModelRole::Leader, ModelRole::Oru}) map[role] = {"m", "u", {}, {}};
  const std::string b = R"({"model":"m","upstream":"u"})";
  EXPECT_EQ(json::to_json(map), R"({"oru":)" + b + R"(,"leader":)" + b + R"(,"auto_mode_safety":)" + b + "}");

  nlohmann::json value;
  json::to_value(map, value);
  std::string rendered;
  json::Writer(rendered).value(value);
  EXPECT_EQ(rendered, R"({"auto_mode_safety":)" + b + R"(,"leader":)" + b + R"(,"oru":)" + b + "}");

  // A role list keeps its own order.
  EXPECT_EQ(json::to_json(std::vector<ModelRole>{ModelRole::Oru, ModelRole::AutoModeSafety, ModelRole::Leader}),
            R"(["oru","auto_mode_safety","leader"])");
}

TEST(RoleMapOrder, BindingValueKeepsOnlySetMembersInByteOrder) {
  nlohmann::json value;
  ModelBinding{"m", "u", "high", EndpointKind::KimiPlan}.to_json(value);
  std::string rendered;
  json::Writer(rendered).value(value);
  EXPECT_EQ(rendered, R"({"effort":"high","kind":"kimi_plan","model":"m","upstream":"u"})");
  EXPECT_EQ(json::to_pretty_json(ModelBinding{"m", "u", {}, {}}), "{\n  \"model\": \"m\",\n  \"upstream\": \"u\"\n}");
}

TEST(RoleNames, ExactSpellingsOnly) {
  EXPECT_EQ(role_from_name("oru"), ModelRole::Oru);
  EXPECT_EQ(role_from_name("auto_mode_safety"), ModelRole::AutoModeSafety);
  for (std::string_view bad : {"Oru", "ORCHESTRATOR", "orchestrator ", "bug-hunter", "BugHunter", "all-rounder", "1", ""}) {
    EXPECT_FALSE(role_from_name(bad)) << bad;
  }
  EXPECT_EQ(debug_name(ModelRole::DesignReviewer), "DesignReviewer");
  EXPECT_EQ(debug_name(ModelRole::AutoModeSafety), "AutoModeSafety");
}

}  // namespace corvane::settings::binding_forms_test
