// What the picture's element says: its time, length, pause and waits, and its size; and what the
// player does on its events (starts at the kept place, moves past a failed address). The element
// is the page's own, made before the window's first render (see earlyAsk.ts), so its events are
// listened to here rather than through the rendered markup.
import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type RefObject } from "react";
import { useLatest } from "../lib/hooks";
import type { PlaybackAction } from "./playback";
import type { PlayMode, PlayStatus } from "./records";
import type { Remux } from "./useRemux";

export interface MediaEventArgs {
  video: RefObject<HTMLVideoElement>;
  mode: PlayMode | undefined;
  remuxing: boolean;
  remux: Remux;
  speed: number;
  status: MutableRefObject<PlayStatus | null>;
  loaded: MutableRefObject<boolean>;
  playOnMetadata: MutableRefObject<boolean>;
  startAt: MutableRefObject<number>;
  savePlace: () => void;
  dispatch: Dispatch<PlaybackAction>;
}

export interface MediaState {
  position: number;
  duration: number;
  paused: boolean;
  waiting: boolean;
  picture: { width: number; height: number } | null;
}

/** How long a wait (a seek, bytes not there yet) lasts before the page shows it. */
export const WAIT_SHOWN_AFTER_MS = 400;

/**
 * A wait that shows only once it has lasted: a seek into bytes at hand ends within a tenth of a
 * second, and showing it (the spinner, the controls, the status asked again) would only flash and
 * take the processor from the seek itself.
 */
function useShownWait(): [boolean, (waiting: boolean) => void] {
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const set = useCallback((waiting: boolean) => {
    if (!waiting) {
      clearTimeout(timer.current);
      timer.current = undefined;
      setShown(false);
    } else if (timer.current === undefined) {
      timer.current = setTimeout(() => setShown(true), WAIT_SHOWN_AFTER_MS);
    }
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [shown, set];
}

export function useMediaEvents(args: MediaEventArgs) {
  const { video, mode, remuxing, remux, speed, status, loaded, playOnMetadata, startAt, savePlace, dispatch } = args;
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(NaN);
  const [paused, setPaused] = useState(true);
  const [waiting, setWaiting] = useShownWait();
  const [picture, setPicture] = useState<{ width: number; height: number } | null>(null);
  const lastTime = useRef(NaN);

  const takeSize = (v: HTMLVideoElement) => {
    if (v.videoWidth && v.videoHeight) setPicture({ width: v.videoWidth, height: v.videoHeight });
  };
  const onLoadedMetadata = () => {
    const v = video.current;
    if (!v) return;
    if (playOnMetadata.current) {
      playOnMetadata.current = false;
      void v.play().catch(() => undefined);
    }
    dispatch({ type: "loaded" });
    setDuration(v.duration);
    v.defaultPlaybackRate = speed;
    v.playbackRate = speed;
    // Separate tracks only start at the kept place once the download is complete.
    const completed = status.current?.status === "completed";
    if (startAt.current > 0 && (mode !== "tracks" || completed)) {
      v.currentTime = Math.min(
        startAt.current,
        Number.isFinite(v.duration) ? Math.max(0, v.duration - 0.2) : startAt.current,
      );
    }
    if (!remuxing) startAt.current = 0;
    takeSize(v);
  };
  const onError = () => {
    const v = video.current;
    if (!v || !v.getAttribute("src")) return;
    if (remuxing) {
      console.warn("player: rewrapped stream", v.error?.message ?? "");
      remux.failed(v.currentTime);
      return;
    }
    if (mode === "stream" || loaded.current) return;
    dispatch({ type: "sourceFailed" });
  };
  const onTimeUpdate = () => {
    const v = video.current;
    if (!v) return;
    setPosition(v.currentTime);
    // Time that moves while playing is no wait, whatever the element said before.
    const moved = v.currentTime !== lastTime.current;
    lastTime.current = v.currentTime;
    if (!v.seeking && !v.paused && (moved || v.readyState >= 3)) setWaiting(false);
    if (remuxing) remux.timeMoved(v.currentTime);
  };
  const notWaiting = () => setWaiting(false);

  const props = {
    onLoadedMetadata,
    onDurationChange: () => setDuration(video.current?.duration ?? NaN),
    onTimeUpdate,
    onPlay: () => setPaused(false),
    onPause: () => {
      setPaused(true);
      // A paused element waits for nothing, unless a seek still looks for its place.
      if (!video.current?.seeking) setWaiting(false);
      savePlace();
    },
    onEnded: savePlace,
    onEmptied: () => setPaused(video.current?.paused ?? true),
    onWaiting: () => setWaiting(true),
    onSeeking: () => {
      setWaiting(true);
      remux.seek(video.current?.currentTime ?? 0);
    },
    onPlaying: notWaiting,
    onSeeked: notWaiting,
    onCanPlay: notWaiting,
    onError,
    onResize: () => {
      if (video.current) takeSize(video.current);
    },
  };
  const latest = useLatest(props);
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    const listeners = (Object.keys(MEDIA_EVENTS) as (keyof typeof MEDIA_EVENTS)[]).map(
      (key) => [MEDIA_EVENTS[key], () => latest.current[key]()] as const,
    );
    for (const [type, listener] of listeners) v.addEventListener(type, listener);
    // An element that began loading before the page listened tells what it has become.
    if (v.readyState >= HTMLMediaElement.HAVE_METADATA) latest.current.onLoadedMetadata();
    if (!v.paused) latest.current.onPlay();
    return () => {
      for (const [type, listener] of listeners) v.removeEventListener(type, listener);
    };
  }, [video, latest]);
  const state: MediaState = { position, duration, paused, waiting, picture };
  return state;
}

/** The element's events the player listens to, by the name of their handler. */
const MEDIA_EVENTS = {
  onLoadedMetadata: "loadedmetadata",
  onDurationChange: "durationchange",
  onTimeUpdate: "timeupdate",
  onPlay: "play",
  onPause: "pause",
  onEnded: "ended",
  onEmptied: "emptied",
  onWaiting: "waiting",
  onSeeking: "seeking",
  onPlaying: "playing",
  onSeeked: "seeked",
  onCanPlay: "canplay",
  onError: "error",
  onResize: "resize",
} as const;
