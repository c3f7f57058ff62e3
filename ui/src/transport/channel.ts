// A live channel hands its items over exactly once and in the order the desktop sent them, whatever order
// the shell delivers them in: an early delivery waits until every index before it has been handed over.

import { CHANNEL_PREFIX, type Bridge, type Delivery } from "./bridge";

export type ChannelHandler = (message: unknown) => void;

export class LiveChannel {
  readonly id: number;
  private handler: ChannelHandler;
  private next = 0;
  private readonly early = new Map<number, unknown>();
  private endIndex: number | null = null;
  private released = false;

  constructor(
    private readonly bridge: Bridge,
    handler: ChannelHandler,
  ) {
    this.handler = handler;
    this.id = bridge.registerChannel((delivery) => this.deliver(delivery));
  }

  setHandler(handler: ChannelHandler): void {
    this.handler = handler;
  }

  get isReleased(): boolean {
    return this.released;
  }

  deliver(delivery: Delivery): void {
    if (this.released) return;
    if ("end" in delivery) {
      if (delivery.index === this.next) this.release();
      else if (delivery.index > this.next) this.endIndex = delivery.index;
      return;
    }
    // An index already handed over is a repeat; keeping it would hold it forever.
    if (delivery.index < this.next) return;
    if (delivery.index !== this.next) {
      this.early.set(delivery.index, delivery.message);
      return;
    }
    this.handOver(delivery.message);
    while (!this.released && this.early.has(this.next)) {
      const message = this.early.get(this.next);
      this.early.delete(this.next);
      this.handOver(message);
    }
    if (!this.released && this.endIndex === this.next) this.release();
  }

  release(): void {
    if (this.released) return;
    this.released = true;
    this.early.clear();
    this.bridge.releaseChannel(this.id);
  }

  /** The form the shell recognises when the channel is passed as a command argument. */
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  private handOver(message: unknown): void {
    this.next += 1;
    try {
      this.handler(message);
    } catch (error) {
      // A failing handler must not stall the items queued behind this one; the failure is still reported.
      console.error("Live item handler failed:", error);
    }
  }
}
