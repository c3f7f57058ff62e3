// Every failed command reaches a view in one shape, whatever form the desktop, the shell or a companion host
// rejected with: an error object, a JSON text of one, a plain text, or an exception of the page itself.

import { isCatalogueRole, isPlanProvider, type PlanProvider, type RoleId } from "../roles";

export interface InterfaceError {
  code?: string;
  role?: string;
  bindingCode?: string;
  provider?: PlanProvider;
  message: string;
}

// Reading a field of an arbitrary value can run a getter or a proxy trap that throws.
function field(value: object, key: string): unknown {
  try {
    return (value as Record<string, unknown>)[key];
  } catch {
    return undefined;
  }
}

function shapeOf(value: object, message: string): InterfaceError {
  const out: InterfaceError = { message };
  const code = field(value, "code");
  const role = field(value, "role");
  const bindingCode = field(value, "bindingCode");
  const provider = field(value, "provider");
  if (typeof code === "string") out.code = code;
  if (typeof role === "string") out.role = role;
  if (typeof bindingCode === "string") out.bindingCode = bindingCode;
  if (isPlanProvider(provider)) out.provider = provider;
  return out;
}

function textOf(value: unknown): string {
  try {
    return String(value);
  } catch {
    // An object without a prototype, or whose conversion throws.
    return Object.prototype.toString.call(value);
  }
}

function normalise(value: unknown): InterfaceError {
  if (typeof value === "string") {
    let parsed: unknown;
    try {
      parsed = JSON.parse(value);
    } catch {
      return { message: value };
    }
    if (parsed !== null && typeof parsed === "object") {
      const message = field(parsed, "message");
      if (typeof message === "string") return shapeOf(parsed, message);
    }
    return { message: value };
  }
  if (value !== null && typeof value === "object") {
    const message = field(value, "message");
    if (typeof message === "string") {
      // An exception thrown without a message still has to say something.
      if (message === "" && value instanceof Error) return shapeOf(value, textOf(value));
      return shapeOf(value, message);
    }
  }
  return { message: textOf(value) };
}

/** Turns any failure value into an interface error; never throws. */
export function normaliseError(value: unknown): InterfaceError {
  try {
    return normalise(value);
  } catch {
    return { message: "Unknown error" };
  }
}

export function errorMessage(value: unknown): string {
  return normaliseError(value).message;
}

export function errorCode(value: unknown): string | undefined {
  return normaliseError(value).code;
}

/** The role an error names, only when it is a bindable role: an unknown name must point at no role card. */
export function errorRole(value: unknown): RoleId | null {
  const role = normaliseError(value).role;
  return isCatalogueRole(role) ? role : null;
}
