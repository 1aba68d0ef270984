// The place a file was left at: looked up once per window, offered for a while, saved while it
// plays and when the window goes.
import { useCallback, useEffect, useRef, useState, type MutableRefObject, type RefObject } from "react";
import { useBackendEvent } from "../lib/hooks";
import type { PlayInfo } from "./records";
import { loadPosition, savePosition } from "./resume";

const SAVE_EVERY_MS = 10_000;
const RESUME_NOTICE_MS = 9000;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export interface ResumePlaceArgs {
  info: PlayInfo | null;
  video: RefObject<HTMLVideoElement>;
  audio: RefObject<HTMLAudioElement>;
  loaded: MutableRefObject<boolean>;
  /** Where the first source starts: set to the remembered place. */
  startAt: MutableRefObject<number>;
}

export interface ResumePlace {
  /** The place playback went on from, while its notice shows. */
  resumeAt: number | null;
  dismiss: () => void;
  save: () => void;
}

export function useResumePlace({ info, video, audio, loaded, startAt }: ResumePlaceArgs): ResumePlace {
  const [resumeAt, setResumeAt] = useState<number | null>(null);
  const looked = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const name = info?.name;

  useEffect(() => {
    if (!info || info.mode === "preparing" || info.mode === "unavailable" || looked.current) return;
    looked.current = true;
    const store = storage();
    const at = store ? loadPosition(store, info.name) : 0;
    if (at > 0) {
      startAt.current = at;
      setResumeAt(at);
      timer.current = setTimeout(() => setResumeAt(null), RESUME_NOTICE_MS);
    }
  }, [info, startAt]);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const save = useCallback(() => {
    const v = video.current;
    const store = storage();
    if (!v || !store || !name || !loaded.current || !Number.isFinite(v.duration)) return;
    savePosition(store, name, v.currentTime, v.duration);
  }, [video, name, loaded]);

  // Saved when the core is about to close the window.
  useBackendEvent("zorv-player-closing", () => {
    save();
    video.current?.pause();
    audio.current?.pause();
  });

  const dismiss = useCallback(() => setResumeAt(null), []);
  return { resumeAt, dismiss, save };
}

/** While playing, the place is saved every 10 s. */
export function useSaveWhilePlaying(paused: boolean, save: () => void): void {
  useEffect(() => {
    if (paused) return;
    const every = setInterval(save, SAVE_EVERY_MS);
    return () => clearInterval(every);
  }, [paused, save]);
}
