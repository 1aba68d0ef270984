// Which way a file plays: directly, or through a remux run whose plan says what to copy and what
// to re-encode; and how the page climbs from one way to the next when the web view refuses.
import type { MediaProbe, RemuxRequest, Track } from "./records";

export const ENCODED_VIDEO = "avc1.640028";
export const ENCODED_AUDIO = "mp4a.40.2";

/** The web view's answer to "can a media source take this type?" */
export type TypeTest = (type: string) => boolean;

/** The media source's own type test: the standard one, else the managed one, else none. */
export function mediaSourceTypeTest(): TypeTest {
  const scope = globalThis as unknown as {
    MediaSource?: { isTypeSupported(t: string): boolean };
    ManagedMediaSource?: { isTypeSupported(t: string): boolean };
  };
  const source = scope.MediaSource ?? scope.ManagedMediaSource;
  return (type) => {
    try {
      return source?.isTypeSupported(type) ?? false;
    } catch {
      return false;
    }
  };
}

/** AC-3 and E-AC-3 count as unsupported whatever the web view claims: it cannot decode them. */
export function supports(track: Track, kind: "video" | "audio", test: TypeTest): boolean {
  const codec = track.codecString;
  if (!codec || codec === "ac-3" || codec === "ec-3") return false;
  return test(`${kind}/mp4; codecs="${codec}"`);
}

const DIRECT = new Set(["webm", "mp3", "aac", "flac", "wav", "ogg", "oga", "opus"]);
const CHECKED = new Set(["mp4", "m4v", "mov", "m4a"]);

function extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/**
 * Whether a file of this name may be tried directly before its probe answers: its kind plays
 * directly, or does unless the probe finds a track the web view cannot take. Any other kind needs
 * the remux, whose run is planned from the probe.
 */
export function playsBeforeProbe(name: string): boolean {
  const ext = extension(name);
  return DIRECT.has(ext) || CHECKED.has(ext);
}

/** Whether a file of this name and these tracks needs the remux to play at all. */
export function needsRemux(name: string, probe: MediaProbe, audio: Track | null, test: TypeTest): boolean {
  const ext = extension(name);
  if (DIRECT.has(ext)) return false;
  if (!CHECKED.has(ext)) return true;
  if (probe.video && !supports(probe.video, "video", test)) return true;
  return audio !== null && !supports(audio, "audio", test);
}

export interface RemuxPlan {
  request: Omit<RemuxRequest, "start">;
  mime: string;
  duration: number | null;
}

/** The remux of a probed file with one audio track at an encode level; null when it cannot play. */
export function remuxPlan(
  probe: MediaProbe,
  audio: Track | null,
  encodeLevel: number,
  test: TypeTest,
): RemuxPlan | null {
  const video = probe.video;
  const encodeVideo = video !== null && (encodeLevel >= 2 || !supports(video, "video", test));
  if (encodeVideo && !probe.canEncodeVideo) return null;
  const encodeAudio = audio !== null && (encodeLevel >= 1 || !supports(audio, "audio", test));
  const codecs: string[] = [];
  if (video) codecs.push(encodeVideo ? ENCODED_VIDEO : (video.codecString ?? ""));
  if (audio) codecs.push(encodeAudio ? ENCODED_AUDIO : (audio.codecString ?? ""));
  return {
    request: {
      videoStream: video?.index ?? null,
      videoCodec: video?.codec ?? null,
      videoTag: video?.codecString?.split(".")[0] ?? null,
      encodeVideo,
      audioStream: audio?.index ?? null,
      encodeAudio,
      audioChannels: audio?.channels ?? null,
      subtitleStreams: probe.subtitles.filter((s) => s.text).map((s) => s.index),
    },
    mime: `${video ? "video" : "audio"}/mp4; codecs="${codecs.join(",")}"`,
    duration: probe.duration,
  };
}

export interface Escalation {
  encodeLevel: number;
  restarts: number;
  /** Where the next run starts (a skip past the damage), when it skips. */
  startAt: number | null;
  /** Nothing is left to try: the page shows that it cannot play the file. */
  unplayable: boolean;
}

/**
 * The next step after the web view reports an error while a remux plays: skip ahead (1, 2, 4, 8,
 * 16 s) while playback had been proven, then re-encode the audio, then the video too.
 */
export function escalate(
  state: { encodeLevel: number; restarts: number; position: number; proven: boolean },
  canEncodeVideo: boolean,
): Escalation {
  const { encodeLevel, restarts } = state;
  if (state.proven && restarts < 5) {
    return { encodeLevel, restarts: restarts + 1, startAt: state.position + 2 ** restarts, unplayable: false };
  }
  if (encodeLevel < 2 && (encodeLevel < 1 || canEncodeVideo)) {
    return { encodeLevel: encodeLevel + 1, restarts, startAt: null, unplayable: false };
  }
  return { encodeLevel, restarts, startAt: null, unplayable: true };
}
