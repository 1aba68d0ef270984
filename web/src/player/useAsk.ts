// What the player asks the core: what to play, the outside players, the download's progress and
// the file's probe.
import { useEffect, useRef, useState, type Dispatch } from "react";
import { backend, inShell } from "../backend/backend";
import { loadSettingsOnce, uiPref } from "../lib/settings";
import { setWindowTitle } from "../lib/window";
import { takeEarly } from "./earlyAsk";
import { elementAddresses, probeChoices, type PlaybackAction } from "./playback";
import type { TypeTest } from "./plan";
import type { MediaPlayer, PlayMode, PlayStatus, Track } from "./records";
import type { SubtitlePreference } from "./tracks";

/** What to play: asked until the answer is one that plays (or says why it cannot yet). */
export function usePlayInfo(id: number, dispatch: Dispatch<PlaybackAction>): void {
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () => {
      (takeEarly(id, "info") ?? backend.playInfo(id)).then(
        (answer) => {
          if (!live) return;
          dispatch({ type: "info", info: elementAddresses(answer, !inShell()) });
          setWindowTitle(answer.name);
          if (answer.mode === "preparing") timer = setTimeout(ask, 400);
          else if (answer.mode === "unavailable") timer = setTimeout(ask, 1500);
        },
        () => {
          if (live) timer = setTimeout(ask, 400);
        },
      );
    };
    ask();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [id, dispatch]);
}

/** The outside players the file can be handed to. */
export function useMediaPlayers(): MediaPlayer[] {
  const [players, setPlayers] = useState<MediaPlayer[]>([]);
  useEffect(() => {
    let live = true;
    void backend.mediaPlayers().then(
      (list) => live && setPlayers(list),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return players;
}

/**
 * The download's progress: every second while the controls show, else (`idle`) every five. The
 * cadence follows `idle` without asking anew each time it changes.
 */
export function usePlayStatus(id: number, idle: boolean): PlayStatus | null {
  const [status, setStatus] = useState<PlayStatus | null>(null);
  const every = idle ? 5000 : 1000;
  const cadence = useRef({
    every,
    last: 0,
    timer: undefined as ReturnType<typeof setTimeout> | undefined,
    ask: () => {},
  });
  useEffect(() => {
    let live = true;
    const c = cadence.current;
    const ask = () => {
      // The first question goes also while the window waits hidden for its page to be ready.
      const first = c.last === 0;
      c.last = Date.now();
      c.timer = setTimeout(ask, c.every);
      if (!first && document.visibilityState === "hidden") return;
      ((first && takeEarly(id, "status")) || backend.playStatus(id)).then(
        (s) => live && setStatus(s),
        () => undefined,
      );
    };
    c.ask = ask;
    ask();
    return () => {
      live = false;
      clearTimeout(c.timer);
    };
  }, [id]);
  useEffect(() => {
    const c = cadence.current;
    c.every = every;
    // Shown controls want the next answer within a second of the last one, not at the idle pace.
    if (c.last === 0) return;
    clearTimeout(c.timer);
    c.timer = setTimeout(c.ask, Math.max(0, c.last + every - Date.now()));
  }, [every]);
  return status;
}

/**
 * A file is probed once: its tracks, the remembered sound and subtitle among them, and whether the
 * web view can take them. Gives the subtitle chosen on its own, which the subtitle key brings back.
 */
export function useProbe(
  id: number,
  mode: PlayMode | undefined,
  name: string,
  typeTest: TypeTest,
  keepPlace: () => void,
  dispatch: Dispatch<PlaybackAction>,
) {
  const autoChosen = useRef<Track | null>(null);
  useEffect(() => {
    if (mode !== "file") return;
    let live = true;
    let warmUp: ReturnType<typeof setTimeout> | undefined;
    // The remembered track preferences come with the settings; a failure to load them leaves none.
    void loadSettingsOnce()
      .then(() => {
        const probing = backend.playProbe(id);
        // The web view's first type test loads its media registry, which takes a good part of a
        // second: done while the probe runs, it is out of the way of the first frame. It waits
        // for the next task, as the probe's message only leaves once the current one has ended.
        warmUp = setTimeout(() => typeTest('video/mp4; codecs="avc1.42E01E"'), 0);
        return probing;
      })
      .then(
        (answer) => {
          if (!live) return;
          const remembered = {
            audioLanguage: uiPref<string | null>("playerAudioLanguage", null),
            subtitle: uiPref<SubtitlePreference | null>("playerSubtitle", null),
          };
          const choices = probeChoices(name, answer, remembered, typeTest);
          autoChosen.current = choices.subtitle;
          if (choices.remux) keepPlace();
          dispatch(choices);
        },
        (error: unknown) => {
          if (!live) return;
          console.warn("player: probe", error);
          dispatch({ type: "probeFailed" });
        },
      );
    return () => {
      live = false;
      clearTimeout(warmUp);
    };
  }, [id, mode, name, typeTest, keepPlace, dispatch]);
  return autoChosen;
}
