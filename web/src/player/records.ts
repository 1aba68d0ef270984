// The player's records as the core's player commands answer them (JSON, camelCase keys).
import type { DownloadStatus } from "../types";

export type PlayMode = "file" | "tracks" | "stream" | "preparing" | "unavailable";

/** What to play and from where: `video`/`audio` for this page in the order to try them. */
export interface PlayInfo {
  mode: PlayMode;
  name: string;
  audioOnly: boolean;
  video: string[];
  /** Separate audio of mode "tracks", at the same index as `video`; else empty. */
  audio: string[];
  /** The loopback address an outside player opens; null while nothing can be played. */
  external: string | null;
  externalAudio: string | null;
}

/** How far the download has come, with the parts on disk as [from, to] fractions of its length. */
export interface PlayStatus {
  status: DownloadStatus;
  downloaded: number;
  size: number | null;
  speed: number;
  eta: number | null;
  stage: string | null;
  ranges: [number | null, number | null][];
  canSeekAhead: boolean;
  error: string | null;
}

/** One stream of the probed file. Texts come from the file and are shown as text only. */
export interface Track {
  index: number;
  codec: string;
  codecString: string | null;
  channels: number | null;
  language: string | null;
  title: string | null;
  default: boolean;
  hdr: string | null;
  text: boolean;
  forced: boolean;
  sdh: boolean;
  commentary: boolean;
  described: boolean;
}

export interface MediaProbe {
  duration: number | null;
  video: Track | null;
  audio: Track[];
  subtitles: Track[];
  canEncodeVideo: boolean;
}

/** The remux run the page asks for; `start` in seconds. */
export interface RemuxRequest {
  start: number;
  videoStream: number | null;
  videoCodec: string | null;
  videoTag: string | null;
  encodeVideo: boolean;
  audioStream: number | null;
  encodeAudio: boolean;
  audioChannels: number | null;
  subtitleStreams: number[];
}

/** A started remux run: its number and the addresses of its output, to try in order. */
export interface RemuxStart {
  run: number;
  urls: string[];
}

export interface SubtitleCue {
  start: number;
  end: number;
  text: string;
}

/** Cues read from `from` on, and the offset the next request continues at. */
export interface Subtitles {
  cues: SubtitleCue[];
  next: number;
}

/** An outside player program found on this computer. */
export interface MediaPlayer {
  name: string;
  path: string;
}
