// @vitest-environment node
import { describe, expect, it } from "vitest";
import { formatDate, formatEventTime, formatTimeOfDay } from "./format";

// ICU puts narrow no-break spaces before the day period; the tests compare plain spaces.
const plain = (text: string) => text.replace(/\s/g, " ");
const utc = { locale: "en-US", timeZone: "UTC" };
const at = (iso: string) => Date.parse(iso);

describe("date and time formats", () => {
  it("a date has the year, the short month and the day", () => {
    expect(plain(formatDate(at("2026-12-17T13:05:00Z"), utc))).toBe("Dec 17, 2026");
  });

  it.each([
    ["earlier today", "2026-12-17T13:05:00Z", "2026-12-17T20:00:00Z", utc, "1:05 PM"],
    ["at midnight today", "2026-12-17T00:00:00Z", "2026-12-17T23:59:00Z", utc, "12:00 AM"],
    ["yesterday", "2026-12-16T23:59:00Z", "2026-12-17T00:30:00Z", utc, "Dec 16, 11:59 PM"],
    ["last year on the same day", "2025-12-17T09:00:00Z", "2026-12-17T10:00:00Z", utc, "Dec 17, 9:00 AM"],
    [
      "today in the user's zone though another day in UTC",
      "2026-12-17T03:00:00Z",
      "2026-12-17T04:00:00Z",
      { locale: "en-US", timeZone: "America/New_York" },
      "10:00 PM",
    ],
    [
      "yesterday in the user's zone though the same day in UTC",
      "2026-12-17T04:00:00Z",
      "2026-12-17T06:00:00Z",
      { locale: "en-US", timeZone: "America/New_York" },
      "Dec 16, 11:00 PM",
    ],
  ])("a time of day %s", (_, moment, now, zone, expected) => {
    expect(plain(formatTimeOfDay(at(moment), at(now), zone))).toBe(expected);
  });

  it.each([
    ["a number", 1_797_512_700_000_000],
    ["a decimal text", "1797512700000000"],
    ["a bigint", 1_797_512_700_000_000n],
  ])("an event time in microseconds given as %s names its zone", (_, micros) => {
    expect(plain(formatEventTime(micros, utc))).toBe("Dec 17, 2026, 1:05 PM UTC");
  });
});
