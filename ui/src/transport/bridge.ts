// The page's side of the desktop shell. The shell keeps its handlers in an isolated script world, so the page
// reaches them only through DOM events on the window whose details are JSON texts:
//   page -> shell  "brisklode:invoke"   {"id": n, "cmd": name, "args": {...}}
//   shell -> page  "brisklode:reply"    {"id": n, "ok": true, "value": reply} | {"id": n, "ok": false, "error": failure}
//   shell -> page  "brisklode:channel"  {"id": channelId, "index": i, "message": item} | {"id", "index", "end": true},
//                                       or {"id": channelId, "deliveries": [those without "id"]} for a batch
// A channel passed as a command argument is written "__CHANNEL__:" followed by its id; the shell flags the
// page as its own by setting window.__BRISKLODE_IN_SHELL__ before the page's scripts run.

export const INVOKE_EVENT = "brisklode:invoke";
export const REPLY_EVENT = "brisklode:reply";
export const CHANNEL_EVENT = "brisklode:channel";
export const CHANNEL_PREFIX = "__CHANNEL__:";

export type Delivery = { index: number; message: unknown } | { index: number; end: true };

export interface Bridge {
  /** Sends one command; resolves with its reply, rejects with the failure exactly as the shell gave it. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registers a channel callback and returns the id the shell addresses it by. */
  registerChannel(onDelivery: (delivery: Delivery) => void): number;
  releaseChannel(id: number): void;
}

declare global {
  interface Window {
    __BRISKLODE_IN_SHELL__?: boolean;
  }
}

export function readInShellFlag(): boolean {
  return typeof window !== "undefined" && window.__BRISKLODE_IN_SHELL__ === true;
}

function isDelivery(value: unknown): value is Delivery {
  if (value === null || typeof value !== "object") return false;
  const index = (value as { index?: unknown }).index;
  if (typeof index !== "number" || !Number.isInteger(index) || index < 0) return false;
  return "message" in value || (value as { end?: unknown }).end === true;
}

function parseDetail(event: Event): Record<string, unknown> | null {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return null;
  try {
    const parsed: unknown = JSON.parse(detail);
    return parsed !== null && typeof parsed === "object" ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The bridge over the shell's window events; one per page. */
export function createEventBridge(target: Window = window): Bridge {
  let nextCall = 1;
  let nextChannel = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const channels = new Map<number, (delivery: Delivery) => void>();

  target.addEventListener(REPLY_EVENT, (event) => {
    const reply = parseDetail(event);
    if (!reply || typeof reply.id !== "number") return;
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok === true) call.resolve(reply.value ?? null);
    else call.reject(reply.error);
  });

  target.addEventListener(CHANNEL_EVENT, (event) => {
    const body = parseDetail(event);
    if (!body || typeof body.id !== "number") return;
    const deliveries = Array.isArray(body.deliveries) ? (body.deliveries as unknown[]) : [body];
    for (const delivery of deliveries) {
      // Looked up per delivery: a batch may end the channel part-way through.
      const handler = channels.get(body.id);
      if (!handler) return;
      if (isDelivery(delivery)) handler(delivery);
    }
  });

  return {
    invoke(cmd, args) {
      const id = nextCall++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        let detail: string;
        try {
          detail = JSON.stringify({ id, cmd, args });
        } catch (error) {
          pending.delete(id);
          reject(error);
          return;
        }
        target.dispatchEvent(new CustomEvent(INVOKE_EVENT, { detail }));
      });
    },
    registerChannel(onDelivery) {
      const id = nextChannel++;
      channels.set(id, onDelivery);
      return id;
    },
    releaseChannel(id) {
      channels.delete(id);
    },
  };
}
