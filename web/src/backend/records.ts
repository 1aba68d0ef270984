// The records as the page sends them, and what the core reads and writes with codecs of its own,
// which describe no record for contract/records.ts: the requests it reads from a free object, and
// the probe's media facts it answers as free JSON. The page states them here, the one place the
// bridge takes them from.
import type { AddLinksRequest, AddRequest, CompletionOptions, ProbeRequest, ProbeResult } from "../contract/records";

/** A record as the page sends it: the core takes every member left out from the record's
 * defaults (or the settings'), so the page sends only `Always` and what it chooses. */
export type Sent<R, Always extends keyof R = never> = Partial<R> & Pick<R, Always>;

/** A new download for the add commands. */
export type NewDownload = Sent<AddRequest, "url">;
/** The links of a pending list to add (`add_links`, `check_links`). */
export type NewLinks = Sent<AddLinksRequest, "pendingId" | "urls" | "startNow">;
/** An address to probe before it is added (`probe_url`). */
export type ProbeAsk = Sent<ProbeRequest, "url">;

/** A batch of addresses with one wildcard (`batch_expand`). */
export interface BatchRequest {
  pattern: string;
  mode: "numbers" | "letters";
  from: string;
  to: string;
  width: number;
}

/** The remux run the player asks for (`play_remux`); `start` in seconds. */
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

/** The changes a download's properties take (`update_download`); absent members stay as they are. */
export interface DownloadPatch {
  url?: string;
  description?: string;
  category?: string;
  fileName?: string;
  saveDir?: string;
  referer?: string | null;
  user?: string | null;
  password?: string | null;
  maxConnections?: number;
  speedLimit?: number | null;
  completion?: CompletionOptions;
}

/** One quality or audio entry of a probed stream or video page; its `id` comes back as the choice. */
export interface MediaVariant {
  id: string;
  label: string;
  width: number | null;
  height: number | null;
  bandwidth: number | null;
  codecs: string | null;
  /** Bytes; left out when unknown. */
  size?: number;
}

/** Facts of a video page that the probe read through the video-site tool. */
export interface MediaSite {
  title: string | null;
  uploader: string | null;
  thumbnail: string | null;
  site: string | null;
  pageUrl: string | null;
  needsFfmpeg: boolean;
}

/** What a probe found behind a stream or video page address (the probe's `media`). */
export interface MediaInfo {
  kind: "hls" | "dash" | "site";
  /** In display order; the first is the default. */
  variants: MediaVariant[];
  audio: MediaVariant[];
  duration: number | null;
  encrypted: boolean;
  live: boolean;
  site?: MediaSite;
}

/** A probe's answer (`probe_pending`, `probe_url`) with its media facts as the page reads them. */
export type Probed = Omit<ProbeResult, "media"> & { media: MediaInfo | null };
