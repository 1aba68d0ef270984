// The player's first steps, taken as the page starts rather than from the screen's first render,
// which comes only after the page's settings, its language and its code (some 50 to 150 ms): the
// two questions of what to play and how far the download is, and, for a file the web view plays
// from its start, the media element with that file's address, which then loads while the page
// gets ready. The player's hooks take each of them once.
import { backend, inShell } from "../backend/backend";
import { elementAddresses } from "./addresses";
import { playsBeforeProbe } from "./plan";
import type { PlayInfo, PlayStatus } from "./records";
import { loadPosition } from "./resume";

interface Early {
  id: number;
  info: Promise<PlayInfo> | null;
  status: Promise<PlayStatus> | null;
  video: HTMLVideoElement | null;
  /** The page has taken the element, or gone on without one: none is started any more. */
  videoTaken: boolean;
}

let early: Early | null = null;

/**
 * The address an element may load at once for this answer: a file's first address the element can
 * read, when the file is of a kind that plays directly from its start. None for any other answer,
 * and none for a file with a remembered place, which the page starts at that place.
 */
export function earlyAddress(info: PlayInfo, schemeReadable: boolean, storage: Storage): string | null {
  if (info.mode !== "file" || !playsBeforeProbe(info.name) || loadPosition(storage, info.name) > 0) return null;
  return elementAddresses(info, schemeReadable).video[0] ?? null;
}

/** The element of that address, played once its metadata is in, as the page's own source is. */
function earlyVideo(address: string): HTMLVideoElement {
  const video = document.createElement("video");
  video.playsInline = true;
  video.preload = "metadata";
  video.addEventListener("loadedmetadata", () => void video.play().catch(() => undefined), { once: true });
  video.src = address;
  return video;
}

/** Asks both questions for the download now, and starts its file's element when one plays. */
export function askPlayerEarly(id: number): void {
  const info = backend.playInfo(id);
  const status = backend.playStatus(id);
  // Whoever takes an answer handles its failure; an answer nobody takes is no error.
  status.catch(() => undefined);
  const asked: Early = { id, info, status, video: null, videoTaken: false };
  early = asked;
  info.then(
    (answer) => {
      const address = asked.videoTaken ? null : earlyAddress(answer, !inShell(), localStorage);
      if (address) asked.video = earlyVideo(address);
    },
    () => undefined,
  );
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

/**
 * The element started for `id`'s file, once; none when none was started by now, and then none is
 * started later either: the page sets its own source.
 */
export function takeEarlyVideo(id: number): HTMLVideoElement | null {
  if (!early || early.id !== id) return null;
  const video = early.video;
  early.video = null;
  early.videoTaken = true;
  return video;
}
