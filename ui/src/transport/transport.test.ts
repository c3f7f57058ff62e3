import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CHANNEL_EVENT, createEventBridge, INVOKE_EVENT, REPLY_EVENT } from "./bridge";
import { createDesktopTransport, type LiveItem } from "./transport";
import { FakeBridge } from "./testing";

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

// The shell's half of the window-event bridge, as the page sees it: it answers invoke events and pushes
// channel events, always as JSON texts.
class FakeShell {
  readonly received: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  answer: (cmd: string, args: Record<string, unknown>) => { ok: true; value: unknown } | { ok: false; error: unknown } =
    () => ({ ok: true, value: null });

  private readonly listener = (event: Event) => {
    const call = JSON.parse((event as CustomEvent<string>).detail) as FakeShell["received"][number];
    this.received.push(call);
    const reply = { id: call.id, ...this.answer(call.cmd, call.args) };
    queueMicrotask(() => window.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify(reply) })));
  };

  attach() {
    window.addEventListener(INVOKE_EVENT, this.listener);
  }

  detach() {
    window.removeEventListener(INVOKE_EVENT, this.listener);
  }

  push(body: unknown) {
    window.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify(body) }));
  }
}

describe("window-event bridge", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell();
    shell.attach();
  });
  afterEach(() => shell.detach());

  it("matches replies to their calls when they complete out of order", async () => {
    const transport = createDesktopTransport(createEventBridge());
    shell.answer = (cmd, args) => ({ ok: true, value: `${cmd}:${String(args.sessionId ?? "")}` });
    const [a, b] = await Promise.all([
      transport.invoke("session_card", { sessionId: "one" }),
      transport.invoke("session_card", { sessionId: "two" }),
    ]);
    expect([a, b]).toEqual(["session_card:one", "session_card:two"]);
    expect(shell.received.map((call) => call.id)).toEqual([1, 2]);
  });

  it("rejects with the shell's failure value", async () => {
    const transport = createDesktopTransport(createEventBridge());
    shell.answer = () => ({ ok: false, error: { code: "unknown_command", message: "Command x not found" } });
    await expect(transport.invoke("x")).rejects.toEqual({ code: "unknown_command", message: "Command x not found" });
  });

  it("delivers single and batched channel events in order, and stops at the end marker", async () => {
    const transport = createDesktopTransport(createEventBridge());
    const seen: string[] = [];
    await transport.subscribeLive((live) => seen.push(live.type));
    const channel = shell.received.find((call) => call.cmd === "live_subscribe")!.args.channel as string;
    const id = Number(channel.slice("__CHANNEL__:".length));
    shell.push({ id, index: 1, message: { type: "b" } });
    shell.push({
      id,
      deliveries: [
        { index: 0, message: { type: "a" } },
        { index: 3, end: true },
        { index: 2, message: { type: "c" } },
        { index: 3, message: { type: "past the end" } },
      ],
    });
    shell.push({ id, index: 4, message: { type: "released" } });
    shell.push({ id: id + 1, index: 0, message: { type: "another channel" } });
    expect(seen).toEqual(["a", "b", "c"]);
  });

  it("ignores malformed events", async () => {
    const transport = createDesktopTransport(createEventBridge());
    const seen: string[] = [];
    await transport.subscribeLive((live) => seen.push(live.type));
    const id = 1;
    window.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: "{not json" }));
    window.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: { id, index: 0, message: { type: "object" } } }));
    shell.push({ id, index: -1, message: { type: "negative" } });
    shell.push({ id, index: 0 });
    window.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: '{"id": 999, "ok": true}' }));
    shell.push({ id, index: 0, message: { type: "good" } });
    expect(seen).toEqual(["good"]);
  });
});
