import { describe, expect, it } from "vitest";
import { createShellBridge } from "./bridge";
import { createDesktopTransport, type LiveItem } from "./transport";
import { FakeBridge, FakeShellInternals } from "./testing";

// Lets the promise jobs already queued run.
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("desktop transport", () => {
  it("sends an empty argument object when none is given", async () => {
    const bridge = new FakeBridge();
    bridge.respond = async () => [];
    await createDesktopTransport(bridge).invoke("project_list");
    expect(bridge.calls).toEqual([{ cmd: "project_list", args: {} }]);
  });

  it.each([
    ["an error object", { code: "no_such_session", message: "gone" }],
    ["a JSON text", '{"code":"nested","message":"inside"}'],
    ["a plain text", "Command x not found"],
  ])("rejects with %s exactly as the desktop returned it", async (_, failure) => {
    const bridge = new FakeBridge();
    bridge.respond = () => Promise.reject(failure);
    await expect(createDesktopTransport(bridge).invoke("session_card", { sessionId: "s" })).rejects.toBe(failure);
  });

  it("subscribes with the channel text and hands pushed items to the handler in order", async () => {
    const bridge = new FakeBridge();
    const seen: LiveItem[] = [];
    await createDesktopTransport(bridge).subscribeLive((live) => seen.push(live));
    const [subscribe] = bridge.callsOf("live_subscribe");
    const id = [...bridge.channels.keys()][0]!;
    expect(subscribe?.args).toEqual({ channel: `__CHANNEL__:${id}` });
    bridge.push(id, { index: 1, message: { type: "b" } });
    bridge.push(id, { index: 0, message: { type: "a" } });
    expect(seen.map((live) => live.type)).toEqual(["a", "b"]);
  });

  it("unsubscribes once however often unsubscribe is called, and ignores later items", async () => {
    const bridge = new FakeBridge();
    const seen: LiveItem[] = [];
    const unsubscribe = await createDesktopTransport(bridge).subscribeLive((live) => seen.push(live));
    const id = [...bridge.channels.keys()][0]!;
    bridge.push(id, { index: 0, message: { type: "before" } });
    unsubscribe();
    unsubscribe();
    bridge.push(id, { index: 1, message: { type: "after" } });
    expect(bridge.callsOf("live_unsubscribe")).toEqual([{ cmd: "live_unsubscribe", args: { channelId: id } }]);
    expect(seen.map((live) => live.type)).toEqual(["before"]);
  });

  it("ignores a failed live_unsubscribe", async () => {
    const bridge = new FakeBridge();
    bridge.respond = (cmd) => (cmd === "live_unsubscribe" ? Promise.reject("refused") : Promise.resolve(null));
    const unsubscribe = await createDesktopTransport(bridge).subscribeLive(() => {});
    expect(() => unsubscribe()).not.toThrow();
    // An unhandled rejection would fail the run once the microtasks drain.
    await flush();
  });

  it("rejects when live_subscribe is refused, and drops the channel", async () => {
    const bridge = new FakeBridge();
    bridge.respond = () => Promise.reject({ code: "internal", message: "no live hub" });
    await expect(createDesktopTransport(bridge).subscribeLive(() => {})).rejects.toEqual({
      code: "internal",
      message: "no live hub",
    });
    expect(bridge.channels.size).toBe(0);
    expect(bridge.released).toHaveLength(1);
  });
});

describe("shell bridge", () => {
  const flushed = async () => {
    await flush();
  };

  it("matches replies to their calls when they complete out of order", async () => {
    const shell = new FakeShellInternals();
    const transport = createDesktopTransport(createShellBridge(shell));
    const a = transport.invoke("session_card", { sessionId: "one" });
    const b = transport.invoke("session_card", { sessionId: "two" });
    expect(shell.calls.map((call) => call.args)).toEqual([{ sessionId: "one" }, { sessionId: "two" }]);
    shell.calls[1]!.resolve("card two");
    shell.calls[0]!.resolve("card one");
    await expect(Promise.all([a, b])).resolves.toEqual(["card one", "card two"]);
  });

  it("rejects with the shell's failure value, and turns a throwing shell into a rejection", async () => {
    const shell = new FakeShellInternals();
    const transport = createDesktopTransport(createShellBridge(shell));
    const refused = transport.invoke("x");
    shell.calls[0]!.reject("Command x not found");
    await expect(refused).rejects.toBe("Command x not found");
    shell.invoke = () => {
      throw new TypeError("cyclic");
    };
    await expect(transport.invoke("y")).rejects.toBeInstanceOf(TypeError);
  });

  it("passes the shell's own channel and hands its deliveries over in order until the end", async () => {
    const shell = new FakeShellInternals();
    const transport = createDesktopTransport(createShellBridge(shell));
    const seen: string[] = [];
    const subscribed = transport.subscribeLive((live) => seen.push(live.type));
    const [call] = shell.calls;
    expect(call?.cmd).toBe("live_subscribe");
    const id = [...shell.channels.keys()][0]!;
    expect(call?.args).toEqual({ channel: `__CHANNEL__:${id}` });
    call!.resolve(null);
    await subscribed;
    shell.deliver(id, [
      { index: 1, message: { type: "b" } },
      { index: 0, message: { type: "a" } },
      { index: 3, end: true },
      { index: 2, message: { type: "c" } },
      { index: 3, message: { type: "past the end" } },
    ]);
    expect(seen).toEqual(["a", "b", "c"]);
  });

  it("ignores malformed deliveries, and a released channel reaches nothing", async () => {
    const shell = new FakeShellInternals();
    const transport = createDesktopTransport(createShellBridge(shell));
    const seen: string[] = [];
    const subscribed = transport.subscribeLive((live) => seen.push(live.type));
    shell.calls[0]!.resolve(null);
    const unsubscribe = await subscribed;
    const id = [...shell.channels.keys()][0]!;
    shell.deliver(id, [null, "text", { index: -1, message: { type: "negative" } }, { index: 0 }, { index: 0.5, message: {} }]);
    shell.deliver(id, [{ index: 0, message: { type: "good" } }]);
    unsubscribe();
    shell.deliver(id, [{ index: 1, message: { type: "after" } }]);
    expect(seen).toEqual(["good"]);
    expect(shell.calls.map((call) => [call.cmd, call.args])).toEqual([
      ["live_subscribe", { channel: `__CHANNEL__:${id}` }],
      ["live_unsubscribe", { channelId: id }],
    ]);
    await flushed();
  });
});
