// @vitest-environment node
import { describe, expect, it } from "vitest";
import { errorCode, errorMessage, errorRole, normaliseError, type InterfaceError } from "./errors";

const cyclic: Record<string, unknown> = { code: "loop" };
cyclic.self = cyclic;

const throwingGetter = Object.defineProperty({}, "message", {
  get() {
    throw new Error("getter");
  },
});

const throwingProxy = new Proxy(
  {},
  {
    get() {
      throw new Error("trap");
    },
    getPrototypeOf() {
      throw new Error("trap");
    },
  },
);

describe("normaliseError", () => {
  const cases: [string, unknown, InterfaceError][] = [
    ["JSON text of {code, message}", '{"code":"nested","message":"inside another project"}', { code: "nested", message: "inside another project" }],
    ["a text that is not JSON", "Command foo not found", { message: "Command foo not found" }],
    ["JSON text of a number", "42", { message: "42" }],
    ["JSON text of a string", '"quoted"', { message: '"quoted"' }],
    ["JSON text of null", "null", { message: "null" }],
    ["JSON text of an object without a text message", '{"code":"x","message":7}', { message: '{"code":"x","message":7}' }],
    [
      "an object with every field",
      { code: "settings_invalid", role: "oru", bindingCode: "plan_not_connected", provider: "kimi", message: "connect Kimi", extra: 1 },
      { code: "settings_invalid", role: "oru", bindingCode: "plan_not_connected", provider: "kimi", message: "connect Kimi" },
    ],
    ["a provider outside the four plans is dropped", { code: "c", provider: "openrouter", message: "m" }, { code: "c", message: "m" }],
    ["fields that are not texts are dropped", { code: 5, role: null, bindingCode: {}, message: "m" }, { message: "m" }],
    ["an Error", new Error("disk full"), { message: "disk full" }],
    ["an Error without a message", new TypeError(), { message: "TypeError" }],
    ["an object whose message is missing", { code: "x" }, { message: "[object Object]" }],
    ["undefined", undefined, { message: "undefined" }],
    ["null", null, { message: "null" }],
    ["a number", 404, { message: "404" }],
    ["a symbol", Symbol("odd"), { message: "Symbol(odd)" }],
    ["a cyclic object", cyclic, { message: "[object Object]" }],
    ["an object without a prototype", Object.create(null), { message: "[object Object]" }],
    ["a message getter that throws", throwingGetter, { message: "[object Object]" }],
  ];

  it.each(cases)("%s", (_, input, expected) => {
    expect(normaliseError(input)).toEqual(expected);
  });

  it("never throws, even for a proxy whose every trap throws", () => {
    expect(() => normaliseError(throwingProxy)).not.toThrow();
    expect(typeof normaliseError(throwingProxy).message).toBe("string");
  });
});

describe("error accessors", () => {
  it("read the message and code of any failure form", () => {
    expect(errorMessage('{"code":"no_such_session","message":"gone"}')).toBe("gone");
    expect(errorCode('{"code":"no_such_session","message":"gone"}')).toBe("no_such_session");
    expect(errorCode("plain")).toBeUndefined();
  });

  it.each([
    ["oru", "oru"],
    ["ui_designer", "ui_designer"],
    ["ui-designer", null],
    ["nobody", null],
  ])("errorRole of role %s is %s", (role, expected) => {
    expect(errorRole({ code: "settings_invalid", role, message: "m" })).toBe(expected);
  });

  it("errorRole is null when the error names no role", () => {
    expect(errorRole({ message: "m" })).toBeNull();
  });
});
