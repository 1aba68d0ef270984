// The timers that look after playback: the stall watch of a file played while it downloads, the
// patience with an address that loads nothing, and the separate sound that follows the picture.
import { useEffect, useRef, type Dispatch, type MutableRefObject, type RefObject } from "react";
import type { PlaybackAction } from "./playback";
import type { PlayStatus } from "./records";
import { bytesAt, freshStallWatch, watchStall } from "./stall";

const PATIENCE_MS = 20_000;
const PATIENCE_BYTES = 32 * 1024 * 1024;

/** While `on`, a picture that stands still with its bytes there is nudged, then loaded again (see stall.ts). */
export function useStallWatch(
  video: RefObject<HTMLVideoElement>,
  on: boolean,
  status: MutableRefObject<PlayStatus | null>,
  startAt: MutableRefObject<number>,
  dispatch: Dispatch<PlaybackAction>,
): void {
  const stall = useRef(freshStallWatch());
  useEffect(() => {
    stall.current = freshStallWatch();
    if (!on) return;
    const timer = setInterval(() => {
      const v = video.current;
      if (!v) return;
      const [next, action] = watchStall(stall.current, {
        now: Date.now(),
        wanted: !v.paused,
        time: v.currentTime,
        haveBytes: bytesAt(status.current, v.currentTime, v.duration),
      });
      stall.current = next;
      if (action === "nudge") {
        console.warn("player: stalled with its bytes there; played again at", v.currentTime);
        v.pause();
        void v.play().catch(() => undefined);
      } else if (action === "reload") {
        console.warn("player: still stalled; the source is loaded again at", v.currentTime);
        startAt.current = v.currentTime;
        dispatch({ type: "reload" });
      }
    }, 500);
    return () => clearInterval(timer);
  }, [video, on, status, startAt, dispatch]);
}

/**
 * While `on` (a file's address that has not loaded), the address is skipped once 20 s have gone by
 * with a large enough part of the download there. Looked at with every new status.
 */
export function usePatience(on: boolean, status: PlayStatus | null, dispatch: Dispatch<PlaybackAction>): void {
  const deadline = useRef<number | null>(null);
  useEffect(() => {
    if (!on || !status) {
      deadline.current = null;
      return;
    }
    const now = Date.now();
    if (deadline.current === null) {
      deadline.current = now + PATIENCE_MS;
      return;
    }
    if (now >= deadline.current && (status.downloaded >= PATIENCE_BYTES || status.status === "completed")) {
      deadline.current = null;
      dispatch({ type: "sourceFailed" });
    }
  }, [on, status, dispatch]);
}

/** Separate sound follows the picture: paused with it, nudged in rate, jumped when far off. */
export function useSeparateSound(
  video: RefObject<HTMLVideoElement>,
  audio: RefObject<HTMLAudioElement>,
  on: boolean,
): void {
  useEffect(() => {
    if (!on) return;
    const timer = setInterval(() => {
      const v = video.current;
      const a = audio.current;
      if (!v || !a || !a.src) return;
      if (v.paused || v.seeking || v.readyState < 3) {
        a.pause();
        return;
      }
      void a.play().catch(() => undefined);
      const d = a.currentTime - v.currentTime;
      if (Math.abs(d) > 0.3) {
        a.currentTime = v.currentTime;
        a.playbackRate = v.playbackRate;
      } else {
        a.playbackRate = v.playbackRate * (d > 0.04 ? 0.97 : d < -0.04 ? 1.03 : 1);
      }
    }, 200);
    return () => clearInterval(timer);
  }, [video, audio, on]);
}
