// The player's window and what shows over the picture: full screen, the window's shape, the
// controls that hide while the pointer rests, and the subtitle cues of the current run.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { backend, inShell, windowOp } from "../backend/backend";
import { holdReady } from "../frame/reports";
import type { SubtitleCue } from "./records";
import { freshCues, windowSizeFor } from "./view";

const IDLE_MS = 2800;

/** Full screen: the window's own state in the program, the page's full-screen mode in a browser. */
export function useFullscreen(stage: RefObject<HTMLElement>): [boolean, () => void] {
  const [fullscreen, setFullscreen] = useState(false);
  const toggle = useCallback(() => {
    if (inShell()) {
      const next = !fullscreen;
      setFullscreen(next);
      void windowOp("setFullscreen", { fullscreen: next }).catch(() => setFullscreen(!next));
    } else if (document.fullscreenElement) {
      void document.exitFullscreen().catch(() => undefined);
    } else {
      void stage.current?.requestFullscreen?.().catch(() => undefined);
    }
  }, [fullscreen, stage]);
  useEffect(() => {
    const follow = () => {
      if (inShell())
        void windowOp("isFullscreen").then(
          (f) => setFullscreen(f === true),
          () => undefined,
        );
      else setFullscreen(document.fullscreenElement !== null);
    };
    window.addEventListener("resize", follow);
    document.addEventListener("fullscreenchange", follow);
    return () => {
      window.removeEventListener("resize", follow);
      document.removeEventListener("fullscreenchange", follow);
    };
  }, []);
  return [fullscreen, toggle];
}

/** How long the window stays hidden for its picture's size; the shell shows it after 3 s anyway. */
const PICTURE_HOLD_MS = 2500;

/**
 * The window takes the picture's shape once, unless it is full screen or maximised. It shows
 * once it has that shape (or the media turned out to have no picture), so that it opens at its
 * size in its place rather than growing and moving a moment after it appeared. `duration` is NaN
 * until the media's metadata is in.
 */
export function useFitToPicture(picture: { width: number; height: number } | null, duration: number): void {
  const sized = useRef(false);
  const release = useRef<(() => void) | null>(null);
  useEffect(() => {
    holdReady(new Promise<void>((resolve) => (release.current = resolve)), PICTURE_HOLD_MS);
  }, []);
  useEffect(() => {
    if (!picture && !Number.isNaN(duration)) release.current?.();
  }, [picture, duration]);
  useEffect(() => {
    if (!picture || sized.current || !inShell()) return;
    sized.current = true;
    void (async () => {
      try {
        const state = (await windowOp("windowState").catch(() => null)) as {
          maximized?: boolean;
          fullscreen?: boolean;
        } | null;
        if (!state || state.maximized || state.fullscreen) return;
        const size = windowSizeFor(picture, { width: window.screen.availWidth, height: window.screen.availHeight });
        await windowOp("setSize", size).catch(() => undefined);
        await windowOp("center").catch(() => undefined);
      } finally {
        release.current?.();
      }
    })();
  }, [picture]);
}

/** Whether the pointer moved in the last 2.8 s, and the function that says it moved. */
export function usePointerMoving(): [boolean, () => void] {
  const [moving, setMoving] = useState(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const moved = useCallback(() => {
    setMoving(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setMoving(false), IDLE_MS);
  }, []);
  useEffect(() => {
    moved();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [moved]);
  return [moving, moved];
}

/** The cues of the chosen subtitle stream, polled from the current run while the page is visible. */
export function useSubtitleCues(id: number, run: number | null, subtitleIndex: number | null): SubtitleCue[] {
  const [cues, setCues] = useState<Map<number, SubtitleCue[]>>(new Map());
  const seenCues = useRef(new Map<number, Set<string>>());
  useEffect(() => {
    if (subtitleIndex === null || run === null) return;
    let live = true;
    let from = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      if (document.visibilityState !== "hidden") {
        try {
          const answer = await backend.playSubtitles(id, run, subtitleIndex, from);
          if (!live) return;
          from = answer.next;
          const seen = seenCues.current.get(subtitleIndex) ?? new Set<string>();
          seenCues.current.set(subtitleIndex, seen);
          const fresh = freshCues(seen, answer.cues);
          if (fresh.length)
            setCues((old) => new Map(old).set(subtitleIndex, [...(old.get(subtitleIndex) ?? []), ...fresh]));
        } catch {
          // No answer this time; ask again.
        }
      }
      if (live) timer = setTimeout(() => void poll(), 1000);
    };
    void poll();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [id, run, subtitleIndex]);
  return subtitleIndex === null ? [] : (cues.get(subtitleIndex) ?? []);
}
