// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import { COMMAND_NAMES, commandKeys, commands, type CommandName } from "./commands";
import { DESKTOP_ONLY_COMMANDS } from "./platform";
import { setTransport } from "./transport";
import { FakeBridge } from "./testing";
import { createDesktopTransport } from "./transport";

// The desktop's command surface, one command per line with the argument keys it reads.
const SURFACE = `
account_delete password
account_status
agent_delete projectId name
agent_list projectId
agent_upsert projectId definition
analytics_get window
answer_user_question sessionId answers
auth_confirm_email email code
auth_resend_code email
auth_reset_confirm email code newPassword
auth_reset_request email
auth_sign_in email password
auth_sign_out
auth_sign_up email password
boot_failure
boot_notices
budget_get
budget_save config
budget_spend_get
conversation_archive id
conversation_delete id
conversation_list
conversation_new
conversation_open id
conversation_rename id title
conversation_unarchive id
design_acknowledge_risk sessionId nodeId
design_attach_note sessionId nodeId note
design_changes_since_sign_off sessionId
design_continue_to_review sessionId
design_edit_node sessionId nodeId title body
design_edit_note sessionId nodeId seq text
design_get sessionId
design_ratify_node sessionId nodeId
design_remove_node sessionId nodeId reason
design_remove_note sessionId nodeId seq
design_sign_off sessionId
design_sign_off_stage sessionId
escalation_inbox_list
focus_set sessionId
global_pause
global_resume
live_subscribe channel
live_unsubscribe channelId
mcp_oauth_authorize projectId server
mcp_oauth_clear projectId server
mcp_secret_delete projectId server key
mcp_secret_set projectId server key value
mcp_secret_status projectId server key
mcp_server_delete projectId name
mcp_server_upsert projectId server
mcp_status
memory_create_cmd params
memory_forget entryId viewScope
memory_inspect entryId viewScope
memory_list params
memory_restore entryId viewScope
memory_scopes
memory_search query sinceMicros untilMicros viewScope
memory_update_cmd params
mockup_bundle sessionId
mockup_present sessionId
model_setup_delete name
model_setup_upsert setup
notification_dismiss id
notification_list
observer_set_enabled enabled
open_questions_list
pause_state
permission_mode_set mode resetOverrides
permission_override_count
permission_rule_delete id
permission_rule_upsert rule
plan_connect_browser provider
plan_connect_cancel provider
plan_connect_device_start provider
plan_disconnect provider
plan_status provider
presence_get
presence_set presence
project_archive projectId
project_create path name
project_delete projectId
project_dir_probe path
project_file_list projectId sessionId
project_list
project_open path
project_pause projectId
project_restore projectId
project_resume projectId
project_resume_all_parked projectId
provider_fallback_set enabled
relay_device_revoke deviceId
relay_pair_cancel
relay_pair_start
relay_status
rewind_apply projectId to paths
rewind_history projectId
rewind_preview projectId to paths
root_session_id
session_archive sessionId
session_card sessionId
session_compaction_request sessionId
session_despawn sessionId
session_list
session_model_binding_set sessionId binding
session_model_state sessionId
session_pause sessionId
session_permission_mode_get sessionId
session_permission_mode_set sessionId mode subtree
session_rename sessionId title
session_resume sessionId
session_role_binding_set sessionId binding
session_spend_get sessionId window
session_stop sessionId
session_subagents sessionId
session_submit sessionId text clientRef
session_transcript sessionId despawnsOnFinish
session_transcript_earlier sessionId beforeSeq despawnsOnFinish
session_unarchive sessionId
session_unpause sessionId
settings_get
settings_list_endpoints model
settings_list_models
settings_list_plan_models
settings_presets
settings_save settings choices
settings_secret_connect provider confirmOverwrite
settings_secret_connect_cancel provider
settings_secret_delete provider
settings_secret_probe provider
settings_secret_set provider key confirmOverwrite
settings_secret_status provider
settings_validate_binding role binding
skill_delete projectId name
skill_list projectId
skill_upsert projectId definition
submit_ruling taskId escalationSeq resolution rationale
updater_check
updater_install
view_state_get
view_state_panel_size panel size
workflow_list
workflow_pause projectId workflowId
workflow_resume projectId workflowId
`;

const expected = new Map(
  SURFACE.trim()
    .split("\n")
    .map((line) => {
      const [name = "", ...keys] = line.trim().split(/\s+/);
      return [name, keys] as const;
    }),
);

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(createDesktopTransport(bridge));
});

// Calls a wrapper through its untyped face, as a test that walks the whole table must.
const call = (name: CommandName, args?: Record<string, unknown>) =>
  (commands[name] as (args?: Record<string, unknown>) => Promise<unknown>)(args);

describe("command table", () => {
  it("holds exactly the 145 desktop commands with their argument keys", () => {
    expect(expected.size).toBe(145);
    expect([...COMMAND_NAMES].sort()).toEqual([...expected.keys()].sort());
    for (const name of COMMAND_NAMES) expect({ name, keys: commandKeys(name) }).toEqual({ name, keys: expected.get(name) });
  });

  it("every wrapper sends its own command with exactly its keys, dropping anything else", async () => {
    const wrappers = COMMAND_NAMES.filter((name) => !DESKTOP_ONLY_COMMANDS.has(name));
    bridge.respond = async (cmd) => (["project_open", "project_create", "conversation_new"].includes(cmd) ? "id-1" : null);
    for (const name of wrappers) {
      const args: Record<string, unknown> = { stray: "must not be sent" };
      for (const key of commandKeys(name)) args[key] = `${key}-value`;
      if (name === "view_state_panel_size") args.size = 12;
      await call(name, args);
    }
    expect(bridge.calls.map((c) => c.cmd)).toEqual(wrappers);
    for (const { cmd, args } of bridge.calls) {
      expect({ cmd, keys: Object.keys(args) }).toEqual({ cmd, keys: commandKeys(cmd as CommandName) });
    }
  });

  it("a command without arguments sends an empty object", async () => {
    await commands.project_list();
    expect(bridge.calls).toEqual([{ cmd: "project_list", args: {} }]);
  });
});

describe("wrapper adaptations", () => {
  it("leaves out an optional key that was not given", async () => {
    await commands.session_transcript({ sessionId: "s1" });
    await commands.session_transcript({ sessionId: "s1", despawnsOnFinish: true });
    await commands.memory_search({ query: "q" });
    expect(bridge.calls.map((c) => c.args)).toEqual([
      { sessionId: "s1" },
      { sessionId: "s1", despawnsOnFinish: true },
      { query: "q" },
    ]);
  });

  it("keeps a null that means something", async () => {
    await commands.session_rename({ sessionId: "s1", title: null });
    await commands.focus_set({ sessionId: null });
    await commands.session_model_binding_set({ sessionId: "s1", binding: null });
    expect(bridge.calls.map((c) => c.args)).toEqual([
      { sessionId: "s1", title: null },
      { sessionId: null },
      { sessionId: "s1", binding: null },
    ]);
  });

  it("sends an unchanged node field as null", async () => {
    await commands.design_edit_node({ sessionId: "s", nodeId: "n", title: "New", body: null });
    await call("design_edit_node", { sessionId: "s", nodeId: "n", body: "text" });
    expect(bridge.calls.map((c) => c.args)).toEqual([
      { sessionId: "s", nodeId: "n", title: "New", body: null },
      { sessionId: "s", nodeId: "n", title: null, body: "text" },
    ]);
  });

  it.each([
    [412.4, 412],
    [412.5, 413],
    [0.2, 0],
  ])("rounds a panel size of %s to %s", async (size, sent) => {
    await commands.view_state_panel_size({ panel: "design.chat", size });
    expect(bridge.calls[0]?.args).toEqual({ panel: "design.chat", size: sent });
  });

  it.each([
    ["project_open", { path: "/w/repo" }],
    ["project_create", { path: "/w/repo", name: "Repo" }],
    ["conversation_new", undefined],
  ] as const)("%s answers the id whether the desktop replies with a text or an object", async (name, args) => {
    bridge.respond = async () => "0190-aaaa";
    await expect(call(name, args)).resolves.toBe("0190-aaaa");
    bridge.respond = async () => ({ id: "0190-bbbb", name: "Repo" });
    await expect(call(name, args)).resolves.toBe("0190-bbbb");
    bridge.respond = async () => ({ name: "no id" });
    await expect(call(name, args)).rejects.toMatchObject({ message: `The desktop answered ${name} without an id.` });
  });

  it("outside the shell refuses the ten desktop-only commands without asking the desktop", async () => {
    for (const name of DESKTOP_ONLY_COMMANDS) {
      await expect(call(name as CommandName, {})).rejects.toMatchObject({ code: "desktop_only" });
    }
    await commands.project_archive({ projectId: "p" });
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["project_archive"]);
  });
});

// Compiled, never run: the wrappers' argument types follow the table.
export function wrapperTypes() {
  // @ts-expect-error a required key is missing
  void commands.session_submit({ sessionId: "s", text: "t" });
  // @ts-expect-error a key the command does not read
  void commands.session_stop({ sessionId: "s", reason: "x" });
  // @ts-expect-error a command with arguments needs them
  void commands.session_stop();
  // @ts-expect-error not a plan provider
  void commands.plan_status({ provider: "openrouter" });
  void commands.session_transcript({ sessionId: "s" });
  const id: Promise<string> = commands.project_open({ path: "/p" });
  return id;
}
