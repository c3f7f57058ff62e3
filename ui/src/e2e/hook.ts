// The end-to-end hook: built only into the test build (`npm run build:e2e`, mode "e2e"), never into the
// shipped one. It gives a WebDriver harness the page's own transport, so a scenario checks the same invoke
// and live paths the views use, and records the page policy's refusals.

import { errorMessage, normaliseError } from "../transport/errors";
import { invoke, subscribeLive, type LiveItem, type Unsubscribe } from "../transport/transport";

/** Fired on the window once the hook is in place. */
export const E2E_READY_EVENT = "brisklode:e2e-ready";

export const FONT_FACES = [
  '400 16px "IBM Plex Sans"',
  '500 16px "IBM Plex Sans"',
  '600 16px "IBM Plex Sans"',
  '400 16px "IBM Plex Mono"',
  '500 16px "IBM Plex Mono"',
] as const;

export interface PolicyRefusal {
  directive: string;
  blockedURI: string;
}

export interface E2eHook {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<{ ok: true; value: unknown } | { ok: false; error: unknown }>;
  subscribe(): Promise<{ ok: true } | { ok: false; error: string }>;
  unsubscribe(): void;
  /** Live items in the order the page's handler received them. */
  readonly items: LiveItem[];
  readonly refusals: PolicyRefusal[];
  /** Loads every face and tells, per face, whether it is usable. */
  fonts(): Promise<Record<string, boolean>>;
}

declare global {
  interface Window {
    __BRISKLODE_E2E__?: E2eHook;
  }
}

export function installE2eHook(target: Window): E2eHook {
  const items: LiveItem[] = [];
  const refusals: PolicyRefusal[] = [];
  let unsubscribe: Unsubscribe | null = null;

  target.addEventListener("securitypolicyviolation", (event) => {
    const violation = event as SecurityPolicyViolationEvent;
    refusals.push({ directive: violation.effectiveDirective ?? "", blockedURI: violation.blockedURI ?? "" });
  });

  const hook: E2eHook = {
    items,
    refusals,
    async invoke(cmd, args) {
      try {
        return { ok: true, value: await invoke(cmd, args) };
      } catch (error) {
        return { ok: false, error: normaliseError(error) };
      }
    },
    async subscribe() {
      if (unsubscribe) return { ok: true };
      try {
        unsubscribe = await subscribeLive((item) => items.push(item));
        return { ok: true };
      } catch (error) {
        return { ok: false, error: errorMessage(error) };
      }
    },
    unsubscribe() {
      unsubscribe?.();
      unsubscribe = null;
    },
    async fonts() {
      const fonts = target.document.fonts;
      const result: Record<string, boolean> = {};
      for (const face of FONT_FACES) {
        try {
          await fonts.load(face);
          result[face] = fonts.check(face);
        } catch {
          result[face] = false;
        }
      }
      return result;
    },
  };
  target.__BRISKLODE_E2E__ = hook;
  target.dispatchEvent(new Event(E2E_READY_EVENT));
  return hook;
}
