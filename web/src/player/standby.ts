// The standby page: a hidden page whose web process the next player window takes. It readies
// what the first frame of a player would otherwise wait for: the player's own code in the
// process's memory cache, the fonts its text is drawn with, the media registry, and the demuxer
// and decoders that a short clip of the usual kind (H.264 and AAC in MP4) loads. The clip plays
// muted once and is let go.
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

// The player's text in its own classes: the title bar, the cards, the bar and its symbols.
export const FONT_SAMPLE = `
<div class="pl-top"><span class="pl-title">Film 2024</span><span class="pl-tag">1080p</span><span class="pl-badge">5.1</span><span class="pl-badge pl-hdr">HDR10</span></div>
<div class="pl-card pl-wait"><span class="spinner"></span>Preparing… Buffering…</div>
<div class="pl-note">+10 s −10 s 100%</div>
<div class="pl-resume">Continuing from 1:23 <button type="button">Start over</button></div>
<div class="pl-cue pl-cue-m"><div>Aa</div></div>
<div class="pl-controls"><div class="pl-seekline"><span class="pl-clock">0:00</span><div class="pl-seek"><span class="pl-tip">1:23</span></div><button type="button" class="pl-clock">−1:59:00</button></div>
<div class="pl-buttons"><button type="button" class="pl-btn">−10</button><button type="button" class="pl-btn">+10</button><span class="pl-status"><span class="pl-status-text">Downloading 42% · 1.2 MB/s</span></span><button type="button" class="pl-btn"><span class="pl-icon-cc">CC</span></button><button type="button" class="pl-btn"><span class="pl-icon-more">⋯</span></button></div></div>`;

/**
 * Lays the player's text out once, hidden: the web process then has looked up its fonts and the
 * fallbacks of its symbols, which the first player page would otherwise wait for before it draws.
 */
function warmFonts(): void {
  const sample = document.createElement("div");
  sample.className = "player-window";
  sample.style.visibility = "hidden";
  sample.innerHTML = FONT_SAMPLE;
  document.body.appendChild(sample);
  void sample.getBoundingClientRect();
  sample.remove();
}

export async function warmPlayerProcess(): Promise<void> {
  mediaSourceTypeTest()('video/mp4; codecs="avc1.42E01E"');
  const code = import("../screens/PlayerWindow").then(warmFonts);
  await Promise.allSettled([code, warmDecoders()]);
}
