// The remux: a file the web view cannot take is rewrapped (or encoded) by a run in the core and
// fed to the element. A new feeder whenever what it plays changes; tearing one down keeps the place.
import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type RefObject } from "react";
import { backend } from "../backend/backend";
import { errorText } from "../lib/errors";
import type { PlaybackAction } from "./playback";
import { escalate, type RemuxPlan } from "./plan";
import { RemuxPlayer } from "./RemuxPlayer";

export interface RemuxArgs {
  id: number;
  video: RefObject<HTMLVideoElement>;
  /** The remux is what plays now. */
  active: boolean;
  /** The run to make; null when no run can play the file. */
  plan: RemuxPlan | null;
  encodeLevel: number;
  restarts: number;
  canEncodeVideo: boolean;
  /** The place to start at, kept here when a feeder is torn down. */
  startAt: MutableRefObject<number>;
  dispatch: Dispatch<PlaybackAction>;
}

export interface Remux {
  /** The current run's number, for its subtitles; null before the first. */
  run: number | null;
  seek: (time: number) => void;
  /** The element's time moved on: a second played past the start proves the run. */
  timeMoved: (time: number) => void;
  /** The element failed on the run's stream: it is started again, encoding more, or given up. */
  failed: (time: number) => void;
}

export function useRemux({
  id,
  video,
  active,
  plan,
  encodeLevel,
  restarts,
  canEncodeVideo,
  startAt,
  dispatch,
}: RemuxArgs): Remux {
  const [run, setRun] = useState<number | null>(null);
  const player = useRef<RemuxPlayer | null>(null);
  const startOverride = useRef<number | null>(null);
  const proof = useRef({ from: 0, proven: false });

  useEffect(() => {
    const v = video.current;
    if (!v || !active) return;
    if (!plan) {
      dispatch({ type: "unplayable" });
      return;
    }
    dispatch({ type: "loading" });
    proof.current = { from: startAt.current, proven: false };
    let feeder: RemuxPlayer;
    try {
      feeder = new RemuxPlayer({
        media: v,
        plan,
        start: startAt.current,
        startRun: (request) => backend.playRemux(id, request),
        onFail: (text) => {
          console.warn("player: rewrap", text);
          dispatch({ type: "unplayable" });
        },
        onRun: (n) => setRun(n),
      });
    } catch (error) {
      console.warn("player: rewrap", errorText(error));
      dispatch({ type: "unplayable" });
      return;
    }
    player.current = feeder;
    void v.play().catch(() => undefined);
    return () => {
      startAt.current = startOverride.current ?? v.currentTime;
      startOverride.current = null;
      feeder.destroy();
      player.current = null;
      v.pause();
      v.removeAttribute("src");
      v.load();
    };
    // `restarts` starts a new run at the place the escalation chose.
  }, [video, active, plan, id, restarts, startAt, dispatch]);

  const seek = useCallback((time: number) => player.current?.seek(time), []);
  const timeMoved = useCallback(
    (time: number) => {
      if (active && !proof.current.proven && time > proof.current.from + 1) proof.current.proven = true;
    },
    [active],
  );
  const failed = useCallback(
    (time: number) => {
      const next = escalate({ encodeLevel, restarts, position: time, proven: proof.current.proven }, canEncodeVideo);
      if (next.unplayable) dispatch({ type: "unplayable" });
      else {
        startOverride.current = next.startAt ?? time;
        dispatch({ type: "escalated", encodeLevel: next.encodeLevel, restarts: next.restarts });
      }
    },
    [encodeLevel, restarts, canEncodeVideo, dispatch],
  );
  return { run, seek, timeMoved, failed };
}
