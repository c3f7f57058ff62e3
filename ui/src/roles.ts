// The bindable roles and the provider plans a role can run on. A role id here names a binding, which may
// cover several of the desktop's built-in roles (one plan-reviewer binding covers all four review lanes), so
// these ids are not the desktop's kebab-case role names.

export const PLAN_PROVIDERS = ["openai", "xai", "kimi", "minimax"] as const;
export type PlanProvider = (typeof PLAN_PROVIDERS)[number];

export type PlanKind = "openai_plan" | "xai_plan" | "kimi_plan" | "minimax_plan";
export type EndpointKind = "openrouter" | PlanKind;

const PLAN_KIND: Record<PlanProvider, PlanKind> = {
  openai: "openai_plan",
  xai: "xai_plan",
  kimi: "kimi_plan",
  minimax: "minimax_plan",
};

const PLAN_UPSTREAM: Record<PlanProvider, string> = {
  openai: "chatgpt",
  xai: "xai",
  kimi: "kimi",
  minimax: "minimax",
};

export function isPlanProvider(value: unknown): value is PlanProvider {
  return typeof value === "string" && (PLAN_PROVIDERS as readonly string[]).includes(value);
}

/** The provider whose plan an endpoint kind names, or null for any other kind (OpenRouter among them). */
export function planProviderOf(kind: string | null | undefined): PlanProvider | null {
  for (const provider of PLAN_PROVIDERS) {
    if (PLAN_KIND[provider] === kind) return provider;
  }
  return null;
}

export function isPlanKind(kind: string | null | undefined): boolean {
  return planProviderOf(kind) !== null;
}

export function planKindOf(provider: PlanProvider): PlanKind {
  return PLAN_KIND[provider];
}

export interface PlanBinding {
  kind: PlanKind;
  model: string;
  upstream: string;
  effort: null;
}

/** A binding to a plan starts with no model: the user picks one from the plan's catalogue next. */
export function planBinding(provider: PlanProvider): PlanBinding {
  return { kind: PLAN_KIND[provider], model: "", upstream: PLAN_UPSTREAM[provider], effort: null };
}

export type RoleGroupId = "root" | "coordination" | "planners" | "workers" | "subagents" | "corvane";

export interface RoleGroup {
  id: RoleGroupId;
  label: string;
  description: string;
}

export const ROLE_GROUPS: readonly RoleGroup[] = [
  { id: "root", label: "Root", description: "Your home assistant." },
  { id: "coordination", label: "Coordination", description: "The agents that run the project and hand out the work." },
  {
    id: "planners",
    label: "Planners",
    description: "The agents that design what gets built and plan how to build it.",
  },
  { id: "workers", label: "Workers", description: "The agents that do the work and check each other." },
  {
    id: "subagents",
    label: "Subagents",
    description: "One-shot helpers spawned for a single bounded job — each reports once and ends.",
  },
  { id: "corvane", label: "Corvane", description: "Background calls the corvane makes on its own." },
];

export interface Role {
  id: string;
  label: string;
  group: RoleGroupId;
  description: string;
  /** Shown beside the description where choosing a model for the role has a cost or safety consequence. */
  warning?: string;
}

export const ROLES = [
  {
    id: "oru",
    label: "Oru",
    group: "root",
    description:
      "Your main assistant: answers directly, handles general machine tasks, and routes and oversees project work.",
  },
  {
    id: "orchestrator",
    label: "Orchestrator",
    group: "coordination",
    description:
      "Owns one project: sets direction, handles simple requests, creates and gates workflows, and reports to you.",
  },
  {
    id: "leader",
    label: "Leader",
    group: "coordination",
    description:
      "Runs one workflow: assembles and directs its team, verifies each phase, and reports to the Orchestrator.",
  },
  {
    id: "planner",
    label: "Planner",
    group: "planners",
    description:
      "Turns approved requirements and designs into a complete technical implementation plan; it does not write code.",
  },
  {
    id: "designer",
    label: "Designer",
    group: "planners",
    description:
      "Turns your intent into a signed behavioral design covering flows, rules, states, failures, and outcomes.",
  },
  {
    id: "ui_designer",
    label: "UI designer",
    group: "planners",
    description:
      "Turns the signed behavioral design into an interactive mockup and interface contract for your approval.",
  },
  {
    id: "implementer",
    label: "Implementer",
    group: "workers",
    description: "Executes the approved technical plan and writes meaningful tests.",
  },
  {
    id: "auditor",
    label: "Auditor",
    group: "workers",
    description:
      "Runs the post-implementation audit, verifies findings, fixes every valid defect, records dispositions, and re-audits when warranted.",
  },
  {
    id: "inspector",
    label: "Inspector",
    group: "workers",
    description:
      "Periodically reviews recent work across one workflow or project, then reports verified findings to its Leader or Orchestrator; it never fixes the work.",
  },
  {
    id: "documenter",
    label: "Documenter",
    group: "workers",
    description: "Updates in-scope documentation, examples, and comments to match the product.",
  },
  {
    id: "all_rounder",
    label: "All-rounder",
    group: "workers",
    description:
      "Handles one bounded task end to end for the Orchestrator, running a workflow's phases on itself — plan, review, implement, verify, audit, test, integrate — then stays available for the next one.",
  },
  {
    id: "verifier",
    label: "Verifier",
    group: "subagents",
    description:
      "Verifies concrete facts about the codebase — for example, ‘Does feature X handle input Y this way?’",
  },
  {
    id: "design_verifier",
    label: "Design verifier",
    group: "subagents",
    description:
      "Before implementation, checks the final technical plan against every signed behavioral and UI requirement. One model binding covers both lanes: full coverage, and no unauthorized additions.",
  },
  {
    id: "plan_verifier",
    label: "Plan verifier",
    group: "subagents",
    description:
      "After implementation, checks the product against the plan. One model binding covers both lanes: every binding commitment honored, and no unauthorized changes.",
  },
  {
    id: "design_reviewer",
    label: "Design reviewer",
    group: "subagents",
    description:
      "Independently reviews a signed behavioral or UI design for completeness, coherence, and readiness before planning.",
  },
  {
    id: "plan_reviewer",
    label: "Plan reviewer",
    group: "subagents",
    description:
      "Independently reviews a technical plan before implementation. One model binding covers all four lanes: overengineering, gaps, contracts, and industry standards.",
  },
  {
    id: "explorer",
    label: "Explorer",
    group: "subagents",
    description: "Summarizes requested parts of a codebase.",
  },
  {
    id: "researcher",
    label: "Researcher",
    group: "subagents",
    description:
      "Investigates one assigned question, verifies its sources, and reports synthesized evidence; it neither plans nor implements.",
  },
  {
    id: "detective",
    label: "Detective",
    group: "subagents",
    description:
      "Tests one explicit hypothesis against the evidence and reports it proven, disproven, or unresolved.",
  },
  {
    id: "party_pooper",
    label: "Party pooper",
    group: "subagents",
    description:
      "Adversarially critiques an idea, claim, design, plan, or proposal to expose evidence-backed failure modes; it advises but does not decide.",
  },
  {
    id: "bug_hunter",
    label: "Bug hunter",
    group: "subagents",
    description:
      "Reproduces a reported defect, proves its root cause, maps its trigger and scope, and defines repair constraints; it does not implement the fix.",
  },
  {
    id: "cheap_coder",
    label: "Cheap coder",
    group: "subagents",
    description:
      "Implements and verifies one bounded, fully specified coding task without changing its design or scope.",
  },
  {
    id: "audit_runner",
    label: "Audit runner",
    group: "subagents",
    description:
      "Runs one audit pass over an exact scope for a named dimension, such as security or best practices, and reports findings to the Auditor; it never edits or decides fixes.",
  },
  {
    id: "adjudicator",
    label: "Adjudicator",
    group: "subagents",
    description:
      "Independently resolves one dispute between an Inspector and a Leader or Orchestrator, issuing an evidence-backed ruling.",
  },
  {
    id: "workflow_reviewer",
    label: "Workflow reviewer",
    group: "subagents",
    description:
      "Before launch or re-planning, approves or rejects a proposed workflow for completeness, coherence, and appropriate scope.",
  },
  {
    id: "custom_agent",
    label: "Custom agents",
    group: "subagents",
    description:
      "All user-authored one-shot agents use this binding; their duties come from each agent’s definition.",
  },
  {
    id: "observer",
    label: "Observer",
    group: "corvane",
    description:
      "Watches a team’s persistent agents for verified drift, rule violations, and reward hacking. It interferes when these are detected.",
    warning:
      "It reviews every persistent agent's work as it happens, so it can be costly — turn it off when you are watching agents yourself.",
  },
  {
    id: "consolidator",
    label: "Consolidator",
    group: "corvane",
    description:
      "Distills noisy session activity into durable memory, then deduplicates, merges, and replaces stale memories in the background.",
  },
  {
    id: "auto_mode_safety",
    label: "Safety classifier",
    group: "corvane",
    description:
      "Screens tool calls not settled by permission rules, clearing safe actions and blocking risky or uncertain ones before they run.",
    warning:
      "Models less capable than Claude Sonnet 4.6 are not recommended here — a weaker model weakens the safety screen on every risky tool call. The screen also runs with reasoning switched off for speed, so only models that can answer without reasoning work: one that cannot (the ChatGPT plan's codex-family models, for example) fails every screened call.",
  },
] as const satisfies readonly Role[];

export type RoleId = (typeof ROLES)[number]["id"];

const ROLE_BY_ID: ReadonlyMap<string, Role> = new Map(ROLES.map((role) => [role.id, role]));

export function isCatalogueRole(id: unknown): id is RoleId {
  return typeof id === "string" && ROLE_BY_ID.has(id);
}

export function roleById(id: string): Role | undefined {
  return ROLE_BY_ID.get(id);
}

export function rolesInGroup(group: RoleGroupId): Role[] {
  return ROLES.filter((role) => role.group === group);
}
