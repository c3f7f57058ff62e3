import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  chooseProjectFolder,
  convertFileSrc,
  DESKTOP_ONLY_COMMANDS,
  desktopOnlyIn,
  openUrl,
  pickFolder,
  type PromptRequest,
} from "./platform";
import { createDesktopTransport, setTransport } from "./transport";
import { FakeBridge, FakeShellInternals } from "./testing";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(createDesktopTransport(bridge));
});

describe("desktop-only commands", () => {
  it.each([
    [false, "project_delete", true],
    [false, "project_archive", false],
    [true, "project_delete", false],
    [true, "project_archive", false],
  ])("in shell %s, %s is desktop-only: %s", (inShell, cmd, expected) => {
    expect(desktopOnlyIn(inShell, cmd)).toBe(expected);
  });

  it("are the ten that carry key material or erase data", () => {
    expect([...DESKTOP_ONLY_COMMANDS].sort()).toEqual(
      [
        "agent_delete",
        "conversation_delete",
        "mcp_oauth_clear",
        "mcp_secret_delete",
        "mcp_secret_set",
        "mcp_server_delete",
        "project_delete",
        "settings_secret_delete",
        "settings_secret_set",
        "skill_delete",
      ].sort(),
    );
  });
});

describe("in-shell flag", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each([
    [true, true],
    [false, false],
    ["yes", false],
    [undefined, false],
  ])("a flag of %s reads as %s, and decides isDesktopOnly", async (flag, expected) => {
    const internals = flag === undefined ? undefined : Object.assign(new FakeShellInternals(), { inShell: flag });
    vi.stubGlobal("__BRISKLODE_INTERNALS__", internals);
    vi.resetModules();
    const platform = await import("./platform");
    expect(platform.inShell).toBe(expected);
    expect(platform.isDesktopOnly("project_delete")).toBe(!expected);
  });

  it("inside the shell the desktop transport cannot be replaced", async () => {
    vi.stubGlobal("__BRISKLODE_INTERNALS__", new FakeShellInternals());
    vi.resetModules();
    const transport = await import("./transport");
    expect(() => transport.setTransport(createDesktopTransport(new FakeBridge()))).toThrow();
  });
});

describe("shell operations", () => {
  it.each([
    ["/home/me/repo", "/home/me/repo"],
    [["/a", "/b"], null],
    [null, null],
  ])("the folder dialog answering %j gives %j", async (reply, expected) => {
    bridge.respond = async () => reply;
    await expect(pickFolder()).resolves.toBe(expected);
    expect(bridge.calls[0]).toEqual({ cmd: "plugin:dialog|open", args: { options: { directory: true } } });
  });

  it("inside the shell the project folder comes from the folder dialog", async () => {
    bridge.respond = async () => "/srv/app";
    const prompt = vi.fn();
    await expect(chooseProjectFolder(prompt, true)).resolves.toBe("/srv/app");
    expect(prompt).not.toHaveBeenCalled();
  });

  it.each([
    ["  /home/you/repo  ", "/home/you/repo"],
    ["   ", null],
    [null, null],
  ])("outside the shell a typed path %j gives %j", async (answer, expected) => {
    const requests: PromptRequest[] = [];
    const prompt = async (request: PromptRequest) => {
      requests.push(request);
      return answer;
    };
    await expect(chooseProjectFolder(prompt, false)).resolves.toBe(expected);
    expect(requests).toEqual([
      {
        message: "Path to the project folder on your desktop:",
        title: "Open project folder",
        placeholder: "C:\\work\\repo  or  /home/you/repo",
        confirmLabel: "Open",
      },
    ]);
    expect(bridge.calls).toEqual([]);
  });

  it("outside the shell a link opens a new browser window without an opener", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openUrl("https://example.org/keys");
    expect(open).toHaveBeenCalledWith("https://example.org/keys", "_blank", "noopener");
    expect(bridge.calls).toEqual([]);
    open.mockRestore();
  });

  it("turns a resource path into a URL of the named scheme", () => {
    expect(convertFileSrc("0190-abc", "mockup")).toBe("mockup://localhost/0190-abc");
    expect(convertFileSrc("a b/c.png")).toBe("asset://localhost/a%20b%2Fc.png");
  });
});
