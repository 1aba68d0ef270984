// The player's first two questions, asked as the page starts: what to play and how far the
// download is. Asked from the screen's first render they would wait behind the page's start
// (its settings, its language, its code), some 50 to 100 ms before the source could be set.
import { backend } from "../backend/backend";
import type { PlayInfo, PlayStatus } from "./records";

interface Early {
  id: number;
  info: Promise<PlayInfo> | null;
  status: Promise<PlayStatus> | null;
}

let early: Early | null = null;

/** Asks both questions for the download now; the player's hooks take the answers once. */
export function askPlayerEarly(id: number): void {
  const info = backend.playInfo(id);
  const status = backend.playStatus(id);
  // Whoever takes an answer handles its failure; an answer nobody takes is no error.
  info.catch(() => undefined);
  status.catch(() => undefined);
  early = { id, info, status };
}

/** The early question about `id`, once: later asks go to the core again. */
export function takeEarly(id: number, what: "info"): Promise<PlayInfo> | null;
export function takeEarly(id: number, what: "status"): Promise<PlayStatus> | null;
export function takeEarly(id: number, what: "info" | "status"): Promise<PlayInfo | PlayStatus> | null {
  if (!early || early.id !== id) return null;
  const taken = early[what];
  early[what] = null;
  return taken;
}
