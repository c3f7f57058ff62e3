// Presets checked by their structure (never by re-typing the tables), the fill, the binding checks and
// the settings loader's silent reader of "applied_preset".
#include "settings/document/presets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/json/roads.h"

namespace corvane::settings::presets_test {

TEST(Presets, EveryPresetBindsEachRoleOnceAndInfersToItself) {
  for (PresetId id : presets::all()) {
    const auto rows = presets::rows(id);
    std::set<ModelRole> roles;
    for (const auto& [role, binding] : rows) {
      roles.insert(role);
      EXPECT_EQ(binding.state(), ModelBinding::State::Complete) << json_name(id);
      ModelBinding normalized = binding;
      EXPECT_TRUE(normalized.normalize()) << binding.model << " " << binding.upstream;
      EXPECT_EQ(normalized, binding) << "a preset row must already be normal";
      // The plan preset runs on the ChatGPT plan, the others on OpenRouter.
      if (id == PresetId::OpenaiPlan) {
        EXPECT_EQ(binding.kind, EndpointKind::OpenAiPlan);
        EXPECT_EQ(binding.upstream, "chatgpt");
      } else {
        EXPECT_EQ(binding.kind, EndpointKind::OpenRouter);
      }
    }
    EXPECT_EQ(rows.size(), kModelRoleCount);
    EXPECT_EQ(roles.size(), kModelRoleCount);
    EXPECT_EQ(presets::infer(presets::bindings(id)), id) << json_name(id);
  }
}

TEST(Presets, AnyChangedRoleInfersNone) {
  for (PresetId id : presets::all()) {
    for (ModelRole role : all_roles()) {
      RoleBindings changed_kind = presets::bindings(id);
      changed_kind[role].kind = changed_kind[role].kind == EndpointKind::OpenRouter ? EndpointKind::OpenAiPlan
                                                                                    : EndpointKind::OpenRouter;
      EXPECT_EQ(presets::infer(changed_kind), std::nullopt) << json_name(id) << " " << role_name(role);

      RoleBindings changed_effort = presets::bindings(id);
      changed_effort[role].effort = changed_effort[role].effort == "low" ? "high" : "low";
      EXPECT_EQ(presets::infer(changed_effort), std::nullopt) << json_name(id) << " " << role_name(role);

      RoleBindings no_effort = presets::bindings(id);
      no_effort[role].effort.reset();
      EXPECT_EQ(presets::infer(no_effort), std::nullopt);

      RoleBindings missing = presets::bindings(id);
      missing.erase(role);
      EXPECT_EQ(presets::infer(missing), std::nullopt);
    }
  }
}

TEST(Presets, PlanTableOnOpenRouterIsNoPreset) {
  RoleBindings map = presets::bindings(PresetId::OpenaiPlan);
  for (auto& [role, binding] : map) binding.kind = EndpointKind::OpenRouter;
  EXPECT_EQ(presets::infer(map), std::nullopt);
}

TEST(Presets, DefaultsAreCheaperAndTheFillKeepsThem) {
  EXPECT_EQ(presets::infer(bindings::defaults()), PresetId::Cheaper);
  RoleBindings filled;
  bindings::fill_missing(filled);
  EXPECT_EQ(filled, bindings::defaults());
  RoleBindings again = filled;
  bindings::fill_missing(again);
  EXPECT_EQ(again, filled);

  const auto list = presets::list();
  ASSERT_EQ(list.size(), kPresetCount);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, presets::all()[i]);
    EXPECT_EQ(list[i].is_default, list[i].id == PresetId::Cheaper);
    EXPECT_EQ(list[i].bindings, presets::bindings(list[i].id));
    EXPECT_FALSE(list[i].label.empty());
  }
  EXPECT_EQ(list[1].label, "I have some money");
}

TEST(Presets, FillReplacesIncompleteBindingsAndKeepsCompleteOnes) {
  RoleBindings map;
  map[ModelRole::Oru] = {"my/model", "", "high", EndpointKind::OpenRouter};            // partial
  map[ModelRole::Leader] = {"", "novita/fp8", std::nullopt, EndpointKind::XaiPlan};      // partial the other way
  map[ModelRole::Planner] = {"", "", std::nullopt, EndpointKind::OpenRouter};            // empty
  map[ModelRole::Designer] = {"grok-4", "xai", " odd ", EndpointKind::XaiPlan};          // complete, kept as is
  bindings::fill_missing(map);
  EXPECT_EQ(map.size(), kModelRoleCount);
  for (ModelRole r : {ModelRole::Oru, ModelRole::Leader, ModelRole::Planner}) EXPECT_EQ(map[r], bindings::defaults().at(r));
  EXPECT_EQ(map[ModelRole::Designer], (ModelBinding{"grok-4", "xai", " odd ", EndpointKind::XaiPlan}));
  EXPECT_EQ(presets::infer(map), std::nullopt);
}

TEST(BindingChecks, NormaliseTrimsEffortAndEmptiesModellessBindings) {
  struct Case {
    std::optional<std::string> effort;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"", std::nullopt}, {"   ", std::nullopt}, {"\u3000\t", std::nullopt},
                        {" high ", "high"}, {"max", "max"},      {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    ModelBinding b{"openai/gpt-5.6-luna", "openai", c.effort, EndpointKind::OpenRouter};
    ASSERT_TRUE(b.normalize());
    EXPECT_EQ(b.effort, c.want) << c.effort.value_or("<none>");
  }
  ModelBinding upstream_only{"", "novita/fp8", "high", EndpointKind::KimiPlan};
  ASSERT_TRUE(upstream_only.normalize());
  EXPECT_EQ(upstream_only, ModelBinding{});
}

TEST(BindingChecks, ValidateReportsTheFirstRoleInRoleOrder) {
  const std::string slug_text = models::ModelSlugError{models::ModelSlugError::Kind::InvalidSlug}.message();
  const std::string tag_text = models::ModelSlugError{models::ModelSlugError::Kind::InvalidUpstream}.message();
  struct Case {
    RoleBindings map;
    std::optional<ModelRole> role;
    std::string message;
  };
  const Case cases[] = {
      {{{ModelRole::Leader, {"bad slug", "", {}, {}}}}, ModelRole::Leader, slug_text},
      {{{ModelRole::Leader, {"ok/model", "bad tag", {}, {}}}}, ModelRole::Leader, tag_text},
      {{{ModelRole::Leader, {"ok/model", "", {}, {}}}}, ModelRole::Leader,
       "binding is partially configured \u2014 upstream is empty. Either fill both model and upstream, or clear both."},
      // A slug failure anywhere comes before a partial binding earlier in role order.
      {{{ModelRole::Oru, {"ok/model", "", {}, {}}}, {ModelRole::AutoModeSafety, {"..", "x", {}, {}}}},
       ModelRole::AutoModeSafety, slug_text},
      {{{ModelRole::Oru, {"", "novita/fp8", {}, {}}}, {ModelRole::Leader, {"ok/model", "ok", " x ", {}}}}, std::nullopt, ""},
  };
  for (Case c : cases) {
    auto got = bindings::validate(c.map);
    if (!c.role) {
      EXPECT_TRUE(got);
      EXPECT_EQ(c.map[ModelRole::Oru], ModelBinding{});
      EXPECT_EQ(c.map[ModelRole::Leader].effort, "x");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().role, *c.role);
    EXPECT_EQ(got.error().message, c.message);
  }
  EXPECT_EQ(bindings::partially_configured_message("model"),
            "binding is partially configured \u2014 model is empty. Either fill both model and upstream, or clear both.");
}

// --- the loader's silent reader ------------------------------------------------------------------------

TEST(AppliedPresetLenientReader, DropsWhatItCannotUse) {
  const ModelBinding mu{"m", "u", {}, {}};
  struct Case {
    const char* text;  // nullptr: the key is absent
    std::optional<AppliedPreset> want;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {"[\"better\",{}]", std::nullopt},
      {R"({"bindings":{}})", std::nullopt},
      {R"({"id":"better"})", std::nullopt},
      {R"({"id":"nope","bindings":{}})", std::nullopt},
      {R"({"id":1,"bindings":{}})", std::nullopt},
      {R"({"id":"better","bindings":[]})", std::nullopt},
      {R"({"id":"better","bindings":{},"dismissed":5})", AppliedPreset{PresetId::Better, {}, std::nullopt}},
      {R"({"id":{"balanced":null},"bindings":{"oru":["m","u"]}})",
       AppliedPreset{PresetId::Balanced, {{ModelRole::Oru, mu}}, std::nullopt}},
      // A bad entry is dropped alone: unknown role, undecodable binding.
      {R"({"id":"cheaper","bindings":{"nope":["m","u"],"oru":"m","leader":{"model":"m","upstream":"u"}},
           "dismissed":{"Leader":["a","b"],"planner":["m","u","high","openai"],"oru":["m","u"]}})",
       AppliedPreset{PresetId::Cheaper, {{ModelRole::Leader, mu}}, RoleBindings{{ModelRole::Oru, mu}}}},
  };
  for (const Case& c : cases) {
    std::optional<nlohmann::json> value;
    if (c.text) {
      auto parsed = json::parse_document(c.text);
      ASSERT_TRUE(parsed) << c.text;
      value = std::move(*parsed);
    }
    EXPECT_EQ(presets::read_applied_preset(value ? &*value : nullptr), c.want) << (c.text ? c.text : "<absent>");
  }
}

TEST(AppliedPresetStrictReader, RefusesWhatTheLenientOneDrops) {
  // The save path reads the same value strictly: one bad entry refuses the whole record.
  auto got = json::from_document<AppliedPreset>(R"({"id":"cheaper","bindings":{"oru":"m"}})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(invalid type: string "m", expected struct ModelBinding)");
}

}  // namespace corvane::settings::presets_test
