// One thin wrapper per desktop command, all made from the table below: a command's entry lists its argument
// keys, each with the type the wrapper accepts. A wrapper sends exactly those keys (a key whose value is left
// undefined is not sent), so a view cannot slip an unknown argument past the desktop's argument readers.

import type { EndpointKind, PlanProvider } from "../roles";
import { isDesktopOnly } from "./platform";
import { invoke } from "./transport";
import type { LiveChannel } from "./channel";
import type { ChatTurn, PauseState, ProjectRecord, SessionSummary } from "./live";

export interface ModelBinding {
  model: string;
  upstream: string;
  effort: string | null;
  /** Absent means OpenRouter. */
  kind?: EndpointKind;
}

export type AnalyticsWindow =
  | "allTime"
  | "last7d"
  | "last30d"
  | "last90d"
  | { kind: "span"; unit: "hour" | "day" | "month" | "year"; count: number }
  | { kind: "today" };

export type PermissionMode = "auto" | "rules_only" | "accept_all";
export type Presence = "present" | "absent";

export interface QuestionAnswer {
  questionId: string;
  selected: string[];
  freeText: string | null;
}

export interface Resolution {
  Adjudication: "Proceed" | "Abort";
}

type Json = Record<string, unknown>;

// A typed placeholder: the table is runtime data (its keys) that also carries each argument's type.
const arg = <T>() => undefined as unknown as T;
const id = arg<string>;
const text = arg<string>;
const flag = arg<boolean>;
const num = arg<number>;
const obj = arg<Json>;

export const COMMAND_TABLE = {
  account_delete: { password: text() },
  account_status: {},
  agent_delete: { projectId: arg<string | null>(), name: text() },
  agent_list: { projectId: arg<string | null>() },
  agent_upsert: { projectId: arg<string | null>(), definition: obj() },
  analytics_get: { window: arg<AnalyticsWindow>() },
  answer_user_question: { sessionId: id(), answers: arg<QuestionAnswer[]>() },
  auth_confirm_email: { email: text(), code: text() },
  auth_resend_code: { email: text() },
  auth_reset_confirm: { email: text(), code: text(), newPassword: text() },
  auth_reset_request: { email: text() },
  auth_sign_in: { email: text(), password: text() },
  auth_sign_out: {},
  auth_sign_up: { email: text(), password: text() },
  boot_failure: {},
  boot_notices: {},
  budget_get: {},
  budget_save: { config: obj() },
  budget_spend_get: {},
  conversation_archive: { id: id() },
  conversation_delete: { id: id() },
  conversation_list: {},
  conversation_new: {},
  conversation_open: { id: id() },
  conversation_rename: { id: id(), title: text() },
  conversation_unarchive: { id: id() },
  design_acknowledge_risk: { sessionId: id(), nodeId: id() },
  design_attach_note: { sessionId: id(), nodeId: id(), note: text() },
  design_changes_since_sign_off: { sessionId: id() },
  design_continue_to_review: { sessionId: id() },
  design_edit_node: { sessionId: id(), nodeId: id(), title: arg<string | null>(), body: arg<string | null>() },
  design_edit_note: { sessionId: id(), nodeId: id(), seq: num(), text: text() },
  design_get: { sessionId: id() },
  design_ratify_node: { sessionId: id(), nodeId: id() },
  design_remove_node: { sessionId: id(), nodeId: id(), reason: text() },
  design_remove_note: { sessionId: id(), nodeId: id(), seq: num() },
  design_sign_off: { sessionId: id() },
  design_sign_off_stage: { sessionId: id() },
  escalation_inbox_list: {},
  focus_set: { sessionId: arg<string | null>() },
  global_pause: {},
  global_resume: {},
  live_subscribe: { channel: arg<LiveChannel>() },
  live_unsubscribe: { channelId: num() },
  mcp_oauth_authorize: { projectId: arg<string | null>(), server: text() },
  mcp_oauth_clear: { projectId: arg<string | null>(), server: text() },
  mcp_secret_delete: { projectId: arg<string | null>(), server: text(), key: text() },
  mcp_secret_set: { projectId: arg<string | null>(), server: text(), key: text(), value: text() },
  mcp_secret_status: { projectId: arg<string | null>(), server: text(), key: text() },
  mcp_server_delete: { projectId: arg<string | null>(), name: text() },
  mcp_server_upsert: { projectId: arg<string | null>(), server: obj() },
  mcp_status: {},
  memory_create_cmd: { params: obj() },
  memory_forget: { entryId: num(), viewScope: arg<string | undefined>() },
  memory_inspect: { entryId: num(), viewScope: arg<string | undefined>() },
  memory_list: { params: obj() },
  memory_restore: { entryId: num(), viewScope: arg<string | undefined>() },
  memory_scopes: {},
  memory_search: {
    query: text(),
    sinceMicros: arg<number | undefined>(),
    untilMicros: arg<number | undefined>(),
    viewScope: arg<string | undefined>(),
  },
  memory_update_cmd: { params: obj() },
  mockup_bundle: { sessionId: id() },
  mockup_present: { sessionId: id() },
  model_setup_delete: { name: text() },
  model_setup_upsert: { setup: arg<{ name: string; bindings: Record<string, ModelBinding> }>() },
  notification_dismiss: { id: arg<number | string>() },
  notification_list: {},
  observer_set_enabled: { enabled: flag() },
  open_questions_list: {},
  pause_state: {},
  permission_mode_set: { mode: arg<PermissionMode>(), resetOverrides: flag() },
  permission_override_count: {},
  permission_rule_delete: { id: id() },
  permission_rule_upsert: { rule: obj() },
  plan_connect_browser: { provider: arg<PlanProvider>() },
  plan_connect_cancel: { provider: arg<PlanProvider>() },
  plan_connect_device_start: { provider: arg<PlanProvider>() },
  plan_disconnect: { provider: arg<PlanProvider>() },
  plan_status: { provider: arg<PlanProvider>() },
  presence_get: {},
  presence_set: { presence: arg<Presence>() },
  project_archive: { projectId: id() },
  project_create: { path: text(), name: text() },
  project_delete: { projectId: id() },
  project_dir_probe: { path: text() },
  project_file_list: { projectId: id(), sessionId: id() },
  project_list: {},
  project_open: { path: text() },
  project_pause: { projectId: id() },
  project_restore: { projectId: id() },
  project_resume: { projectId: id() },
  project_resume_all_parked: { projectId: id() },
  provider_fallback_set: { enabled: flag() },
  relay_device_revoke: { deviceId: id() },
  relay_pair_cancel: {},
  relay_pair_start: {},
  relay_status: {},
  rewind_apply: { projectId: id(), to: text(), paths: arg<string[] | undefined>() },
  rewind_history: { projectId: id() },
  rewind_preview: { projectId: id(), to: text(), paths: arg<string[] | undefined>() },
  root_session_id: {},
  session_archive: { sessionId: id() },
  session_card: { sessionId: id() },
  session_compaction_request: { sessionId: id() },
  session_despawn: { sessionId: id() },
  session_list: {},
  session_model_binding_set: { sessionId: id(), binding: arg<ModelBinding | null>() },
  session_model_state: { sessionId: id() },
  session_pause: { sessionId: id() },
  session_permission_mode_get: { sessionId: id() },
  session_permission_mode_set: { sessionId: id(), mode: arg<PermissionMode>(), subtree: flag() },
  session_rename: { sessionId: id(), title: arg<string | null>() },
  session_resume: { sessionId: id() },
  session_role_binding_set: { sessionId: id(), binding: arg<ModelBinding>() },
  session_spend_get: { sessionId: id(), window: arg<AnalyticsWindow>() },
  session_stop: { sessionId: id() },
  session_subagents: { sessionId: id() },
  session_submit: { sessionId: id(), text: text(), clientRef: text() },
  session_transcript: { sessionId: id(), despawnsOnFinish: arg<boolean | undefined>() },
  session_transcript_earlier: { sessionId: id(), beforeSeq: num(), despawnsOnFinish: arg<boolean | undefined>() },
  session_unarchive: { sessionId: id() },
  session_unpause: { sessionId: id() },
  settings_get: {},
  settings_list_endpoints: { model: text() },
  settings_list_models: {},
  settings_list_plan_models: {},
  settings_presets: {},
  settings_save: { settings: obj(), choices: arg<Record<string, "moveAll" | "keepExisting">>() },
  settings_secret_connect: { provider: arg<"openrouter">(), confirmOverwrite: flag() },
  settings_secret_connect_cancel: { provider: arg<"openrouter">() },
  settings_secret_delete: { provider: arg<"openrouter">() },
  settings_secret_probe: { provider: arg<"openrouter">() },
  settings_secret_set: { provider: arg<"openrouter">(), key: text(), confirmOverwrite: flag() },
  settings_secret_status: { provider: arg<"openrouter">() },
  settings_validate_binding: { role: text(), binding: arg<ModelBinding>() },
  skill_delete: { projectId: arg<string | null>(), name: text() },
  skill_list: { projectId: arg<string | null>() },
  skill_upsert: { projectId: arg<string | null>(), definition: obj() },
  submit_ruling: {
    taskId: id(),
    escalationSeq: arg<number | null>(),
    resolution: arg<Resolution>(),
    rationale: text(),
  },
  updater_check: {},
  updater_install: {},
  view_state_get: {},
  view_state_panel_size: { panel: text(), size: num() },
  workflow_list: {},
  workflow_pause: { projectId: id(), workflowId: id() },
  workflow_resume: { projectId: id(), workflowId: id() },
} as const;

export type CommandName = keyof typeof COMMAND_TABLE;

export const COMMAND_NAMES = Object.keys(COMMAND_TABLE) as CommandName[];

/** The argument keys a command is sent with, in table order. */
export function commandKeys(name: CommandName): string[] {
  return Object.keys(COMMAND_TABLE[name]);
}

type Table = typeof COMMAND_TABLE;
type OptionalKeys<T> = { [K in keyof T]-?: undefined extends T[K] ? K : never }[keyof T];
type Flatten<T> = { [K in keyof T]: T[K] };
export type CommandArgs<C extends CommandName> = Flatten<
  { -readonly [K in Exclude<keyof Table[C], OptionalKeys<Table[C]>>]: Table[C][K] } & {
    -readonly [K in OptionalKeys<Table[C]>]?: Table[C][K];
  }
>;

/** Replies that callers read, by command; every other reply is passed through as it came. */
export interface CommandReplies {
  project_open: string;
  project_create: string;
  conversation_new: string;
  root_session_id: string | null;
  presence_get: Presence;
  project_dir_probe: boolean;
  mockup_present: boolean;
  settings_secret_status: boolean;
  mcp_secret_status: boolean;
  permission_override_count: number;
  memory_create_cmd: number;
  updater_check: { found: boolean; version: string; notes: string };
  view_state_get: { panelSizes: Record<string, number> };
  boot_failure: { kind: string; message: string } | null;
  account_status: { keychain: string; signedIn: boolean; email: string | null };
  rewind_apply: string[];
  session_list: SessionSummary[];
  project_list: Pick<ProjectRecord, "id" | "name" | "lifecycle" | "phase" | "lastActive">[];
  pause_state: PauseState;
  session_transcript: { turns: ChatTurn[]; windowStartSeq: number; hasEarlier: boolean };
  session_transcript_earlier: { turns: ChatTurn[]; windowStartSeq: number; hasEarlier: boolean };
  workflow_list: { leaderSessionId: string; workflowId: string }[];
}

export type CommandReply<C extends CommandName> = C extends keyof CommandReplies ? CommandReplies[C] : unknown;

type Wrapper<C extends CommandName> = {} extends CommandArgs<C>
  ? (args?: CommandArgs<C>) => Promise<CommandReply<C>>
  : (args: CommandArgs<C>) => Promise<CommandReply<C>>;

export type Commands = { [C in CommandName]: Wrapper<C> };

// A project or conversation id may come back as the text itself or as an object carrying it.
function idFrom(cmd: CommandName) {
  return (reply: unknown): string => {
    if (typeof reply === "string") return reply;
    if (reply !== null && typeof reply === "object") {
      const value = (reply as { id?: unknown }).id;
      if (typeof value === "string") return value;
    }
    throw { code: "bad_reply", message: `The desktop answered ${cmd} without an id.` };
  };
}

type ArgsAdapter = (args: Record<string, unknown>) => Record<string, unknown>;

const ARGS_ADAPTERS: Partial<Record<CommandName, ArgsAdapter>> = {
  view_state_panel_size: (args) => ({ ...args, size: Math.round(args.size as number) }),
  // An unchanged field is sent as null, never left out.
  design_edit_node: (args) => ({ ...args, title: args.title ?? null, body: args.body ?? null }),
};

const REPLY_ADAPTERS: Partial<Record<CommandName, (reply: unknown) => unknown>> = {
  project_open: idFrom("project_open"),
  project_create: idFrom("project_create"),
  conversation_new: idFrom("conversation_new"),
};

const DESKTOP_ONLY_MESSAGE = "This can only be done at the desktop.";

function makeWrapper(name: CommandName): (args?: Record<string, unknown>) => Promise<unknown> {
  const keys = commandKeys(name);
  const adaptArgs = ARGS_ADAPTERS[name];
  const adaptReply = REPLY_ADAPTERS[name];
  return async (given = {}) => {
    // Views check isDesktopOnly and explain themselves; this is the backstop that keeps the request local.
    if (isDesktopOnly(name)) throw { code: "desktop_only", message: DESKTOP_ONLY_MESSAGE };
    const source = adaptArgs ? adaptArgs(given) : given;
    const args: Record<string, unknown> = {};
    for (const key of keys) {
      if (source[key] !== undefined) args[key] = source[key];
    }
    const reply = await invoke(name, args);
    return adaptReply ? adaptReply(reply) : reply;
  };
}

export const commands: Commands = Object.fromEntries(
  COMMAND_NAMES.map((name) => [name, makeWrapper(name)]),
) as unknown as Commands;
