// Small rules of the player page that do not need the page: clocks, the status line, seeking
// limits, speeds and the window's first size.
import { mark } from "../lib/i18n";
import type { PlayStatus, SubtitleCue } from "./records";

/** h:mm:ss or m:ss; anything not a finite, non-negative time reads 0:00. */
export function clock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

/** Where a seek to t may go: inside the media and, when the download cannot read ahead, inside what is there. */
export function clampSeek(t: number, duration: number, status: PlayStatus | null): number {
  let to = Math.max(0, Math.min(t, duration - 0.2));
  if (status && !status.canSeekAhead && status.status !== "completed") {
    const end = status.ranges[0]?.[1];
    const limit = Math.max(0, (typeof end === "number" ? end : 0) * duration - 1);
    to = Math.min(to, limit);
  }
  return Math.max(0, to);
}

export const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2] as const;

/** The next lower (-1) or higher (+1) speed of the list; the ends stay. */
export function stepSpeed(current: number, direction: -1 | 1): number {
  if (direction > 0) return SPEEDS.find((s) => s > current + 1e-9) ?? SPEEDS[SPEEDS.length - 1]!;
  return [...SPEEDS].reverse().find((s) => s < current - 1e-9) ?? SPEEDS[0];
}

/** The window size for a picture: at most 1180 wide, 80 % of the screen wide and 85 % high. */
export function windowSizeFor(
  picture: { width: number; height: number },
  screen: { width: number; height: number },
): { width: number; height: number } {
  let width = Math.min(1180, screen.width * 0.8, Math.max(picture.width, 760));
  let height = (width * picture.height) / picture.width;
  const tallest = screen.height * 0.85;
  if (height > tallest) {
    height = tallest;
    width = (height * picture.width) / picture.height;
  }
  return { width: Math.round(width), height: Math.round(height) };
}

/** The download's state beside the controls, English with its values; the page translates the sentence. */
export function statusLine(status: PlayStatus | null): { text: string; vars?: Record<string, string> } | null {
  if (!status) return null;
  if (status.status === "completed") return { text: mark("Download finished") };
  if (status.status === "stopped" || status.status === "failed") return { text: mark("Download stopped") };
  if (!status.size) return { text: mark("Downloading") };
  return {
    text: mark("Downloading {percent}"),
    vars: { percent: `${Math.floor((status.downloaded / status.size) * 100)}%` },
  };
}

/** The cues not seen before for a stream (keyed by start and text), noting them as seen. */
export function freshCues(seen: Set<string>, cues: SubtitleCue[]): SubtitleCue[] {
  return cues.filter((c) => {
    const key = `${c.start}|${c.text}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}
