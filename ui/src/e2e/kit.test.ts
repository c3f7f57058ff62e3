import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createShellBridge } from "../transport/bridge";
import { FakeShellInternals } from "../transport/testing";
import { createDesktopTransport, setTransport } from "../transport/transport";
import { FONT_FACES, installE2eHook } from "./hook";

const script = (name: string) => readFileSync(join(__dirname, "../../e2e", name), "utf8");

// Runs an end-to-end script the way WebDriver does: the prologue and the script as one function body, the
// given arguments, and a completion callback last.
function run(name: string, ...args: unknown[]): Promise<unknown> {
  const body = script("ready.js") + "\n" + script(name);
  return new Promise((resolve) => {
    new Function(body)(...args, resolve);
  });
}

// The shell's object in the page: answers each call at once and lets the test push channel deliveries.
function fakeShell(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const internals = new FakeShellInternals();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  internals.invoke = async (cmd, args) => {
    const wire = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    calls.push({ cmd, args: wire });
    return answer(cmd, wire);
  };
  return { internals, calls, push: (id: number, deliveries: unknown[]) => internals.deliver(id, deliveries) };
}

describe("end-to-end kit", () => {
  let shell: ReturnType<typeof fakeShell>;
  beforeEach(() => {
    shell = fakeShell((cmd, args) => {
      if (cmd === "refuse") throw JSON.stringify({ code: "unknown_command", message: "Command refuse not found" });
      return { cmd, args };
    });
    setTransport(createDesktopTransport(createShellBridge(shell.internals)));
    delete window.__BRISKLODE_E2E__;
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("waits for the hook when a script runs before the page installed it", async () => {
    const answer = run("invoke.js", "project_list", {});
    installE2eHook(window);
    await expect(answer).resolves.toEqual({ ok: true, value: { cmd: "project_list", args: {} } });
  });

  it("answers an invoke round trip and a refusal in the normalised shape", async () => {
    installE2eHook(window);
    await expect(run("invoke.js", "session_card", { sessionId: "s1" })).resolves.toEqual({
      ok: true,
      value: { cmd: "session_card", args: { sessionId: "s1" } },
    });
    await expect(run("invoke.js", "refuse", {})).resolves.toEqual({
      ok: false,
      error: { code: "unknown_command", message: "Command refuse not found" },
    });
  });

  it("hands over live items in the order the desktop sent them", async () => {
    installE2eHook(window);
    await expect(run("live-subscribe.js")).resolves.toEqual({ ok: true });
    const channel = shell.calls.find((call) => call.cmd === "live_subscribe")!.args.channel as string;
    const id = Number(channel.split(":")[1]);
    shell.push(id, [2, 0, 1].map((index) => ({ index, message: { type: "turnActive", n: index } })));
    await expect(run("live-items.js", 3)).resolves.toEqual([0, 1, 2].map((n) => ({ type: "turnActive", n })));
  });

  it("reports the policy refusals the page saw", async () => {
    installE2eHook(window);
    // jsdom enforces no policy: each animation frame stands in for the browser reporting one refusal.
    const directives = ["script-src-elem", "style-src-elem", "img-src"];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
      const refusal = Object.assign(new Event("securitypolicyviolation"), {
        effectiveDirective: directives.shift(),
        blockedURI: "inline",
      });
      window.dispatchEvent(refusal);
      callback(0);
      return 0;
    });
    await expect(run("policy.js")).resolves.toEqual([
      { directive: "script-src-elem", blockedURI: "inline" },
      { directive: "style-src-elem", blockedURI: "inline" },
      { directive: "img-src", blockedURI: "inline" },
    ]);
  });

  it("tells which faces load", async () => {
    const loaded = new Set<string>(FONT_FACES.slice(0, 4));
    Object.defineProperty(document, "fonts", {
      configurable: true,
      value: { load: async () => [], check: (face: string) => loaded.has(face) },
    });
    installE2eHook(window);
    await expect(run("fonts.js")).resolves.toEqual({
      '400 16px "IBM Plex Sans"': true,
      '500 16px "IBM Plex Sans"': true,
      '600 16px "IBM Plex Sans"': true,
      '400 16px "IBM Plex Mono"': true,
      '500 16px "IBM Plex Mono"': false,
    });
    delete (document as { fonts?: unknown }).fonts;
  });
});
