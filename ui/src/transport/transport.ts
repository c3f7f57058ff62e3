// The single doorway to the desktop: `invoke` of a named command and one live subscription. Inside the shell
// the transport is the shell's bridge and is never replaced; a companion host installs its own object with
// the same two operations before the interface mounts.

import { createShellBridge, shellInternals, type Bridge } from "./bridge";
import { LiveChannel } from "./channel";

export interface LiveItem {
  type: string;
  [field: string]: unknown;
}

export type LiveHandler = (item: LiveItem) => void;
export type Unsubscribe = () => void;

export interface Transport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  subscribeLive(handler: LiveHandler): Promise<Unsubscribe>;
}

export function createDesktopTransport(bridge: Bridge): Transport {
  const invoke = (cmd: string, args?: Record<string, unknown>) => bridge.invoke(cmd, args ?? {});
  return {
    invoke,
    async subscribeLive(handler) {
      const channel = new LiveChannel(bridge, (message) => handler(message as LiveItem));
      try {
        await invoke("live_subscribe", { channel });
      } catch (error) {
        channel.release();
        throw error;
      }
      let unsubscribed = false;
      return () => {
        if (unsubscribed) return;
        unsubscribed = true;
        channel.setHandler(() => {});
        // The channel already drops everything, so a failure here changes nothing the user sees.
        invoke("live_unsubscribe", { channelId: channel.id }).catch(() => {});
      };
    },
  };
}

const NOT_CONNECTED = { code: "not_connected", message: "The interface is not connected to a desktop." };

const unconnected: Transport = {
  invoke: () => Promise.reject(NOT_CONNECTED),
  subscribeLive: () => Promise.reject(NOT_CONNECTED),
};

const shell = shellInternals();

/** True when the page runs inside the desktop shell. */
export const inShell: boolean = shell !== null;

let current: Transport = shell ? createDesktopTransport(createShellBridge(shell)) : unconnected;

/** Installs a companion host's transport. Inside the shell the desktop transport stays. */
export function setTransport(transport: Transport): void {
  if (inShell) throw new Error("The desktop transport cannot be replaced inside the desktop shell.");
  current = transport;
}

export function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  try {
    return current.invoke(cmd, args ?? {});
  } catch (error) {
    return Promise.reject(error);
  }
}

export function subscribeLive(handler: LiveHandler): Promise<Unsubscribe> {
  try {
    return current.subscribeLive(handler);
  } catch (error) {
    return Promise.reject(error);
  }
}
