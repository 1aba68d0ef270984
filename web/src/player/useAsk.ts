// What the player asks the core: what to play, the outside players, the download's progress and
// the file's probe.
import { useEffect, useRef, useState, type Dispatch } from "react";
import { backend, inShell } from "../backend/backend";
import { loadSettingsOnce, uiPref } from "../lib/settings";
import { setWindowTitle } from "../lib/window";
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
      backend.playInfo(id).then(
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

/** The download's progress: every second while the controls show, else (`idle`) every five. */
export function usePlayStatus(id: number, idle: boolean): PlayStatus | null {
  const [status, setStatus] = useState<PlayStatus | null>(null);
  useEffect(() => {
    let live = true;
    const ask = () => {
      if (document.visibilityState === "hidden") return;
      backend.playStatus(id).then(
        (s) => live && setStatus(s),
        () => undefined,
      );
    };
    ask();
    const timer = setInterval(ask, idle ? 5000 : 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [id, idle]);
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
  }, [id, mode, name, typeTest, dispatch]);
  return autoChosen;
}
