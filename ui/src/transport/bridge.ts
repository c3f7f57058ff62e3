// The page's side of the desktop shell. Before the page's own scripts run, the shell defines
// window.__BRISKLODE_INTERNALS__ in the page's world:
//   invoke(cmd, args)  a promise of the command's reply; it rejects with the failure exactly as the shell gave it
//   Channel            a callback the shell addresses by its numeric `id`, written "__CHANNEL__:" + id when passed
//                      as a command argument; its replaceable `onmessage` gets {index, message} deliveries and then
//                      {index, end: true}
//   inShell            true: the page runs inside the desktop shell
// The command handler itself sits in a script world of its own that the page cannot reach.

export const CHANNEL_PREFIX = "__CHANNEL__:";

export type Delivery = { index: number; message: unknown } | { index: number; end: true };

export interface Bridge {
  /** Sends one command; resolves with its reply, rejects with the failure exactly as the shell gave it. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registers a channel callback and returns the id the shell addresses it by. */
  registerChannel(onDelivery: (delivery: Delivery) => void): number;
  releaseChannel(id: number): void;
}

/** A channel of the shell: the shell calls `onmessage` with each delivery. */
export interface ShellChannel {
  readonly id: number;
  onmessage: (delivery: unknown) => void;
}

/** What the shell defines in the page before the page's scripts run. */
export interface ShellInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new (onmessage?: (delivery: unknown) => void) => ShellChannel;
  inShell: boolean;
}

declare global {
  interface Window {
    __BRISKLODE_INTERNALS__?: ShellInternals;
  }
}

/** The shell's object when the page runs inside the shell, else null. */
export function shellInternals(target: Window | undefined = typeof window === "undefined" ? undefined : window): ShellInternals | null {
  const internals = target?.__BRISKLODE_INTERNALS__;
  return internals !== null && typeof internals === "object" && internals.inShell === true ? internals : null;
}

export function readInShellFlag(): boolean {
  return shellInternals() !== null;
}

function isDelivery(value: unknown): value is Delivery {
  if (value === null || typeof value !== "object") return false;
  const index = (value as { index?: unknown }).index;
  if (typeof index !== "number" || !Number.isInteger(index) || index < 0) return false;
  return "message" in value || (value as { end?: unknown }).end === true;
}

const ignore = () => {};

/** The bridge over the shell's own object; one per page. */
export function createShellBridge(internals: ShellInternals): Bridge {
  const channels = new Map<number, ShellChannel>();
  return {
    invoke(cmd, args) {
      try {
        return internals.invoke(cmd, args);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    registerChannel(onDelivery) {
      const channel = new internals.Channel((delivery) => {
        if (isDelivery(delivery)) onDelivery(delivery);
      });
      channels.set(channel.id, channel);
      return channel.id;
    },
    releaseChannel(id) {
      const channel = channels.get(id);
      if (!channel) return;
      // The shell may still hold the channel until its end marker; from now on it reaches nothing.
      channel.onmessage = ignore;
      channels.delete(id);
    },
  };
}
