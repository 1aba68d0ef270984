// The player's course from the first answer to a picture: what to play is asked (waiting), then it
// plays from its addresses (playing) or through a remux run (remuxing), or it cannot play here
// (failed). A file's probe (ffprobe in the core, a tenth of a second and more) runs beside its
// direct addresses and may send it to the remux when it answers; only a file that needs the remux
// whatever its tracks, or one whose addresses all failed first, waits for it (probing). Pure: the
// window's hooks carry out each state.
import { needsRemux, playsBeforeProbe, type TypeTest } from "./plan";
import type { MediaProbe, PlayInfo, Track } from "./records";
import { autoSubtitle, defaultAudio, normalizeLanguage, preferredAudio, type SubtitlePreference } from "./tracks";

export type Phase = "waiting" | "probing" | "playing" | "remuxing" | "failed";

export interface Playback {
  phase: Phase;
  info: PlayInfo | null;
  /** The probe's answer; null before it or when it failed (a file then only plays directly). */
  probe: MediaProbe | null;
  /** The probe has answered or failed. */
  probeDone: boolean;
  /** The direct address being tried, an index into `info.video` (and `info.audio`). */
  source: number;
  /** The current source has its metadata. */
  loaded: boolean;
  /** How far the remux gives up copying for encoding, and how often it was started again. */
  encodeLevel: number;
  restarts: number;
  /** How often the direct source was loaded again after a stall. */
  reloads: number;
  /** The sound chosen over the file's default one, and the subtitle shown. */
  audio: Track | null;
  subtitle: Track | null;
}

export type PlaybackAction =
  | { type: "info"; info: PlayInfo }
  /** `remux`: the file must be rewrapped (the web view cannot take it, or a track was chosen). */
  | { type: "probed"; probe: MediaProbe; audio: Track | null; subtitle: Track | null; remux: boolean }
  | { type: "probeFailed" }
  | { type: "loading" }
  | { type: "loaded" }
  | { type: "sourceFailed" }
  | { type: "unplayable" }
  | { type: "escalated"; encodeLevel: number; restarts: number }
  | { type: "reload" }
  | { type: "audio"; track: Track }
  | { type: "subtitle"; track: Track | null };

export const startPlayback: Playback = {
  phase: "waiting",
  info: null,
  probe: null,
  probeDone: false,
  source: 0,
  loaded: false,
  encodeLevel: 0,
  restarts: 0,
  reloads: 0,
  audio: null,
  subtitle: null,
};

// A file played directly goes to the remux once it has a probe to plan the run with.
function rewrapped(s: Playback): Phase {
  return s.phase === "playing" && s.probe !== null && s.info?.mode === "file" ? "remuxing" : s.phase;
}

// Every direct address has been tried.
function exhausted(s: Playback): boolean {
  return s.source >= (s.info?.video.length ?? 0);
}

export function playback(s: Playback, a: PlaybackAction): Playback {
  switch (a.type) {
    case "info": {
      if (s.phase !== "waiting") return s;
      const mode = a.info.mode;
      const phase =
        mode === "file"
          ? playsBeforeProbe(a.info.name)
            ? "playing"
            : "probing"
          : mode === "stream" || mode === "tracks"
            ? "playing"
            : "waiting";
      return { ...s, info: a.info, phase };
    }
    case "probed": {
      if (s.probeDone) return s;
      const next = { ...s, probe: a.probe, audio: a.audio, subtitle: a.subtitle, probeDone: true };
      // A file that waited for its probe plays directly unless it must be rewrapped or its
      // addresses have all failed; one that plays already goes to the remux only when it must.
      if (s.phase === "probing") return { ...next, phase: a.remux || exhausted(s) ? "remuxing" : "playing" };
      if (s.phase === "playing" && s.info?.mode === "file" && a.remux) return { ...next, phase: "remuxing" };
      return next;
    }
    case "probeFailed":
      if (s.probeDone) return s;
      if (s.phase === "probing") return { ...s, probeDone: true, phase: exhausted(s) ? "failed" : "playing" };
      return { ...s, probeDone: true };
    case "loading":
      return s.loaded ? { ...s, loaded: false } : s;
    case "loaded":
      return s.loaded ? s : { ...s, loaded: true };
    case "sourceFailed": {
      if (s.phase !== "playing") return s;
      const source = s.source + 1;
      if (source < (s.info?.video.length ?? 0)) return { ...s, source, loaded: false };
      // Every direct address failed: a probed file goes to the remux, a file whose probe has not
      // answered yet waits for it, anything else cannot play.
      const file = s.info?.mode === "file";
      const phase = file && s.probe !== null ? "remuxing" : file && !s.probeDone ? "probing" : "failed";
      return { ...s, source, loaded: false, phase };
    }
    case "unplayable":
      return s.phase === "playing" || s.phase === "remuxing" ? { ...s, phase: "failed" } : s;
    case "escalated":
      return { ...s, encodeLevel: a.encodeLevel, restarts: a.restarts };
    case "reload":
      return { ...s, reloads: s.reloads + 1 };
    case "audio":
      return { ...s, audio: a.track, phase: rewrapped(s) };
    case "subtitle":
      return { ...s, subtitle: a.track, phase: a.track ? rewrapped(s) : s.phase };
  }
}

/**
 * The choices a probe's answer brings: the sound in the remembered language when it is not the
 * file's default, the subtitle shown on its own, and whether the file must be rewrapped (either
 * choice needs the remux, as does a file the web view cannot take).
 */
export function probeChoices(
  name: string,
  probe: MediaProbe,
  remembered: { audioLanguage: string | null; subtitle: SubtitlePreference | null },
  test: TypeTest,
): Extract<PlaybackAction, { type: "probed" }> {
  const preferred = preferredAudio(probe.audio, remembered.audioLanguage);
  const fallback = defaultAudio(probe.audio);
  const audio = preferred && preferred !== fallback ? preferred : null;
  const subtitle = autoSubtitle(
    probe.subtitles,
    normalizeLanguage((preferred ?? fallback)?.language),
    remembered.subtitle,
  );
  const remux = audio !== null || subtitle !== null || needsRemux(name, probe, audio ?? fallback, test);
  return { type: "probed", probe, audio, subtitle, remux };
}

/**
 * Nothing to show yet: no answer that plays, a file waiting for its probe, or a file whose
 * address has not brought its picture before the probe answered.
 */
export function preparing(s: Playback): boolean {
  if (s.phase === "playing" && s.info?.mode === "file") return !s.loaded && !s.probeDone;
  return s.phase === "probing" || (s.phase === "waiting" && s.info?.mode !== "unavailable");
}

/** The direct addresses of the current source; null when nothing is played from them now. */
export function directSource(s: Playback): { video: string; audio: string | null } | null {
  if (s.phase !== "playing" || !s.info) return null;
  const video = s.info.video[s.source];
  if (!video) return null;
  return { video, audio: s.info.mode === "tracks" ? (s.info.audio[s.source] ?? null) : null };
}

export { elementAddresses } from "./addresses";
