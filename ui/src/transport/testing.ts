// A bridge that stands in for the shell in tests: it records every call, answers through a replaceable
// responder, and lets a test push deliveries onto any registered channel.

import type { Bridge, Delivery } from "./bridge";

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
