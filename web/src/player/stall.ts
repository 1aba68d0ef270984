// The player's watch over a stall. WebKit's media element can sit still with its picture frozen
// although the bytes it waits for have arrived (after a seek into a part not yet downloaded, or
// when the download completes meanwhile): its `stalled` and `waiting` events have fired, and
// nothing wakes it until it is paused and played again. The page watches the time: when playback
// is wanted, the bytes at the position are there and the time has not moved for a while, it
// first nudges the element (pause, then play) and, when that does not help, loads the source again
// at the same time.
import type { PlayStatus } from "./records";

/** Time stuck with the bytes there before the first nudge. */
export const STALL_NUDGE_MS = 2000;
/** Time after a nudge that did not help before the source is loaded again. */
export const STALL_RELOAD_MS = 4000;
/** Time after a reload that did not help before the next nudge. */
export const STALL_RETRY_MS = 8000;

export interface StallWatch {
  lastTime: number;
  /** Since when the time has stood still with the bytes there; null while it moves or waits for bytes. */
  stuckSince: number | null;
  /** 0: nothing done yet, 1: nudged, 2: reloaded. */
  level: 0 | 1 | 2;
  actedAt: number;
}

export type StallAction = "none" | "nudge" | "reload";

export function freshStallWatch(): StallWatch {
  return { lastTime: NaN, stuckSince: null, level: 0, actedAt: 0 };
}

/**
 * One look, every half second or so. `wanted`: playback is asked for (the element is not paused
 * by the user); `time`: its current time; `haveBytes`: the bytes at that time are on disk.
 */
export function watchStall(
  watch: StallWatch,
  look: { now: number; wanted: boolean; time: number; haveBytes: boolean },
): [StallWatch, StallAction] {
  const moved = !(Math.abs(look.time - watch.lastTime) < 0.01);
  if (!look.wanted || moved) return [{ lastTime: look.time, stuckSince: null, level: 0, actedAt: 0 }, "none"];
  // Waiting for bytes that are not there is not a fault: the clock starts once they are.
  if (!look.haveBytes) return [{ ...watch, stuckSince: null }, "none"];
  const since = watch.stuckSince ?? look.now;
  const next = { ...watch, stuckSince: since };
  if (watch.level === 0 && look.now - since >= STALL_NUDGE_MS)
    return [{ ...next, level: 1, actedAt: look.now }, "nudge"];
  if (watch.level === 1 && look.now - watch.actedAt >= STALL_RELOAD_MS)
    return [{ ...next, level: 2, actedAt: look.now }, "reload"];
  if (watch.level === 2 && look.now - watch.actedAt >= STALL_RETRY_MS)
    return [{ ...next, level: 1, actedAt: look.now }, "nudge"];
  return [next, "none"];
}

/** Slack past the position, as a fraction of the file, that must be there too: times and bytes are only roughly proportional. */
const AHEAD = 0.01;

/** Whether the download has the bytes at `time` of `duration`, judged from the status's ranges (fractions of the file). */
export function bytesAt(status: PlayStatus | null, time: number, duration: number): boolean {
  if (!status) return false;
  if (status.status === "completed") return true;
  if (!Number.isFinite(duration) || duration <= 0) return false;
  const at = Math.max(0, Math.min(1, time / duration));
  const until = Math.min(1, at + AHEAD);
  return status.ranges.some(
    ([from, to]) => typeof from === "number" && typeof to === "number" && from <= at && to >= until,
  );
}
