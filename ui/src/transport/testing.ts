// A bridge that stands in for the shell in tests: it records every call, answers through a replaceable
// responder, and lets a test push deliveries onto any registered channel.

import type { Bridge, Delivery, ShellChannel, ShellInternals } from "./bridge";

export interface RecordedCall {
  cmd: string;
  /** The arguments as the shell would receive them (after JSON encoding). */
  args: Record<string, unknown>;
}

export class FakeBridge implements Bridge {
  readonly calls: RecordedCall[] = [];
  readonly channels = new Map<number, (delivery: Delivery) => void>();
  readonly released: number[] = [];
  respond: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = () => Promise.resolve(null);
  private nextChannel = 7;

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const wire = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ cmd, args: wire });
    return this.respond(cmd, wire);
  }

  registerChannel(onDelivery: (delivery: Delivery) => void): number {
    const id = this.nextChannel++;
    this.channels.set(id, onDelivery);
    return id;
  }

  releaseChannel(id: number): void {
    this.channels.delete(id);
    this.released.push(id);
  }

  push(id: number, delivery: Delivery): void {
    this.channels.get(id)?.(delivery);
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }
}

/**
 * The object the shell defines in the page, as the shell's own page script builds it: a call map keyed by
 * order, channels numbered from 1 that serialise as "__CHANNEL__:<id>", and deliveries handed to `onmessage`.
 * Calls stay pending until the test settles them, so replies can come back in any order.
 */
export class FakeShellInternals implements ShellInternals {
  readonly inShell = true;
  readonly calls: { cmd: string; args: Record<string, unknown>; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  readonly channels = new Map<number, ShellChannel>();
  readonly Channel: ShellInternals["Channel"];

  constructor() {
    const channels = this.channels;
    let nextId = 1;
    this.Channel = class implements ShellChannel {
      readonly id = nextId++;
      onmessage: (delivery: unknown) => void;
      constructor(onmessage?: (delivery: unknown) => void) {
        this.onmessage = onmessage ?? (() => {});
        channels.set(this.id, this);
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
    };
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const wire = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    return new Promise((resolve, reject) => this.calls.push({ cmd, args: wire, resolve, reject }));
  }

  /** Hands the deliveries to the channel's current handler, as the shell does. */
  deliver(id: number, deliveries: unknown[]): void {
    for (const delivery of deliveries) this.channels.get(id)?.onmessage(delivery);
  }
}
