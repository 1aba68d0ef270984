// The pieces of a date or a time of day in the interface language's own order, names and clock,
// for the fields that edit them (the browser's own date and time fields follow the system's
// language instead).

export type DatePiece = { kind: "day" | "month" | "year" } | { kind: "text"; text: string };

/** The date's pieces in the language's order, with the words and signs between them. */
export function dateOrder(locale: string): DatePiece[] {
  const parts = new Intl.DateTimeFormat(locale, { day: "numeric", month: "long", year: "numeric" }).formatToParts(
    new Date(2026, 11, 18),
  );
  const out: DatePiece[] = [];
  for (const p of parts) {
    if (p.type === "day" || p.type === "month" || p.type === "year") out.push({ kind: p.type });
    else if (p.value.trim() !== "" || out.length > 0) out.push({ kind: "text", text: p.value });
  }
  return out;
}

/** The twelve month names as the language writes them in a date. */
export function monthNames(locale: string): string[] {
  const f = new Intl.DateTimeFormat(locale, { day: "numeric", month: "long" });
  return Array.from(
    { length: 12 },
    (_, m) => f.formatToParts(new Date(2026, m, 1)).find((p) => p.type === "month")?.value ?? String(m + 1),
  );
}

/** Whether the language counts hours from 1 to 12 with a morning and an afternoon, and their words. */
export function clockOf(locale: string): { twelve: boolean; periods: [string, string] } {
  const f = new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" });
  const twelve = f.resolvedOptions().hour12 === true;
  const period = (h: number) =>
    f.formatToParts(new Date(2026, 0, 1, h)).find((p) => p.type === "dayPeriod")?.value ?? (h < 12 ? "AM" : "PM");
  return { twelve, periods: [period(9), period(21)] };
}

/** Days in a month (1 to 12) of a year. */
export function daysIn(year: number, month: number): number {
  return new Date(year, month, 0).getDate();
}

/** "YYYY-MM-DD" from its numbers, the day held to the month's length. */
export function dateText(year: number, month: number, day: number): string {
  const d = Math.min(day, daysIn(year, month));
  return `${String(year).padStart(4, "0")}-${String(month).padStart(2, "0")}-${String(d).padStart(2, "0")}`;
}

/** The numbers of "YYYY-MM-DD"; null for any other text. */
export function readDate(text: string | null | undefined): { year: number; month: number; day: number } | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? "");
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return null;
  return { year, month, day };
}

/** The numbers of "HH:MM"; null for any other text. */
export function readTime(text: string | null | undefined): { hour: number; minute: number } | null {
  const m = /^(\d{2}):(\d{2})$/.exec(text ?? "");
  if (!m) return null;
  const [hour, minute] = [Number(m[1]), Number(m[2])];
  return hour < 24 && minute < 60 ? { hour, minute } : null;
}

export function timeText(hour: number, minute: number): string {
  return `${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;
}
