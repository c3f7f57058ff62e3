#include "tools/subagent_catalogue.h"

#include <vector>

#include "tools/role_rules.h"

namespace corvane::tools::subagent {

namespace {

using T = events::AgentType;

constexpr BuiltinSubagent kBuiltins[] = {
    {T::Verifier,
     R"txt(tests one specific falsifiable claim about code and refuses audits, reviews, bug hunts, and multi-claim requests)txt"},
    {T::PlanVerifierGaps,
     R"txt(verifies every binding commitment of the exact final plan is present and correct in the completed implementation; run alongside the plan-verifier scope-creep lane)txt"},
    {T::PlanVerifierScopeCreep,
     R"txt(verifies every change the implementation made traces to a binding plan commitment — no unauthorized additions, substitutions, or out-of-scope work; run alongside the plan-verifier gaps lane)txt"},
    {T::DesignVerifierGaps,
     R"txt(verifies the final plan fully covers every signed behavioral and UI design requirement with concrete realization, steps, and proof; run alongside the design-verifier scope-creep lane)txt"},
    {T::DesignVerifierScopeCreep,
     R"txt(verifies everything the final plan builds traces to a signed requirement, a verified live-tree constraint, or named new evidence — unauthorized machinery gets subtracted; run alongside the design-verifier gaps lane)txt"},
    {T::Explorer,
     R"txt(bounded reconnaissance delegated to the child: locates code or facts, traces relationships, and returns a precise map; the caller must not duplicate that reconnaissance while it runs)txt"},
    {T::AuditRunner,
     R"txt(performs one pass of one named audit dimension over one exact scope)txt"},
    {T::CheapCoder,
     R"txt(implements one bounded, fully specified coding assignment exactly as given)txt"},
    {T::Researcher,
     R"txt(researches open questions — external docs, APIs, prior art, standards — and returns evidence-backed conclusions and trade-offs, never an implementation plan)txt"},
    {T::DesignReviewer,
     R"txt(independently judges one behavioral or UI design and returns findings with a `ready` / `changes-required` verdict; the caller routes valid findings to its producer)txt"},
    {T::PlanReviewerOverengineering,
     R"txt(judges one implementation plan on exactly one dimension — machinery beyond its requirements: unneeded defenses, speculative generality, redundant structure, ceremony, disproportion — and returns findings with a `ready` / `changes-required` verdict; run alongside the other plan-review lanes)txt"},
    {T::PlanReviewerGaps,
     R"txt(judges one implementation plan on exactly one dimension — missing substance: unresolved decisions, absent impact coverage, root causes not fixed, work too thin for the real requirements — and returns findings with a `ready` / `changes-required` verdict; run alongside the other plan-review lanes)txt"},
    {T::PlanReviewerContracts,
     R"txt(judges one implementation plan on exactly one dimension — contract fidelity: load-bearing claims verified against the live tree and primary sources, signed product contract preserved, authority boundaries respected — and returns findings with a `ready` / `changes-required` verdict; run alongside the other plan-review lanes)txt"},
    {T::PlanReviewerIndustryStandards,
     R"txt(judges one implementation plan on exactly one dimension — industry standards: established practice followed, real standards applied and verified, no invented ones, existing primitives reused — and returns findings with a `ready` / `changes-required` verdict; run alongside the other plan-review lanes)txt"},
    {T::PartyPooper,
     R"txt(builds the strongest honest case AGAINST one idea, claim, design, or plan and returns it as ranked objections; it argues one side by design, so weigh what it returns)txt"},
    {T::Detective,
     R"txt(tests ONE explicit hypothesis and returns it proved, disproved, or unresolved with the evidence; give it a claim and a truth value, not a topic)txt"},
    {T::BugHunter,
     R"txt(diagnoses one reported defect to its root cause — mechanism, trigger, scope, repair constraints — for a bug ordinary debugging did not pin quickly)txt"},
};

}  // namespace

std::span<const BuiltinSubagent> builtin_catalogue() { return kBuiltins; }

std::string agent_description(std::string_view role, std::span<const catalogue::Listed> custom) {
  std::vector<catalogue::Listed> offered;
  for (const auto& entry : kBuiltins) {
    if (role_rules::may_target(entry.type, role)) offered.emplace_back(entry.type.as_str(), entry.summary);
  }
  return catalogue::agent_description(offered, custom);
}

}  // namespace corvane::tools::subagent
