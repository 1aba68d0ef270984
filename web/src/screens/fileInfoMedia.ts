// The media choices of the file-information window, apart from the page: which qualities and
// audio entries a probed stream or video page offers, what stops it from being saved, and what
// the chosen entries add to the request that confirms the address.
import { invoke } from "../backend/backend";
import { mark, t } from "../lib/i18n";
import type { MediaInfo, MediaVariant, PendingProbe } from "../types";

export const AUDIO_ONLY_TEXT = mark("Audio only (.m4a)");
const ENCRYPTED_TEXT = mark("Encrypted (DRM) stream — can't be saved.");
const LIVE_TEXT = mark("Live stream — can't be saved yet.");
export const FFMPEG_TEXT = mark(
  "Higher qualities need ffmpeg to join their video and sound. Install it ({command}) and open this window again.",
);
/** How ffmpeg comes onto the systems this build runs on; shown inside the warning as it stands. */
export const FFMPEG_INSTALL_COMMAND = "sudo apt install ffmpeg";

/** The chosen quality (an index into `variants`, or audio only) and audio entry (an index into `audio`). */
export interface MediaChoice {
  quality: number | "audioOnly" | null;
  audio: number | null;
}

/** The first entries, as the window opens with them. */
export function firstMediaChoice(media: MediaInfo): MediaChoice {
  const quality = media.variants.length ? 0 : media.audio.length ? "audioOnly" : null;
  return { quality, audio: media.audio.length ? 0 : null };
}

// The labels the core gives a stream's or a page's one quality when it has no picture height.
const KNOWN_LABELS = [mark("Default"), mark("Best")];

/** How one entry reads in a list: its label, then the size when the probe knew it. */
export function mediaEntryText(entry: MediaVariant, sizeText: (bytes: number) => string): string {
  const label = KNOWN_LABELS.includes(entry.label) ? t(entry.label) : entry.label;
  return typeof entry.size === "number" ? `${label} · ~${sizeText(entry.size)}` : label;
}

/** A stream lets the user pick its audio rendition; a video page's audio goes with its quality. */
export function offersAudioChoice(media: MediaInfo): boolean {
  return (media.kind === "hls" || media.kind === "dash") && media.audio.length > 0;
}

/** The English texts of what keeps the stream from being saved; the download buttons wait while any is shown. */
export function mediaRefusals(media: MediaInfo | null | undefined): string[] {
  if (!media) return [];
  return [...(media.encrypted ? [ENCRYPTED_TEXT] : []), ...(media.live ? [LIVE_TEXT] : [])];
}

export interface MediaRequest {
  kind: MediaInfo["kind"];
  mediaVariant: string | null;
  mediaAudio: string | null;
  mediaAudioOnly: boolean;
  sizeHint?: number;
}

/**
 * The request's media members for the choice. A choice outside the lists (an answer that changed
 * under it) falls back to the first entries rather than sending an id the probe never offered.
 * The kind goes only with media: a probe that could not read a stream answers "http", and sending
 * that would make the download fetch the playlist itself as a plain file.
 */
export function mediaRequest(media: MediaInfo, choice: MediaChoice): MediaRequest {
  const first = firstMediaChoice(media);
  const quality =
    choice.quality === "audioOnly"
      ? media.audio.length
        ? "audioOnly"
        : first.quality
      : (choice.quality ?? first.quality);
  const audioOnly = quality === "audioOnly";
  const variant = typeof quality === "number" ? (media.variants[quality] ?? media.variants[0]) : undefined;
  const audio = choice.audio !== null ? (media.audio[choice.audio] ?? media.audio[0]) : media.audio[0];
  const out: MediaRequest = {
    kind: media.kind,
    mediaVariant: audioOnly ? null : (variant?.id ?? null),
    mediaAudio: audio?.id ?? null,
    mediaAudioOnly: audioOnly,
  };
  // A video page's size is known only per format; a stream's comes from its own segments.
  if (media.kind === "site") {
    const size = audioOnly ? media.audio[0]?.size : variant?.size;
    if (typeof size === "number") out.sizeHint = size;
  }
  return out;
}

/** One fact of a video page: the English label for t(), and the value as shown. */
export interface SiteFact {
  label: string;
  value: string;
}

/**
 * What the window says about a video page besides its qualities: the site, who uploaded the
 * video and how long it is. Facts the tool did not give are left out rather than shown empty.
 */
export function siteFacts(media: MediaInfo | null | undefined, durationText: (seconds: number) => string): SiteFact[] {
  if (media?.kind !== "site") return [];
  const facts: SiteFact[] = [];
  const site = media.site;
  if (site?.site) facts.push({ label: mark("Site"), value: site.site });
  if (site?.uploader) facts.push({ label: mark("Uploader"), value: site.uploader });
  if (typeof media.duration === "number" && Number.isFinite(media.duration) && media.duration > 0) {
    facts.push({ label: mark("Duration"), value: durationText(media.duration) });
  }
  return facts;
}

/**
 * The picture to show for a video page. Only https pictures: the page may load no others, and a
 * refused one would leave a broken image and a security report behind.
 */
export function thumbnailAddress(media: MediaInfo | null | undefined): string | null {
  const address = media?.kind === "site" ? media.site?.thumbnail : null;
  return address && /^https:\/\/[^/]/i.test(address) ? address : null;
}

/** Whether the best qualities were left out because there is no ffmpeg to join them. */
export function needsFfmpeg(media: MediaInfo | null | undefined): boolean {
  return media?.kind === "site" && media.site?.needsFfmpeg === true;
}

/** Whether the page could not be read because the video-site tool is missing. */
export function needsYtdlp(probe: PendingProbe | null | undefined): boolean {
  return probe?.needsTool === "yt-dlp";
}

/**
 * Installs the video-site tool and then reads the waiting address again, now that the tool is
 * there. A failed install asks nothing more: its error is what the user needs to see.
 */
export async function installToolAndProbe(pendingId: number): Promise<PendingProbe> {
  await invoke("install_tool");
  return invoke("probe_pending", { id: pendingId });
}
