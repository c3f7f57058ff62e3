// Dates and times in the user's locale. The optional zone options exist so a fixed locale and time zone can be
// chosen; the interface itself always leaves them unset.

export interface ZoneOptions {
  locale?: string;
  timeZone?: string;
}

function format(ms: number, options: Intl.DateTimeFormatOptions, zone: ZoneOptions): string {
  return new Intl.DateTimeFormat(zone.locale, { ...options, timeZone: zone.timeZone }).format(new Date(ms));
}

function dayKey(ms: number, zone: ZoneOptions): string {
  return format(ms, { year: "numeric", month: "2-digit", day: "2-digit" }, { ...zone, locale: "en-US" });
}

/** A date: numeric year, short month name, numeric day. */
export function formatDate(ms: number, zone: ZoneOptions = {}): string {
  return format(ms, { year: "numeric", month: "short", day: "numeric" }, zone);
}

/** A time of day; a moment that is not today also names its month and day. */
export function formatTimeOfDay(ms: number, nowMs: number = Date.now(), zone: ZoneOptions = {}): string {
  const today = dayKey(ms, zone) === dayKey(nowMs, zone);
  const options: Intl.DateTimeFormatOptions = today
    ? { hour: "numeric", minute: "2-digit" }
    : { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" };
  return format(ms, options, zone);
}

/** An event time held in microseconds since the Unix epoch, with the short time-zone name. */
export function formatEventTime(micros: number | bigint | string, zone: ZoneOptions = {}): string {
  const ms = typeof micros === "bigint" ? Number(micros / 1000n) : Math.floor(Number(micros) / 1000);
  return format(
    ms,
    { year: "numeric", month: "short", day: "numeric", hour: "numeric", minute: "2-digit", timeZoneName: "short" },
    zone,
  );
}
