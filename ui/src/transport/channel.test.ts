// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import type { Delivery } from "./bridge";
import { LiveChannel } from "./channel";
import { FakeBridge } from "./testing";

const item = (index: number): Delivery => ({ index, message: `item ${index}` });
const end = (index: number): Delivery => ({ index, end: true });

describe("LiveChannel ordered delivery", () => {
  // Each case: deliveries in the order the shell hands them over; the items the handler must see; whether the
  // callback is released at the end; and after which delivery (1-based) it is released, when it is.
  const cases: { name: string; deliveries: Delivery[]; handled: number[]; releasedAfter: number | null }[] = [
    { name: "in order", deliveries: [item(0), item(1), item(2)], handled: [0, 1, 2], releasedAfter: null },
    { name: "1, 0, 2", deliveries: [item(1), item(0), item(2)], handled: [0, 1, 2], releasedAfter: null },
    { name: "reversed", deliveries: [item(3), item(2), item(1), item(0)], handled: [0, 1, 2, 3], releasedAfter: null },
    {
      name: "an end before the last item releases only after it",
      deliveries: [item(0), item(1), end(3), item(2)],
      handled: [0, 1, 2],
      releasedAfter: 4,
    },
    {
      name: "an end that arrives first waits for every item",
      deliveries: [end(2), item(1), item(0)],
      handled: [0, 1],
      releasedAfter: 3,
    },
    { name: "an end at the next index releases at once", deliveries: [item(0), end(1)], handled: [0], releasedAfter: 2 },
    { name: "an end on a fresh channel", deliveries: [end(0), item(0)], handled: [], releasedAfter: 1 },
    {
      name: "a repeated index is handed over once",
      deliveries: [item(0), item(0), item(1), item(1)],
      handled: [0, 1],
      releasedAfter: null,
    },
    {
      name: "items after the end are dropped",
      deliveries: [item(0), end(1), item(1), item(2)],
      handled: [0],
      releasedAfter: 2,
    },
    { name: "a gap holds everything behind it", deliveries: [item(0), item(2), item(3)], handled: [0], releasedAfter: null },
  ];

  it.each(cases)("$name", ({ deliveries, handled, releasedAfter }) => {
    const bridge = new FakeBridge();
    const seen: unknown[] = [];
    const channel = new LiveChannel(bridge, (message) => seen.push(message));
    let releasedAt: number | null = null;
    deliveries.forEach((delivery, n) => {
      bridge.push(channel.id, delivery);
      if (releasedAt === null && channel.isReleased) releasedAt = n + 1;
    });
    expect(seen).toEqual(handled.map((i) => `item ${i}`));
    expect(releasedAt).toBe(releasedAfter);
    expect(bridge.released).toEqual(releasedAfter === null ? [] : [channel.id]);
  });

  it("keeps handing over the queued items when the handler throws on one", () => {
    const bridge = new FakeBridge();
    const seen: unknown[] = [];
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const channel = new LiveChannel(bridge, (message) => {
      seen.push(message);
      if (message === "item 1") throw new Error("reducer failed");
    });
    for (const delivery of [item(2), item(1), item(3), item(0), item(4)]) bridge.push(channel.id, delivery);
    expect(seen).toEqual(["item 0", "item 1", "item 2", "item 3", "item 4"]);
    expect(logged).toHaveBeenCalledOnce();
    logged.mockRestore();
  });

  it("is written as the channel text when passed as an argument", () => {
    const bridge = new FakeBridge();
    const channel = new LiveChannel(bridge, () => {});
    expect(JSON.stringify({ channel })).toBe(`{"channel":"__CHANNEL__:${channel.id}"}`);
  });
});
