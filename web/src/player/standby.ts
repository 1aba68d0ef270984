// The standby page: a hidden page whose web process the next player window takes. It readies
// what the first frame of a player would otherwise wait for: the player's own code in the
// process's memory cache, the media registry, and the demuxer and decoders that a short clip
// of the usual kind (H.264 and AAC in MP4) loads. The clip plays muted once and is let go.
import { mediaSourceTypeTest } from "./plan";
import { STANDBY_CLIP_MP4 } from "./standbyClip";

/** How long the clip may take before it is let go all the same. */
const CLIP_LIMIT_MS = 5000;

export function clipBytes(base64: string): Uint8Array<ArrayBuffer> {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/** Plays the clip muted until its first frame (or an error, or the limit), then releases it. */
async function warmDecoders(): Promise<void> {
  const url = URL.createObjectURL(new Blob([clipBytes(STANDBY_CLIP_MP4)], { type: "video/mp4" }));
  const video = document.createElement("video");
  video.muted = true;
  video.preload = "auto";
  try {
    await new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, CLIP_LIMIT_MS);
      const done = () => {
        clearTimeout(timer);
        resolve();
      };
      video.addEventListener("loadeddata", done, { once: true });
      video.addEventListener("error", done, { once: true });
      video.src = url;
      document.body.appendChild(video);
      void video.play().catch(() => undefined);
    });
  } finally {
    video.pause();
    video.removeAttribute("src");
    video.load();
    video.remove();
    URL.revokeObjectURL(url);
  }
}

export async function warmPlayerProcess(): Promise<void> {
  mediaSourceTypeTest()('video/mp4; codecs="avc1.42E01E"');
  await Promise.allSettled([import("../screens/PlayerWindow"), warmDecoders()]);
}
