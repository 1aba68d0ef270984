import { mark, t } from "../lib/i18n";

const FIXED = [
  mark("Receiving data…"),
  mark("Connecting…"),
  mark("Completed"),
  mark("Idle"),
  mark("Stopped"),
  mark("Server refused a ranged request"),
  mark("Connection closed early, reconnecting"),
];

/** A connection's state as the core words it, shown in the interface language. */
export function connectionStateText(state: string): string {
  const s = state.endsWith("...") ? `${state.slice(0, -3)}…` : state;
  if (FIXED.includes(s)) return t(s);
  let m = /^Error: (.*)$/s.exec(s);
  if (m) return t("Error: {message}", { message: m[1]! });
  m = /^Retrying in (\d+) s: (.*)$/s.exec(s);
  if (m) return t("Retrying in {s} s: {message}", { s: m[1]!, message: m[2]! });
  m = /^(\d+) of (\d+) segments$/.exec(s);
  if (m) return t("{done} of {total} segments", { done: m[1]!, total: m[2]! });
  return s;
}

export type RowMark = "error" | "warn" | null;

export function connectionMark(state: string): RowMark {
  if (state.startsWith("Error")) return "error";
  if (/^(Retrying|Connection closed|Server refused)/.test(state)) return "warn";
  return null;
}

/** Share of a byte range received, 0 to 100. */
export function segmentPercent(seg: { start: number; end: number | null; downloaded: number }): number {
  if (seg.end === null || seg.end === undefined) return seg.downloaded > 0 ? 100 : 0;
  const len = seg.end - seg.start + 1;
  return len > 0 ? Math.min(100, (seg.downloaded / len) * 100) : 0;
}
