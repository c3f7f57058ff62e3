// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  isCatalogueRole,
  isPlanKind,
  PLAN_PROVIDERS,
  planBinding,
  planKindOf,
  planProviderOf,
  ROLE_GROUPS,
  ROLES,
  rolesInGroup,
} from "./roles";

describe("role catalogue", () => {
  it("holds the 29 bindable roles, grouped in display order", () => {
    expect(ROLES.map((role) => role.id)).toEqual([
      "oru",
      "orchestrator",
      "leader",
      "planner",
      "designer",
      "ui_designer",
      "implementer",
      "auditor",
      "inspector",
      "documenter",
      "all_rounder",
      "verifier",
      "design_verifier",
      "plan_verifier",
      "design_reviewer",
      "plan_reviewer",
      "explorer",
      "researcher",
      "detective",
      "party_pooper",
      "bug_hunter",
      "cheap_coder",
      "audit_runner",
      "adjudicator",
      "workflow_reviewer",
      "custom_agent",
      "observer",
      "consolidator",
      "auto_mode_safety",
    ]);
    expect(ROLE_GROUPS.map((group) => [group.id, rolesInGroup(group.id).length])).toEqual([
      ["root", 1],
      ["coordination", 2],
      ["planners", 3],
      ["workers", 5],
      ["subagents", 15],
      ["corvane", 3],
    ]);
    expect(new Set(ROLES.map((role) => role.label)).size).toBe(29);
  });

  it("warns on the two roles whose model choice has a cost or safety consequence", () => {
    expect(ROLES.filter((role) => "warning" in role).map((role) => role.id)).toEqual(["observer", "auto_mode_safety"]);
    const observer = ROLES.find((role) => role.id === "observer");
    expect(observer && "warning" in observer && observer.warning).toMatch(/turn it off when you are watching agents yourself\.$/);
  });

  it.each([
    ["oru", true],
    ["custom_agent", true],
    ["ui-designer", false],
    ["Oru", false],
    ["", false],
    [undefined, false],
  ])("%j is a catalogue role: %s", (id, expected) => {
    expect(isCatalogueRole(id)).toBe(expected);
  });
});

describe("plan providers", () => {
  it.each([
    ["openrouter", null],
    ["kimi_plan", "kimi"],
    ["openai_plan", "openai"],
    ["xai_plan", "xai"],
    ["minimax_plan", "minimax"],
    ["kimi", null],
    [undefined, null],
  ])("planProviderOf(%j) is %j", (kind, provider) => {
    expect(planProviderOf(kind)).toBe(provider);
    expect(isPlanKind(kind)).toBe(provider !== null);
  });

  it("binds a role to a plan with no model yet, under the plan's upstream", () => {
    expect(PLAN_PROVIDERS.map(planBinding)).toEqual([
      { kind: "openai_plan", model: "", upstream: "chatgpt", effort: null },
      { kind: "xai_plan", model: "", upstream: "xai", effort: null },
      { kind: "kimi_plan", model: "", upstream: "kimi", effort: null },
      { kind: "minimax_plan", model: "", upstream: "minimax", effort: null },
    ]);
    for (const provider of PLAN_PROVIDERS) expect(planProviderOf(planKindOf(provider))).toBe(provider);
  });
});
