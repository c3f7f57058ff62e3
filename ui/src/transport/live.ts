// The shapes of the items the desktop pushes on the live channel, with the fields the interface reads. Items
// of a type not listed here may arrive from a newer desktop; readers skip them.

import type { PlanProvider } from "../roles";

export type Liveness = "live" | "stale" | "unknown" | "faulted" | "dormant";
export type SessionRole = "oru" | "orchestrator" | "leader" | "peer" | "observer" | "subagent";

export interface ProjectRecord {
  id: string;
  name: string;
  path: string;
  lifecycle: "active" | "archived";
  health: string;
  fault?: string;
  phase: string | null;
  paused?: { kind: string; scope?: string; spentUsdMicros?: number };
  lastActive: number;
}

export interface SessionSummary {
  sessionId: string;
  parentId?: string;
  projectId?: string;
  role: SessionRole;
  agentType?: string;
  name: string;
  archived: boolean;
  title: string | null;
  liveness: Liveness;
  turnActive: boolean;
  parkedFailed: boolean;
  openPark: unknown;
}

export type ChatTurn = { id: string; ts: string } & (
  | { kind: "message"; author: string; text: string; sentTs?: string; clientRefs?: string[]; authorHandle?: string }
  | { kind: "tool"; action: string; args: unknown }
  | {
      kind: "toolResult";
      causedBy: string;
      ok: boolean;
      error?: string;
      output?: string;
      truncated: boolean;
      sizeBytes: number;
      offloadRef?: string;
    }
  | { kind: "thinking"; author: string; text: string }
  | { kind: "interrupted"; reason: string }
  | {
      kind: "failed";
      reason: string;
      cause: "RateLimited" | "OutOfCredits" | "Auth" | "PlanRateLimited" | "PlanAuth" | "Other";
      planProvider?: PlanProvider;
    }
  | { kind: "compaction" }
  | { kind: "memoryRecalled"; memories: Record<string, unknown>[] }
);

export interface EscalationEntry {
  id: string;
  title: string;
  [field: string]: unknown;
}

export type PauseTarget =
  | { kind: "global" }
  | { kind: "project"; projectId: string }
  | { kind: "workflow"; projectId: string; workflowId: string }
  | { kind: "session"; sessionId: string };

export interface PauseState {
  operatorDecisions: { target: PauseTarget; decision: "paused" | "resumed" }[];
  budgetHolds: { target: PauseTarget; scope: "project" | "global"; spentUsdMicros: number; capUsdMicros: number }[];
  outOfCredits: PauseTarget[];
}

export type NotificationRoute =
  | { kind: "session"; sessionId: string; view?: "designChanges" }
  | { kind: "escalation"; escalationId: string }
  | { kind: "spendLimits" }
  | { kind: "account" }
  | { kind: "models"; role: string }
  | { kind: "credits" };

export interface PlanStatusFields {
  state: string;
  label: string;
  usage: unknown;
  device: unknown;
  detail: unknown;
  usable: boolean;
  browserFlow: unknown;
}

export interface DesignNode {
  id: string;
  parent: string | null;
  order: number;
  title: string;
  body: string;
  why: string;
  kind: "design" | "feature" | "task" | "aspect" | "item" | "surface";
  facet?: "happy-path" | "edge-cases" | "rules";
  provenance: "stated" | "sensible-default" | "assumed" | "needs-your-call";
  status: "draft" | "confirmed" | "changed";
  risk: { description: string; resolvable: boolean; acknowledged: boolean } | null;
  notes: { seq: number; text: string }[];
}

export interface UserQuestion {
  questionId: string;
  header: string;
  prompt: string;
  options: { label: string; description: string }[];
  multiSelect: boolean;
}

export type KnownLiveItem =
  | { type: "projectUpserted"; project: ProjectRecord }
  | { type: "projectPhaseChanged"; projectId: string; phase: string | null }
  | { type: "projectRemoved"; projectId: string }
  | { type: "projectFilesChanged"; projectId: string }
  | { type: "sessionSpawned"; session: SessionSummary }
  | { type: "sessionEnded"; sessionId: string }
  | { type: "livenessChanged"; sessionId: string; liveness: Liveness }
  | { type: "parkedChanged"; sessionId: string; parked: boolean }
  | {
      type: "escalationParkChanged";
      sessionId: string;
      park: { floor: "operator" | "orchestrator" | "leader" | "supervisor"; entry: EscalationEntry } | null;
    }
  | { type: "taskChanged"; sessionId: string; task: string }
  | { type: "sessionTitleChanged"; sessionId: string; title?: string | null }
  | { type: "sessionArchivedChanged"; sessionId: string; archived: boolean }
  | { type: "statusChanged"; sessionId: string; status: "nominal" | "attention" }
  | { type: "reasoningDelta"; sessionId: string; delta: string }
  | { type: "reasoningCleared"; sessionId: string }
  | { type: "answerDelta"; sessionId: string; delta: string }
  | { type: "segmentCommitted"; sessionId: string; turnId: string; kind: "thinking" | "answer" }
  | { type: "toolOutputDelta"; sessionId: string; toolUseId: string; delta: string }
  | { type: "turnActive"; sessionId: string; active: boolean }
  | { type: "turnAppended"; sessionId: string; turn: ChatTurn }
  | { type: "escalationPosted"; entry: EscalationEntry }
  | { type: "escalationResolved"; escalationId: string }
  | {
      type: "notificationRaised";
      id: string | number;
      kind: string;
      project?: string;
      since: number;
      title: string;
      body: string;
      route: NotificationRoute;
    }
  | { type: "notificationCleared"; id: string | number }
  | { type: "accountChanged"; keychain: string; signedIn: boolean; email: string | null }
  | ({ type: "planChanged"; provider: PlanProvider } & PlanStatusFields)
  | {
      type: "conversationUpserted";
      conversation: { id: string; title: string; status: string; pinned: boolean; lastActive: number };
    }
  | { type: "conversationRemoved"; conversationId: string }
  | {
      type: "workflowUpdated";
      workflow: {
        leaderSessionId: string;
        workflowId: string;
        currentPhaseId: string | null;
        phases: { id: string; name: string; state: string; detail?: string }[];
      };
    }
  | {
      type: "todosChanged";
      sessionId: string;
      todos: { content: string; activeForm: string; status: "pending" | "in_progress" | "completed" }[];
    }
  | {
      type: "designGraphChanged";
      sessionId: string;
      graph: { nodes: DesignNode[]; signable: boolean; committed?: { current: unknown } };
    }
  | { type: "userQuestionPosed"; sessionId: string; questions: UserQuestion[] }
  | { type: "userQuestionAnswered"; sessionId: string; answers: { questionId: string }[] }
  | { type: "designNodeRevealed"; sessionId: string; nodeId: string }
  | { type: "mockupChanged"; sessionId: string; workflowId: string }
  | { type: "presenceChanged"; presence: "present" | "absent" }
  | { type: "permissionPostureChanged"; mode: "auto" | "rules_only" | "accept_all" }
  | { type: "sessionPermissionModesChanged" }
  | { type: "permissionRulesChanged" }
  | ({ type: "pauseStateChanged" } & PauseState)
  | { type: "deltaBatch"; deltas: KnownLiveItem[] };

export type LiveItemType = KnownLiveItem["type"];
