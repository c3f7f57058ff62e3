// What the interface asks of the shell itself rather than of the application, and the commands that never
// leave the desktop's own window.

import { invoke, inShell } from "./transport";

/** Commands that carry key material or erase data: a companion host refuses them before sending anything. */
export const DESKTOP_ONLY_COMMANDS: ReadonlySet<string> = new Set([
  "settings_secret_set",
  "settings_secret_delete",
  "mcp_secret_set",
  "mcp_secret_delete",
  "mcp_oauth_clear",
  "mcp_server_delete",
  "project_delete",
  "conversation_delete",
  "skill_delete",
  "agent_delete",
]);

export function desktopOnlyIn(inShellFlag: boolean, cmd: string): boolean {
  return !inShellFlag && DESKTOP_ONLY_COMMANDS.has(cmd);
}

export function isDesktopOnly(cmd: string): boolean {
  return desktopOnlyIn(inShell, cmd);
}

export { inShell };

export function restartApp(): Promise<unknown> {
  return invoke("plugin:process|restart");
}

export async function openUrl(url: string): Promise<void> {
  if (inShell) {
    await invoke("plugin:opener|open_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener");
}

/** The folder the user picked, or null when the dialog was cancelled. */
export async function pickFolder(): Promise<string | null> {
  const chosen = await invoke("plugin:dialog|open", { options: { directory: true } });
  return typeof chosen === "string" ? chosen : null;
}

export async function appVersion(): Promise<string> {
  return String(await invoke("plugin:app|version"));
}

/** A page-loadable URL for a resource path under one of the shell's schemes. */
export function convertFileSrc(path: string, scheme = "asset"): string {
  return `${scheme}://localhost/${encodeURIComponent(path)}`;
}

export interface PromptRequest {
  message: string;
  title: string;
  placeholder: string;
  confirmLabel: string;
}

export type PromptDialog = (request: PromptRequest) => Promise<string | null>;

/**
 * The folder of a project to open: the shell's folder dialog inside the desktop; outside it, a typed path
 * asked through the dialog queue's prompt. Null when cancelled or left empty.
 */
export async function chooseProjectFolder(prompt: PromptDialog, inShellFlag: boolean = inShell): Promise<string | null> {
  if (inShellFlag) return pickFolder();
  const answer = await prompt({
    message: "Path to the project folder on your desktop:",
    title: "Open project folder",
    placeholder: "C:\\work\\repo  or  /home/you/repo",
    confirmLabel: "Open",
  });
  const path = answer?.trim() ?? "";
  return path === "" ? null : path;
}
