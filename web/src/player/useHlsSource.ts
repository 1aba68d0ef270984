// The direct source: an address the web view plays itself, through the HLS library for a stream.
// One effect per choice of address; leaving it always clears the elements.
import { useEffect, useRef, type Dispatch, type MutableRefObject, type RefObject } from "react";
import type { PlaybackAction } from "./playback";

type Hls = import("hls.js").default;

const HLS_RETRY = (count: number, from: number, to: number) => ({
  maxNumRetry: count,
  retryDelayMs: from,
  maxRetryDelayMs: to,
});
const HLS_POLICY = {
  default: {
    maxTimeToFirstByteMs: 600_000,
    maxLoadTimeMs: 600_000,
    timeoutRetry: HLS_RETRY(50, 500, 5000),
    errorRetry: HLS_RETRY(50, 500, 5000),
  },
};
const HLS_MASTER_POLICY = {
  default: {
    maxTimeToFirstByteMs: 600_000,
    maxLoadTimeMs: 600_000,
    timeoutRetry: HLS_RETRY(50, 500, 5000),
    errorRetry: HLS_RETRY(3, 300, 1000),
  },
};

export interface HlsSourceArgs {
  video: RefObject<HTMLVideoElement>;
  audio: RefObject<HTMLAudioElement>;
  /** The addresses to play now, or null when the direct source is not in use. */
  source: { video: string; audio: string | null } | null;
  stream: boolean;
  /** Loads the same source again when it changes (at the place the stall watch kept). */
  reloads: number;
  loaded: MutableRefObject<boolean>;
  dispatch: Dispatch<PlaybackAction>;
}

/** Sets the source up; gives the flag that asks for playback once the metadata is in. */
export function useHlsSource({
  video,
  audio,
  source,
  stream,
  reloads,
  loaded,
  dispatch,
}: HlsSourceArgs): MutableRefObject<boolean> {
  const playOnMetadata = useRef(false);
  const videoUrl = source?.video ?? null;
  const audioUrl = source?.audio ?? null;
  useEffect(() => {
    const v = video.current;
    const a = audio.current;
    if (!v || !videoUrl) return;
    let hls: Hls | null = null;
    let live = true;
    // The page's start may have set this very address already (earlyAsk.ts): the element goes on
    // loading it, and the player on with what it has loaded.
    const adopted = !stream && v.getAttribute("src") === videoUrl && !v.error && !audioUrl;
    if (!adopted) dispatch({ type: "loading" });
    if (adopted) {
      // Played once its metadata is in by the listener it was started with.
    } else if (stream) {
      void import("hls.js").then(({ default: HlsClass }) => {
        if (!live) return;
        if (!HlsClass.isSupported()) {
          v.src = videoUrl;
          void v.play().catch(() => undefined);
          return;
        }
        hls = new HlsClass({
          enableWorker: false,
          startPosition: 0,
          maxBufferLength: 60,
          maxMaxBufferLength: 60,
          fragLoadPolicy: HLS_POLICY,
          playlistLoadPolicy: HLS_POLICY,
          manifestLoadPolicy: HLS_MASTER_POLICY,
        });
        const instance = hls;
        instance.on(HlsClass.Events.ERROR, (_event, data) => {
          console.warn("player: stream", data.type, data.details);
          if (!data.fatal) return;
          if (!loaded.current) {
            instance.destroy();
            hls = null;
            if (live) dispatch({ type: "sourceFailed" });
          } else if (data.type === HlsClass.ErrorTypes.MEDIA_ERROR) {
            instance.recoverMediaError();
          } else {
            instance.startLoad();
          }
        });
        instance.loadSource(videoUrl);
        instance.attachMedia(v);
        void v.play().catch(() => undefined);
      });
    } else {
      // Played once the metadata is in: asking to play earlier makes the web view keep its own
      // copy of the download on disk, whose buffering can stall until the download completes.
      playOnMetadata.current = true;
      v.src = videoUrl;
      if (a && audioUrl) a.src = audioUrl;
    }
    return () => {
      live = false;
      playOnMetadata.current = false;
      hls?.destroy();
      // The HLS library takes its media source away itself; the element is reset once more below.
      for (const el of [v, a]) {
        if (!el) continue;
        el.pause();
        el.removeAttribute("src");
        el.load();
      }
    };
  }, [video, audio, videoUrl, audioUrl, stream, loaded, dispatch, reloads]);
  return playOnMetadata;
}
