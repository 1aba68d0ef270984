import { coreSentence, formatNumber, secondsUntil } from "../lib/format";
import { mark, t } from "../lib/i18n";
import type { Segment, SegmentCode } from "../types";

type Shown = Pick<
  Segment,
  "state" | "stateCode" | "waitUntil" | "message" | "messageCode" | "messageArgs" | "downloaded" | "end"
>;

const FIXED: Partial<Record<SegmentCode, string>> = {
  connecting: mark("Connecting…"),
  receiving: mark("Receiving data…"),
  waiting: mark("Waiting"),
  completed: mark("Completed"),
  stopped: mark("Stopped"),
  closedEarly: mark("Connection closed early, reconnecting"),
  rangesRefused: mark("Server refused a ranged request"),
};

// The core's English states of the rows that come without a code.
const FIXED_TEXTS = [
  mark("Receiving data…"),
  mark("Connecting…"),
  mark("Completed"),
  mark("Idle"),
  mark("Stopped"),
  mark("Waiting"),
  mark("Server refused a ranged request"),
  mark("Connection closed early, reconnecting"),
];

function englishState(state: string): string {
  const s = state.endsWith("...") ? `${state.slice(0, -3)}…` : state;
  return FIXED_TEXTS.includes(s) ? t(s) : s;
}

/**
 * What the connection on a byte range does, in the interface language. A wait counts down to the
 * instant the core gave (`now` is Unix ms), the same instant the download's own line counts to.
 */
export function connectionStateText(seg: Shown, now: number): string {
  const code = seg.stateCode;
  const fixed = code ? FIXED[code] : undefined;
  if (fixed) return t(fixed);
  const message = () => coreSentence(seg.message ?? "", seg.messageCode, seg.messageArgs);
  switch (code) {
    case "error":
      return t("Error: {message}", { message: message() });
    case "retrying": {
      const s = typeof seg.waitUntil === "number" ? secondsUntil(seg.waitUntil, now) : 0;
      return s > 0
        ? t("Retrying in {s} s: {message}", { s, message: message() })
        : t("Trying again now: {message}", { message: message() });
    }
    case "waitingForServer": {
      const s = typeof seg.waitUntil === "number" ? secondsUntil(seg.waitUntil, now) : 0;
      return s > 0 ? t("Waiting {s} s for the server", { s }) : t("Connecting…");
    }
    case "pieces":
      return t("{done} of {total} segments", {
        done: formatNumber(seg.downloaded, 0),
        total: formatNumber(typeof seg.end === "number" ? seg.end + 1 : 0, 0),
      });
    default:
      return englishState(seg.state);
  }
}

export type RowMark = "error" | "warn" | null;

export function connectionMark(seg: Pick<Segment, "stateCode" | "state">): RowMark {
  switch (seg.stateCode) {
    case "error":
      return "error";
    case "retrying":
    case "waitingForServer":
    case "closedEarly":
    case "rangesRefused":
      return "warn";
    default:
      return null;
  }
}

/** Whether any row waits for a moment that the table counts down to. */
export function anyWaiting(segments: readonly Pick<Segment, "waitUntil">[]): boolean {
  return segments.some((s) => typeof s.waitUntil === "number");
}

/** Share of a byte range received, 0 to 100. */
export function segmentPercent(seg: { start: number; end: number | null; downloaded: number }): number {
  if (seg.end === null || seg.end === undefined) return seg.downloaded > 0 ? 100 : 0;
  const len = seg.end - seg.start + 1;
  return len > 0 ? Math.min(100, (seg.downloaded / len) * 100) : 0;
}
