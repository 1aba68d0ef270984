// The player page's first two questions, asked the moment its script runs: what to play and,
// for a file, its probe. The page's settings, language and screen take a while to load before it
// first renders; asked only then, the answers each cost a round trip of their own before the
// source can be set. Each answer is taken once, by the first ask of the hook that needs it.
import { backend } from "../backend/backend";
import type { MediaProbe, PlayInfo } from "./records";

interface Early {
  id: number;
  info: Promise<PlayInfo> | null;
  probe: Promise<MediaProbe> | null;
}

let early: Early | null = null;

/** Asks what to play for the page's download; once its answer says "file", asks its probe too. */
export function askEarly(id: number, ask: Pick<typeof backend, "playInfo" | "playProbe"> = backend): void {
  const held: Early = { id, info: null, probe: null };
  held.info = ask.playInfo(id);
  held.info.then(
    (answer) => {
      // This runs before the hook that took the info hears of it, so the probe hook, which
      // only runs once the page knows it plays a file, always finds the probe asked.
      if (answer.mode === "file" && early === held) {
        held.probe = ask.playProbe(id);
        // An unclaimed failure is the hook's to report when it takes the answer.
        held.probe.catch(() => undefined);
      }
    },
    () => undefined,
  );
  early = held;
}

/** The early info answer for this download, taken once; null when none was asked. */
export function takeEarlyInfo(id: number): Promise<PlayInfo> | null {
  if (!early || early.id !== id || !early.info) return null;
  const info = early.info;
  early.info = null;
  return info;
}

/** The early probe for this download, taken once; null when none was asked (yet). */
export function takeEarlyProbe(id: number): Promise<MediaProbe> | null {
  if (!early || early.id !== id || !early.probe) return null;
  const probe = early.probe;
  early.probe = null;
  return probe;
}
