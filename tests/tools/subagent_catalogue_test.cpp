#include "tools/subagent_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/catalogue_golden.h"

namespace corvane::tools {
namespace {

std::string golden_head() {
  for (const auto& [name, text] : catalogue_golden::kTexts)
    if (name == "Agent") return std::string(text);
  ADD_FAILURE() << "no reviewed Agent text";
  return {};
}

constexpr const char* kVerifier =
    "\n- `verifier`: tests one specific falsifiable claim about code and refuses audits, reviews, bug hunts, and "
    "multi-claim requests";
constexpr const char* kExplorer =
    "\n- `explorer`: bounded reconnaissance delegated to the child: locates code or facts, traces relationships, and "
    "returns a precise map; the caller must not duplicate that reconnaissance while it runs";
constexpr const char* kCheapCoder =
    "\n- `cheap-coder`: implements one bounded, fully specified coding assignment exactly as given";
constexpr const char* kResearcher =
    "\n- `researcher`: researches open questions — external docs, APIs, prior art, standards — and returns "
    "evidence-backed conclusions and trade-offs, never an implementation plan";
constexpr const char* kPartyPooper =
    "\n- `party-pooper`: builds the strongest honest case AGAINST one idea, claim, design, or plan and returns it as "
    "ranked objections; it argues one side by design, so weigh what it returns";
constexpr const char* kDetective =
    "\n- `detective`: tests ONE explicit hypothesis and returns it proved, disproved, or unresolved with the "
    "evidence; give it a claim and a truth value, not a topic";

TEST(SubagentCatalogue, SeventeenSpawnableTypesInTypeOrder) {
  const auto catalogue = subagent::builtin_catalogue();
  ASSERT_EQ(catalogue.size(), 17u);
  for (std::size_t i = 1; i < catalogue.size(); ++i) EXPECT_LT(catalogue[i - 1].type.index(), catalogue[i].type.index());
  for (const auto& entry : catalogue) {
    EXPECT_FALSE(entry.summary.empty());
    EXPECT_NE(entry.type, events::AgentType::Observer);
    EXPECT_NE(entry.type, events::AgentType::Adjudicator);
  }
}

TEST(SubagentCatalogue, AgentDescriptionForThreeRoles) {
  const std::string head = golden_head() + "\n\nBuilt-in subagents:";
  const std::vector<catalogue::Listed> custom = {{"release-notes", "writes the notes\nfrom the log"},
                                                 {"  spaced ", "kept as given  "}};
  const std::string custom_part =
      "\n\nCustom agents available:\n- `release-notes`: writes the notes\nfrom the log\n- `  spaced `: kept as given  ";
  struct Case {
    const char* role;
    std::string builtins;
  };
  const Case cases[] = {
      {"implementer", std::string(kExplorer) + kCheapCoder},
      {"inspector", std::string(kVerifier) + kExplorer + kCheapCoder + kDetective},
      {"oru", std::string(kExplorer) + kCheapCoder + kResearcher + kPartyPooper + kDetective},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subagent::agent_description(c.role, {}), head + c.builtins) << c.role;
    EXPECT_EQ(subagent::agent_description(c.role, custom), head + c.builtins + custom_part) << c.role;
  }
}

TEST(SubagentCatalogue, LeaderSeesTheReviewLanesButNotTheInspectorsOrAuditorsTools) {
  const auto text = subagent::agent_description("leader", {});
  for (const char* lane : {"plan-verifier-gaps", "plan-verifier-scope-creep", "design-verifier-gaps",
                           "design-verifier-scope-creep", "design-reviewer", "plan-reviewer-overengineering",
                           "plan-reviewer-gaps", "plan-reviewer-contracts", "plan-reviewer-industry-standards",
                           "bug-hunter", "researcher"}) {
    EXPECT_NE(text.find(std::string("\n- `") + lane + "`: "), std::string::npos) << lane;
  }
  EXPECT_EQ(text.find("`verifier`"), std::string::npos);
  EXPECT_EQ(text.find("`audit-runner`"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

}  // namespace
}  // namespace corvane::tools
